// One way for a polling loop to sleep until something it looks at may have
// changed: a key typed, a byte received on a serial channel, or a deadline.
// A loop calls wait_for_event when a pass found nothing to do; the pass is
// then repeated, so the loop keeps its observable behaviour without burning
// CPU.
//
// Principles of operation
// - The wait watches the serial devices itself (ReceptionSource) and takes
//   their bytes on the program's own thread; when the channels' I/O threads
//   receive instead and how they tell the wait is the reception hand-over,
//   said once in reception.h.
// - Every wait receives, whatever it watches: bytes that come during a pause
//   or a key wait are stored under the buffer's rules (its capacity, the
//   overflow mark) as they come.
// - A wait that watches bytes for a monitor (bytes_batch) lets a stream's
//   bytes gather in the device while the next frame is not due, and takes
//   them itself at the frame's time, once per stream interval
//   (FramePacer::kStreamInterval): the device is not watched meanwhile (a
//   tty wakes whoever watches it at every byte, whatever it is asked to wait
//   for), so a stream at a line's rate costs one wake per frame. A fast
//   stream (a quarter of the receive buffer in a frame) is watched again and
//   wakes the wait once a quarter waits. After a stream interval without a
//   byte the line counts as quiet, and its next byte wakes the program at
//   once.
// - The wait also sends the screen's frames (FramePacer decides when) and
//   the rest of a frame the terminal could not take, when it can.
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
  // The lines are not looked at meanwhile: what they receive stays in the
  // devices, to be taken at the program's own pace afterwards (a short tone
  // of a monitor that goes straight back to showing its line).
  bool leave_lines = false;
};

// Blocks until a watched source has something new or the deadline
// (monotonic seconds, see clock.h) has passed, sending the screen's pending
// frame when it is due. May return early (a spurious wake is harmless: the
// caller polls again).
void wait_for_event(WaitFor what, std::optional<double> deadline);

// A serial channel as the event wait sees it (reception.h). Program thread
// only.
class ReceptionSource {
 public:
  virtual ~ReceptionSource() = default;
  // The program's thread takes reception over from the background thread;
  // nothing when it has it already.
  virtual void claim() = 0;
  // What the wait watches (-1: nothing). `stream`: a monitor that shows what
  // it receives has a stream going, whose bytes gather in the device until
  // the frame's time: the device is watched only while the stream is fast
  // (a quarter of the receive buffer in a frame), and then wakes the wait
  // once a quarter waits. Otherwise every byte wakes it.
  virtual int wait_fd(bool stream) = 0;
  // Takes what the device has into the receive buffer, never waiting; true
  // when a byte was stored (or dropped) or the device went away. `paced`:
  // for a monitor's stream, no more than the buffer has room for, the rest
  // staying in the device until the monitor has shown these. `hangup`: the
  // wait saw the device hang up.
  virtual bool receive(bool hangup, bool paced) = 0;
  // At a stream's frame time: takes what gathered (paced) and judges from
  // the frame's bytes whether the stream is fast.
  virtual bool take_frame() = 0;
};
void add_reception_source(ReceptionSource* source);
void remove_reception_source(ReceptionSource* source);

// Called by reception threads after they stored bytes: `stored` bytes now in
// a receive buffer of `capacity` (0: news that must wake any wait, a vanished
// line say). Thread-safe; no system call unless a wait sleeps on bytes.
void notify_bytes_arrived(std::size_t stored = 0, std::size_t capacity = 0);

// The program is about to block somewhere other than this wait (a read on an
// empty receive buffer, a wait for a modem line) for what may be seconds:
// what it drew goes to the terminal first.
void before_blocking_elsewhere();

}  // namespace console
