// The test guest: Debian's kernel in QEMU with the initramfs that
// scripts/guest-image.sh builds, its serial console ttyS0 read back through
// the e2e harness's libvterm screen, and the far ends of the lines under test
// (ttyS1 on the emulated 16550A, ttyUSB0 on ftdi_sio) as host ptys, and a
// third UART, ttyS2, whose far end is a telnet socket that can send a break.
// A network card on QEMU's user networking forwards a host port on 127.0.0.1
// to the guest's TCP port 2217 (the guest is 10.0.2.15 once it brings eth0 up).
//
// The host drives the guest's shell by typing into the console and waiting
// for what it prints, each wait with a deadline.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/harness.h"

namespace guest {

struct Result {
  std::optional<int> status;  // nullopt: no end seen before the deadline
  std::string output;         // what the command printed, CR removed
};

class Guest {
 public:
  // Builds the image (scripts/guest-image.sh), starts QEMU and waits for the
  // shell's prompt. Throws std::runtime_error naming what did not work.
  Guest();
  ~Guest();  // QEMU killed
  Guest(const Guest&) = delete;
  Guest& operator=(const Guest&) = delete;

  e2e::Terminal& console() { return *console_; }
  // Host ptys at the far end of the guest's ttyS1 and ttyUSB0.
  const std::string& uart_far_end() const { return uart_path_; }
  const std::string& usb_far_end() const { return usb_path_; }
  // Descriptors on them (raw, non-blocking), held for the guest's lifetime.
  int uart_fd() const { return uart_keep_; }
  int usb_fd() const { return usb_keep_; }
  // The far end of ttyS2, a telnet socket (data bytes other than 0xFF pass
  // as they are); send_break sends a break on that line.
  int break_line_fd() const { return break_fd_; }
  void send_break();
  // The host port (127.0.0.1) that reaches the guest's TCP port 2217.
  int forward_port() const { return forward_port_; }
  const std::string& accelerator() const { return accel_; }
  double boot_seconds() const { return boot_seconds_; }

  // Types `command` (a line short enough not to wrap) at the prompt and
  // waits for its end; its status and output.
  Result run(const std::string& command, double timeout_s = 20);
  // Types a line and returns at once: a program that takes the screen.
  void type(const std::string& line);
  // After a program started with type() ends: its status once the shell
  // reports it, which `type` asks for with the marker below.
  std::optional<int> wait_status(double timeout_s);

  // A QMP command (JSON text); the "return" or "error" answer it got.
  std::string qmp(const std::string& command);
  // Waits for a QMP event of this name; false on time-out.
  bool wait_event(std::string_view name, double timeout_s);

 private:
  void boot(const std::string& accel, double prompt_timeout_s);
  void stop_qemu();
  std::string read_qmp_line(double timeout_s);
  std::unique_ptr<e2e::TempDir> dir_;
  pid_t qemu_ = -1;
  int qemu_stderr_ = -1;
  int qmp_ = -1;
  std::string qmp_buffer_;
  std::vector<std::string> events_;  // QMP events not yet waited for
  std::unique_ptr<e2e::Terminal> console_;
  int uart_keep_ = -1, usb_keep_ = -1;
  int break_fd_ = -1;  // host ends held open so QEMU sees them connected
  std::string uart_path_, usb_path_;
  std::string accel_;
  int forward_port_ = 0;
  double boot_seconds_ = 0;
  size_t marker_from_ = 0;  // where in the console's output the pending marker may start
  size_t prompt_from_ = 0;  // where the shell's next prompt may start (after the last marker)
};

}  // namespace guest
