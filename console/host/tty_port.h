// TtyPort: a serial port of the host as a PortDevice (termios, modem ioctls).
//
// Principles of operation
// - The path comes from the channel's port binding (serial_channel.h);
//   PortOpener::host() opens it here.
// - The port is held exclusively with flock(LOCK_EX|LOCK_NB), which ends with
//   the holder however it ends. TIOCEXCL is not used: on a pty it stays set
//   after a killed holder for as long as the other side is open. A port
//   that another program holds is refused with RunError 70, never shared; a
//   path that is missing or not a tty is RunError 68.
// - The program's own terminal (standard input, output or error, or the
//   controlling terminal, by device number whatever the path) is refused
//   with RunError 70 before anything is set or written on it.
// - drain() watches the driver's output queue and gives up (discarding the
//   rest) once nothing has left it for the given time.
// - Raw mode with PARMRK: breaks and error bytes arrive in-band as \377 \0 x
//   and a real 0xFF as \377 \377. The decoder keeps its state across reads,
//   so a mark split over two reads is still one byte. Overruns (and framing
//   errors on a line whose parity is not checked, where nothing is marked
//   in-band) are taken from TIOCGICOUNT where the driver keeps the counters.
// - Beside the flock, the port's UUCP-style lock file is held (lock_file.h),
//   so minicom and its kind see the port taken and theirs is respected.
// - The line settings found at the taking are put back when the port is
//   given back, at every way out (signals and crashes: emergency.h); a port
//   taken again after a shell command keeps those of its first taking.
// - Devices without modem ioctls (a pty) have every input line on. The lines
//   are asked of the driver only when they may have changed (ModemLineCache).
// - A UART whose receive FIFO waits for several bytes before it tells the
//   driver holds a lone echo for the FIFO's time-out (4 character times):
//   where the user may, the trigger is set to 1 byte (sysfs rx_trig_bytes)
//   and put back at the release, at every way out. So is the driver's low
//   latency flag, which on an FTDI adapter also sets its latency timer.
// - A read, write or ioctl that finds the device gone (EIO, ENXIO, ENODEV, a
//   hang-up; ETIMEDOUT, EPROTO or ESHUTDOWN from a USB transfer that met the
//   pull) marks it gone; from then on the descriptor is no longer polled.
#pragma once

#include <termios.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "console/port_device.h"

namespace console::host {

// The PARMRK stream of a tty as bytes with their errors: \377\377 is a data
// 0xFF, \377\0\0 a break, \377\0x a byte x with a framing or (checked)
// parity error. State is kept between feeds.
class MarkDecoder {
 public:
  void feed(const uint8_t* data, std::size_t size, std::vector<ReceivedByte>& out);
  void reset() { state_ = 0; }

 private:
  int state_ = 0;  // 0 plain, 1 after \377, 2 after \377 \0
};

// The driver's counts of input-line changes (TIOCGICOUNT).
struct LineChangeCounts {
  int cts = 0, dsr = 0, dcd = 0, rng = 0;
  bool operator==(const LineChangeCounts&) const = default;
};

// When the modem lines have to be asked of the driver (TIOCMGET). On a USB
// adapter each ask is a control transfer, a millisecond or more on a line
// whose character takes about one, while its driver counts every change the
// adapter's status packets bring, and gives the counts from memory. The
// lines asked are kept with the counts read just before asking: while the
// counts stay, so do the lines, and a change between the two reads only
// makes the next look ask again. A driver that does not count every change
// (a UART's, whose modem-status interrupt is off on a line without
// hardware flow control and with CLOCAL) is asked at every look.
class ModemLineCache {
 public:
  explicit ModemLineCache(bool counts_trusted) : trusted_(counts_trusted) {}
  // `counts`: the driver's now, null when it keeps none; `ask` asks the
  // driver for the lines.
  template <class Ask>
  unsigned look(const LineChangeCounts* counts, Ask&& ask) {
    if (!trusted_ || counts == nullptr) return ask();
    if (known_ && *counts == at_) return lines_;
    at_ = *counts;
    lines_ = ask();
    known_ = true;
    return lines_;
  }
  void forget() { known_ = false; }
  bool trusted() const { return trusted_; }

 private:
  bool trusted_;
  bool known_ = false;
  LineChangeCounts at_;
  unsigned lines_ = 0;
};

// Whether the tty `name`'s driver is one known to count every modem-line
// change whatever the line settings (FTDI, PL2303, CH341 adapters and ACM
// modems), as the driver of the tty's device in sysfs (under `sysfs_root`)
// tells. Any other driver is asked at every look.
bool driver_counts_line_changes(const std::string& sysfs_root, const std::string& name);

// The tty name sysfs knows a device path by ("ttyUSB0" for a by-id link).
std::string tty_name_of(const std::string& device_path);

// Raw mode with the line settings and in-band error marks; the speed must be
// a supported one (RunError 64 otherwise).
void apply_line_settings(termios& t, const SerialSettings& s);

// Where the host keeps what its ports are: its lock directory and its sysfs.
struct PortPlaces {
  std::string lock_dir = {};  // "" for no lock file
  std::string sysfs = {};     // "" for none; the system's is /sys
};

// Opens the path as a port: RunError 68 / 70 as above. Its lock file goes in
// `places.lock_dir`; the UART's receive trigger is asked of `places.sysfs`.
// `found`: the settings to put back at the end (null: those the port has
// now); `keep_found` is given them when the port is let go for a while
// (release with DTR kept).
std::unique_ptr<PortDevice> open_tty_port(const std::string& path, const PortPlaces& places,
                                          const termios* found = nullptr,
                                          std::function<void(const termios&)> keep_found = {});

// The host's ports, with their lock files in one directory and their
// drivers' settings in one sysfs: the system's for the programs
// (PortOpener::host()); a test puts one on directories of its own in place
// with host::Replace<PortOpener>.
class TtyPortOpener final : public PortOpener {
 public:
  explicit TtyPortOpener(std::string lock_dir, std::string sysfs = "");
  std::unique_ptr<PortDevice> open(int port, const std::string& device_path) override;

 private:
  const PortPlaces places_;
  std::mutex m_;
  std::map<std::string, termios> kept_;  // ports let go around a shell command
};

}  // namespace console::host
