// WaitPlan: the event wait's decisions (what it watches, when it wakes, when
// it returns), apart from the ppoll that carries them out. Pure: the time and
// what the wait saw are passed in, so a table of cases tests it; events.cpp
// gathers the facts, asks the plan and sleeps.
//
// Principles of operation
// - A wait returns before it sleeps when a key waits (or input ended) and it
//   watches keys, when its deadline has passed, and when a background thread
//   stored bytes and it watches bytes; after a sleep, when a watched device
//   received or a background thread's notice came.
// - It wakes at the earliest of its deadline, a partial key's deadline (the
//   decoder resolves it then, as a lone Esc say) while it watches keys, the
//   screen's pending frame, and a held stream's take time.
// - A monitor's line streams once a batching wait returned for its bytes.
//   While it streams, its bytes gather in the device (watched only when the
//   stream is fast) and in the channels' buffers, and are taken at the take
//   time: the next frame's time, but no sooner than a stream interval after
//   the last take that found some. A take that finds bytes returns, for them
//   to be drawn in that frame. One that finds none means the line is quiet
//   again, so its next byte shows at once; while the terminal takes no
//   frames it is taken again a stream interval later instead, since nothing
//   could show a byte sooner.
// - A held stream still looks at what background threads stored once a
//   receive buffer is a quarter full, and asks them for a notice only then;
//   any other wait on bytes asks for a notice at every byte.
// - A wait with no deadline for keys alone, or for keys and a monitor's
//   quiet line, blocks the program: the frame goes at once rather than at
//   the frame interval.
#pragma once

#include <optional>

#include "console/events.h"
#include "console/frame_pacer.h"

namespace console {

// What a sleeping wait asks the channels' background threads for.
enum class BytesNotice : int { kNone = 0, kEveryByte = 1, kQuarterFull = 2 };

class WaitPlan {
 public:
  // What a pass saw before it would sleep (monotonic seconds).
  struct Look {
    double now = 0;
    bool key = false;                     // a key waits, or input ended
    std::optional<double> partial_key{};  // when a partial key sequence resolves
    std::optional<double> frame{};        // when the screen's pending frame must go
    double next_frame = 0;                // when the frame after the last may go
  };
  // What a wait watches while it sleeps, and for how long.
  struct Sleep {
    std::optional<double> timeout{};  // seconds from the look; none: until something comes
    bool lines = false;               // the serial devices
    bool stream = false;              // for a held stream (ReceptionSource::wait_fd)
    bool paced = false;               // a monitor's reception (ReceptionSource::receive)
    BytesNotice notice = BytesNotice::kNone;
  };

  // A wait starts; the stream state stays from the waits before.
  void begin(WaitFor what, std::optional<double> deadline) {
    what_ = what;
    deadline_ = deadline;
  }

  // At a pass's start: a held stream's bytes are taken now.
  bool takes_stream(double now, double next_frame) const;
  // What the take found (`got`: bytes); `terminal_full`: the terminal has
  // not taken the last frame. True: the wait returns, for the bytes to be
  // drawn.
  bool stream_taken(bool got, bool terminal_full, double now);

  FramePacer::Moment frame_moment() const;

  // Before sleeping: a watched key or the deadline ends the wait.
  bool returns(const Look& look) const;
  // Whether what background threads stored is looked at before sleeping
  // (`filling`: a receive buffer reached a quarter since the last look).
  bool looks_at_arrivals(bool filling) const;
  Sleep sleep(const Look& look) const;

  // Bytes came: true when the wait returns for them (it watches bytes); a
  // batching wait's line then streams.
  bool bytes_came();

  bool streaming() const { return streaming_; }
  double last_take() const { return last_take_; }

 private:
  bool batching() const { return what_.bytes && what_.bytes_batch; }
  bool holds_bytes() const { return batching() && streaming_; }
  double take_time(double next_frame) const;

  WaitFor what_;
  std::optional<double> deadline_;
  bool streaming_ = false;  // a monitor's line brought bytes within the last frame
  double last_take_ = -1;   // when a batching wait last took bytes of the stream
};

}  // namespace console
