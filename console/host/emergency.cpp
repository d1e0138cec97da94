#include "console/host/emergency.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>

namespace console::host {
namespace {
constexpr int kSlots = 16;
std::atomic<int> g_fds[kSlots] = {};  // 0 = free slot; fds stored as fd + 1
}  // namespace

void register_port_fd(int fd) {
  for (auto& slot : g_fds) {
    int expected = 0;
    if (slot.compare_exchange_strong(expected, fd + 1)) return;
  }
}

void unregister_port_fd(int fd) {
  for (auto& slot : g_fds) {
    int expected = fd + 1;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

void emergency_close_ports() {
  for (auto& slot : g_fds) {
    int v = slot.exchange(0);
    if (v == 0) continue;
    int fd = v - 1;
    int lines = TIOCM_DTR | TIOCM_RTS;
    ioctl(fd, TIOCMBIC, &lines);
    // Unsent output would hold close() for the port's closing wait (30 s by
    // default) while a fatal signal must end the program at once.
    tcflush(fd, TCOFLUSH);
    // The exclusive-open flag belongs to the device, not to this descriptor:
    // while anyone else keeps the device open it would outlive the program
    // and refuse every later opener, as the normal release also knows.
    ioctl(fd, TIOCNXCL);
    close(fd);
  }
}

}  // namespace console::host
