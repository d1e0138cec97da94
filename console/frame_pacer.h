// FramePacer: when the screen's changes go to the terminal. Pure: every
// question takes the time (monotonic seconds), so a table of cases tests it.
//
// Principles of operation
// - A change after a quiet spell (the last frame went out a frame interval
//   ago or more) goes out at once: a lone echoed character shows now.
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

#include <optional>

namespace console {

class FramePacer {
 public:
  static constexpr double kInterval = 0.016;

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
  void changed() { unsent_ = true; }
  void gather() { gathering_ = true; }
  // A frame was made (and handed to the terminal) at `now`.
  void sent(double now) {
    last_ = now;
    unsent_ = first_ = gathering_ = false;
  }
  // The terminal has not taken all of the last frame yet.
  void set_terminal_full(bool full) { terminal_full_ = full; }

  bool unsent() const { return unsent_; }
  bool terminal_full() const { return terminal_full_; }
  bool gathering() const { return gathering_; }

  // Whether a new frame may be made now.
  bool due(double now, Moment moment) const {
    if (!unsent_ || terminal_full_) return false;
    if (moment == Moment::blocking) return true;
    if (first_) return moment == Moment::wait || now >= last_ + kInterval;
    if (gathering_ && moment == Moment::operation) return now >= last_ + 2 * kInterval;
    return now >= last_ + kInterval;
  }

  // When a waiting program must wake to send the pending frame; nullopt when
  // there is none or the terminal must take the last one first.
  std::optional<double> wake_at() const {
    if (!unsent_ || terminal_full_) return std::nullopt;
    return last_ + kInterval;
  }
  // When the frame after the last one may go (for a wait that gathers bytes).
  double next_frame_time() const { return last_ + kInterval; }

 private:
  double last_ = 0;
  bool unsent_ = false;
  bool first_ = true;
  bool gathering_ = false;
  bool terminal_full_ = false;
};

}  // namespace console
