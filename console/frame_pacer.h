// FramePacer: when the screen's changes go to the terminal. Pure: every
// question takes the time (monotonic seconds), so a table of cases tests it.
//
// Principles of operation
// - A change after a quiet spell (the last frame went out a frame interval
//   ago or more) goes out when the program next waits, which is at once:
//   a lone echoed character, or a received byte with its sign, shows now
//   and in one frame.
// - A program that draws on without waiting gets a frame once its oldest
//   unsent change is an interval old (and an interval after the last frame).
// - Changes made within a frame interval of the last frame gather and go
//   out together when the interval ends: a stream of changes costs one frame
//   per interval, whatever their number.
// - Nothing is held when the program is about to block (a wait for keys
//   only, a shell command, a blocking read): what it drew must be seen.
// - The first frame goes out when the program first waits, so the terminal
//   gets the first whole screen and not the blank one that precedes it; a
//   program that draws on without waiting gets it one interval after start.
// - While the terminal has not taken all of the last frame (it is slow,
//   paused or gone), no new frame is made: the screen model goes on changing
//   and the frame made once the terminal has taken the last one is the
//   difference from what it actually got, so intermediate states are skipped.
// - gather: a wait that returns so that received bytes are drawn keeps the
//   screen's own operations from sending the frame for two intervals at
//   most; the frame goes when the program comes back to its wait, with every
//   byte it took in.
#pragma once

#include <algorithm>
#include <optional>

namespace console {

class FramePacer {
 public:
  static constexpr double kInterval = 0.016;
  // A monitor's stream of received bytes is taken and drawn once per this
  // interval (about 20 frames a second): each frame costs a wake-up, a pass
  // over the screen and a write to the terminal, whatever it carries, while
  // more bytes a frame cost no more than their cells. A line that was quiet
  // for an interval shows its next byte at once; keys are answered at the
  // frame interval as ever.
  static constexpr double kStreamInterval = 3 * kInterval;

  // Who asks whether the frame may go now.
  enum class Moment {
    operation,  // a screen operation of the program, which runs on
    wait,       // the event wait, about to sleep until its next event
    blocking,   // about to block for input or for something outside the layer
  };

  void start(double now) {
    last_ = now;
    first_ = true;
  }
  // A change at `now` (a coarse clock will do).
  void changed(double now) {
    if (!unsent_) changed_at_ = now;
    unsent_ = true;
  }
  void gather() { gathering_ = true; }
  // A frame was made (and handed to the terminal) at `now`.
  void sent(double now) {
    last_ = now;
    unsent_ = first_ = gathering_ = false;
  }
  // The changes came to nothing the terminal would show (a hidden cursor
  // moved): no frame went, the interval is not restarted.
  void nothing_to_send() { unsent_ = gathering_ = false; }
  // The terminal has not taken all of the last frame yet.
  void set_terminal_full(bool full) { terminal_full_ = full; }

  bool unsent() const { return unsent_; }
  bool terminal_full() const { return terminal_full_; }
  bool gathering() const { return gathering_; }

  // Whether a new frame may be made now.
  bool due(double now, Moment moment) const {
    if (!unsent_ || terminal_full_) return false;
    if (moment == Moment::blocking) return true;
    if (moment == Moment::wait) return first_ || now >= last_ + kInterval;
    // An operation: only for a program that has not waited for an interval.
    if (now < changed_at_ + kInterval) return false;
    return now >= last_ + (gathering_ ? 2 : 1) * kInterval;
  }

  // When a waiting program must wake to send the pending frame; nullopt when
  // there is none or the terminal must take the last one first.
  std::optional<double> wake_at() const {
    if (!unsent_ || terminal_full_) return std::nullopt;
    return last_ + kInterval;
  }
  // When an operation may send the pending frame (for a cheap pre-check).
  double operation_due_at() const {
    return std::max(changed_at_, last_ + (gathering_ ? kInterval : 0)) + kInterval;
  }
  // When the frame after the last one may go (for a wait that gathers bytes).
  double next_frame_time() const { return last_ + kInterval; }

 private:
  double last_ = 0;
  double changed_at_ = 0;  // the oldest unsent change
  bool unsent_ = false;
  bool first_ = true;
  bool gathering_ = false;
  bool terminal_full_ = false;
};

}  // namespace console
