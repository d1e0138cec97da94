// One way for a polling loop to sleep until something it looks at may have
// changed: a key typed, a byte received on a serial channel, or a deadline.
// A loop calls wait_for_event when a pass found nothing to do; the pass is
// then repeated, so the loop keeps its observable behaviour without burning
// CPU.
//
// The wait also sends the screen's frames: a change made less than a frame
// (16 ms) after the last frame waits for the end of that frame while the
// wait goes on, so that a stream of small changes costs one frame per 16 ms
// and not one per change; a change after a quiet spell has gone out at once
// already (see screen.cpp). Nothing shown is ever left unsent while the wait
// blocks.
#pragma once

#include <cstddef>
#include <optional>

namespace console {

struct WaitFor {
  bool keys = false;   // wake when terminal input arrives
  bool bytes = false;  // wake when a serial channel receives bytes
  // With bytes, for a loop that only shows what it receives: while the next
  // frame is not due, bytes wake the wait only once a channel's receive
  // buffer is a quarter full; otherwise they are taken at the frame's time,
  // just before it is drawn, so they are shown in the same frame as when each
  // byte woke the loop. Keys still wake at once.
  bool bytes_batch = false;
};

// Blocks until a watched source has something new or the deadline
// (monotonic seconds, see clock.h) has passed, sending the screen's pending
// frame when it is due. May return early (a spurious wake is harmless: the
// caller polls again).
void wait_for_event(WaitFor what, std::optional<double> deadline);

// Called by reception threads after they stored bytes: `stored` bytes now in
// a receive buffer of `capacity` (0: news that must wake any wait, a vanished
// line say). Thread-safe; no system call unless a wait sleeps on bytes.
void notify_bytes_arrived(std::size_t stored = 0, std::size_t capacity = 0);

}  // namespace console
