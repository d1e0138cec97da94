// Reception: how a serial channel's received bytes reach the program, and
// which of two threads takes them from the device. This is the whole
// hand-over protocol; the event wait (events.h), the device interface
// (port_device.h) and the channel (channel.h) rely on it as said here.
//
// Two threads, one device
// - Two threads may take bytes from a channel's device: the program's own
//   thread, and the channel's I/O thread (which also sends: channel.h). At
//   any time one of them receives; `claimed_` says which: set, the
//   program's thread; clear, the I/O thread.
// - Claim. Every event wait (wait_for_event) starts by claiming each
//   channel: claimed_ is set and the I/O thread is woken, so that its next
//   wait on the device no longer asks for input. The event wait then
//   watches the device's poll_fd() among its other sources and, when it is
//   readable, takes what the device has (receive). A look at an empty
//   receive buffer (bytes_waiting, a read) takes what the device has first
//   too. So while the program polls, a byte reaches it with no thread in
//   between, and every count and read sees what has arrived.
// - Hand-back. Before the program blocks anywhere else for what may be
//   seconds (a read of an empty buffer, a send into a full transmit buffer,
//   a modem-line wait, a close that waits for its queue), it hands reception
//   back: under read_m_ claimed_ is cleared and the device's input
//   threshold put back to one byte; then the I/O thread is woken, watches
//   the device for input again and receives until the next event wait
//   claims the channel. A read of an empty buffer and a modem-line wait
//   also send what the program drew to the terminal first
//   (before_blocking_elsewhere).
// - One read at a time. Reads of the device, and its input threshold, are
//   under read_m_, whichever thread does them. The I/O thread looks at
//   claimed_ again under read_m_ before it reads, so once a claim is made
//   it reads no more; and the capture gets the two threads' reads in the
//   order they were made.
// - The meeting point. What both threads share is under the one mutex m_:
//   the receive ring and its marks here, the transmit ring and what the
//   device took in the channel, and whether the device is gone. The count
//   bytes_waiting gives is an atomic copy of the ring's size (rx_count_),
//   so polling it is one load. A read that waits sleeps on rx_arrived_.
// - News for the event wait. Bytes the I/O thread stores are news the
//   program's wait must hear: it tells the wait (notify_bytes_arrived) with
//   how full the buffer is, and the event wait's own handshake makes sure
//   no such news is slept through (events.cpp). Bytes the program's thread
//   stores need no notice: the program finds them in the buffer.
//
// Storing, by the buffer's rules (whichever thread received)
// - A full ring drops the byte and marks an overflow; a framing error, an
//   overrun or a break, or a parity error where parity is checked, stores
//   the byte OR 128 and marks a line error. The next read reports a mark
//   once, a line error (57) before an overflow (69).
// - The capture (capture.h) gets every read from the device before these
//   rules (dropped bytes included), and the marks twice: where they came
//   and where the program meets them. Recording costs a lock and a few
//   hundred bytes of text; the file itself is written by the capture's own
//   thread.
// - A device that vanishes is found by whichever look meets it first (a
//   read by either thread, a send, a look at the modem lines): what it still
//   gives is stored, then the going, once, as a line error. Stored bytes
//   stay readable; a read that would have to wait is 57 from then on. The
//   going wakes a send that waits for room and a read that waits for a
//   byte, and, stored by the I/O thread, any event wait (notify with
//   capacity 0).
//
// Pacing a monitor's stream
// - A monitor that only shows what it receives takes the device's bytes at
//   the pace of its screen: a paced receive takes no more than the buffer
//   has room for (one byte at least: the one that overflows a full buffer),
//   the rest staying in the device. While its line streams, wait_fd(stream)
//   leaves the device unwatched and take_frame takes what gathered at the
//   frame's time; a stream that brought a quarter of the buffer in a frame
//   counts as fast and is watched again, the device's input threshold then
//   waking the wait once a quarter of the buffer (or what room is left, at
//   most 255) waits.
//
// Over the channel's life
// - The I/O thread starts before the opening's modem-line wait and receives
//   from then on (nothing has claimed the channel yet); the channel becomes
//   a source of the event wait only once the port is taken, and stops being
//   one before the I/O thread is stopped and the device given back (a close,
//   a suspension around a shell command, the end of the program).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "console/byte_ring.h"
#include "console/device_string.h"
#include "console/events.h"
#include "console/port_device.h"
#include "console/run_error.h"

