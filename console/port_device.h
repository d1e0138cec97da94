// PortDevice: the seam between the serial channel's rules and the device that
// carries the line (a host tty, or a fake that tests drive).
//
// Principles of operation
// - The channel owns one PortDevice per taken port. Two threads use it: the
//   channel's I/O thread reads, writes and waits; the program's thread looks
//   at the modem lines, sets DTR/RTS and wakes the I/O thread. Implementations
//   make exactly that pairing safe; nothing else calls concurrently.
// - The program's thread may also receive itself: it watches poll_fd() in
//   its own event wait and calls read_received(). Which thread reads when,
//   one at a time, is the channel's reception hand-over (reception.h).
//   set_read_threshold() is how many received bytes make poll_fd() (and
//   wait()) report readable: 1, or a batch while a monitor gathers bytes
//   for its frames.
// - write_some() too may be called by either thread, one at a time: the
//   program's thread sends at once when nothing is queued.
// - wait() is the only place the I/O thread blocks. It returns when the
//   device is readable or writable (as asked), when wake() was called, or
//   when the time-out passed. Once the device is gone it is no longer
//   watched, so a hung-up descriptor never turns the wait into a spin.
// - Received bytes come with their line-error flags already decoded; the
//   channel decides what an error means for the program.
// - A device that vanishes (adapter pulled, far end of a pty closed) reports
//   ReadStatus::kGone or WriteStatus::kGone once and gone() from then on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "console/device_string.h"

namespace console {

// Modem-status inputs, as a bit set.
enum ModemLine : unsigned { kCts = 1, kDsr = 2, kCd = 4, kAllLines = 7 };

// Line-error flags of a received byte, as a bit set.
enum LineError : uint8_t { kFraming = 1, kParity = 2, kOverrun = 4, kBreak = 8 };

struct ReceivedByte {
  uint8_t value = 0;
  uint8_t errors = 0;  // LineError bits
};

struct WaitResult {
  bool readable = false;  // read_received() has something to say (data or gone)
  bool writable = false;
  bool woken = false;
};

enum class ReadStatus { kOk, kGone };
enum class WriteStatus { kOk, kGone };

class PortDevice {
 public:
  virtual ~PortDevice() = default;

  // Speed, data bits, parity and stop bits; error reporting as the settings
  // ask (parity errors only with check_parity and a parity bit).
  virtual void configure(const SerialSettings& settings) = 0;
  virtual void set_dtr(bool on) = 0;
  virtual void set_rts(bool on) = 0;
  // ModemLine bits that are on. A device without modem lines reports all on;
  // a gone device reports none, and gone() tells it from lines that are off
  // (the look itself may be what met the going). Looked at before every
  // byte sent, so it has to be cheap: a device asks its driver only when
  // the lines may have changed.
  virtual unsigned modem_lines() = 0;

  // Appends what has arrived, at most `max_bytes` of what the device holds
  // (the rest stays there), without blocking.
  virtual ReadStatus read_received(std::vector<ReceivedByte>& out, std::size_t max_bytes) = 0;
  // Writes what the device takes now, without blocking; `written` is set.
  virtual WriteStatus write_some(const uint8_t* data, std::size_t size, std::size_t& written) = 0;
  // Returns when the last byte written has left the line, when the device
  // is gone, or when no byte has left for no_progress_ms: what is left is
  // then thrown away (0: at once), so that a far end that reads nothing
  // cannot hold the program.
  virtual void drain(int no_progress_ms) = 0;
  // Bytes written that are still in the device on their way out (0 when it
  // cannot tell); their going is progress for a send that waits for room.
  virtual std::size_t output_queued() = 0;
  virtual void discard_input() = 0;

  // timeout_ms < 0: no time-out.
  virtual WaitResult wait(bool readable, bool writable, int timeout_ms) = 0;
  // Readable when read_received() has something to say at the current
  // threshold (or the device is gone); -1 once it is gone.
  virtual int poll_fd() = 0;
  // 1 to 255 received bytes before the device reports readable.
  virtual void set_read_threshold(unsigned bytes) = 0;
  // The program's own wait saw the device hang up (POLLHUP, POLLERR).
  virtual void note_hangup() = 0;
  virtual void wake() = 0;  // thread-safe, cheap
  virtual bool gone() const = 0;

  // Gives the port back. keep_dtr: DTR stays on (around a shell command);
  // otherwise every output line is off. Called once, last.
  virtual void release(bool keep_dtr) = 0;
};

// The host's ports as the channel takes them: a service (host/seam.h),
// whose host() opens the tty at the path (host/tty_port.h); tests put fake
// lines in its place.
class PortOpener {
 public:
  virtual ~PortOpener() = default;
  // Takes port 1 or 2, bound to `device_path`: RunError 68 when it is not
  // present, 70 when another program holds it.
  virtual std::unique_ptr<PortDevice> open(int port, const std::string& device_path) = 0;

  static PortOpener& host();
};

}  // namespace console
