#include "console/host/own_terminal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace console::host {
namespace {

// The device numbers a terminal descriptor stands for: its node's, and, for
// /dev/tty and the console's aliases, the terminal's behind it.
void add_device_numbers(int fd, std::vector<dev_t>& out) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return;
  out.push_back(st.st_rdev);
  unsigned int real = 0;
  if (ioctl(fd, TIOCGDEV, &real) == 0) out.push_back(static_cast<dev_t>(real));
}

}  // namespace

bool is_own_terminal(int fd) {
  std::vector<dev_t> port;
  add_device_numbers(fd, port);
  std::vector<dev_t> own;
  for (int std_fd = 0; std_fd <= 2; ++std_fd)
    if (isatty(std_fd)) add_device_numbers(std_fd, own);
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (tty >= 0) {
    add_device_numbers(tty, own);
    ::close(tty);
  }
  return std::any_of(port.begin(), port.end(),
                     [&](dev_t d) { return std::find(own.begin(), own.end(), d) != own.end(); });
}

}  // namespace console::host