namespace console::serial {

class Reception : public ReceptionSource {
 public:
  // Open: the port is taken. Suspended: given back around a shell command.
  // Lost: closed, or not taken again after a shell command.
  enum class State { kOpen, kSuspended, kLost };

  explicit Reception(const SerialSettings& s) : s_(s) {}

  // ---- ReceptionSource: the program's event wait.
  void claim() override;
  int wait_fd(bool stream) override;
  bool receive(bool hangup, bool paced) override;
  bool take_frame() override;

  // Never waits and never reports a mark. A port that has gone away (a USB
  // adapter pulled, the far end of a pty closed) is reported here once the
  // bytes it delivered are used up: a monitor that only watches the line
  // would otherwise never learn that it is watching nothing. Here, since a
  // monitor asks it twice per byte: one load when bytes wait.
  int32_t bytes_waiting() {
    int32_t n = rx_count_.load(std::memory_order_acquire);
    if (n == 0 && state_ == State::kOpen && claimed_.load(std::memory_order_relaxed)) {
      receive(false, true);
      n = rx_count_.load(std::memory_order_acquire);
    }
    if (n == 0 && gone_.load(std::memory_order_acquire)) throw RunError(57);
    return n;
  }

 protected:
  // The program's side.

  // Takes at least one byte (waiting for it) and at most `max`, with the
  // checks of a single byte: marks first, then the wait.
  void take_bytes(std::string& out, std::size_t max);
  uint8_t take_byte();
  // The program is about to block elsewhere than its event wait: the I/O
  // thread receives until the next wait claims reception again.
  void hand_back();
  // The device was found gone by a modem-line look or a send rather than by
  // a read: what it still gives is stored first, then the going.
  void note_device_gone(bool program_thread);
  // A fresh taking of the port: reception starts with the I/O thread, the
  // device's threshold as its configuration leaves it.
  void start_afresh();

  // The I/O thread's side.

  // Whether the I/O thread is to watch the device for input.
  bool background_receives() const { return !claimed_.load(std::memory_order_acquire); }
  // The I/O thread's wait found the device readable.
  void receive_in_background();

  // Either side: stores what was received, by the rules above; `now_gone`:
  // the device is found gone.
  void store(const std::vector<ReceivedByte>& in, bool now_gone, bool program_thread);
  // The device's going was stored: a send that waits for room gives up.
  virtual void line_gone_stored() = 0;

  const SerialSettings s_;
  State state_ = State::kLost;
  std::unique_ptr<PortDevice> dev_;

  // Shared by the two threads, under m_.
  mutable std::mutex m_;
  std::condition_variable rx_arrived_;
  ByteRing rx_;
  bool line_error_ = false;
  bool overflow_ = false;
  std::atomic<bool> gone_{false};
  std::atomic<int32_t> rx_count_{0};

 private:
  void report_marks();  // with m_ held
  void before_waiting();
  bool receive_locked(bool hangup, bool program_thread, bool paced);
  void record_received();
  void apply_threshold(bool stream);

  std::atomic<bool> claimed_{false};  // the program's thread receives

  // Device reads and the input threshold, one thread at a time.
  std::mutex read_m_;
  std::vector<ReceivedByte> received_;
  unsigned threshold_ = 1;
  bool fast_ = false;            // the stream brought a quarter buffer in a frame
  std::size_t frame_bytes_ = 0;  // taken by the program since the last frame
};

}  // namespace console::serial
