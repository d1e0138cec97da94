#include "console/host/capture_file.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "console/run_error.h"

namespace console::host {

int open_capture_file(const char* path) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd >= 0) return fd;
  switch (errno) {
    case EACCES:
    case EPERM:
    case EROFS:
      throw RunError(70, {.reason = RunError::reason_of(errno)});
    case ENOENT:
    case ENOTDIR:
      throw RunError(76, {.reason = RunError::reason_of(errno)});
    default:
      throw RunError(75, {.reason = RunError::reason_of(errno)});
  }
}

bool write_all(int fd, const char* data, std::size_t length,
               std::atomic<std::size_t>* progress) noexcept {
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data += n;
    length -= static_cast<std::size_t>(n);
    if (progress != nullptr)
      progress->fetch_add(static_cast<std::size_t>(n), std::memory_order_release);
  }
  return true;
}

void close_capture_file(int fd) { ::close(fd); }

void pause_briefly() noexcept {
  timespec pause{0, 100000};
  ::nanosleep(&pause, nullptr);
}

}  // namespace console::host
