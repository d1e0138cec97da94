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
// - Devices without modem ioctls (a pty) have every input line on.
// - A read or write that finds the device gone (EIO, ENXIO, a hang-up) marks
//   it gone; from then on the descriptor is no longer polled.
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

// Raw mode with the line settings and in-band error marks; the speed must be
// a supported one (RunError 64 otherwise).
void apply_line_settings(termios& t, const SerialSettings& s);

// Opens the path as a port: RunError 68 / 70 as above. Its lock file goes in
// `lock_dir` ("" for none). `found`: the settings to put back at the end
// (null: those the port has now); `keep_found` is given them when the port
// is let go for a while (release with DTR kept).
std::unique_ptr<PortDevice> open_tty_port(const std::string& path, const std::string& lock_dir,
                                          const termios* found = nullptr,
                                          std::function<void(const termios&)> keep_found = {});

// The host's ports, with their lock files in one directory: the system's for
// the programs (PortOpener::host()); a test puts one on a directory of its
// own in place with host::Replace<PortOpener>.
class TtyPortOpener final : public PortOpener {
 public:
  explicit TtyPortOpener(std::string lock_dir);
  std::unique_ptr<PortDevice> open(int port, const std::string& device_path) override;

 private:
  const std::string lock_dir_;
  std::mutex m_;
  std::map<std::string, termios> kept_;  // ports let go around a shell command
};

}  // namespace console::host
