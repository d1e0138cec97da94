/*
 * Opens the capture file under checks made both before and after the open, writes to it, and lets
 * a thread sleep until it is woken. The wake-up is an eventfd counter: wake() adds one and the
 * waits read it back to zero, so several wake-ups before a wait count as one. Failures of the open
 * become RunError, while the writing and waiting calls are noexcept and report by their result or
 * not at all.
 */
#include "console/host/capture_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "console/run_error.h"

namespace console::host {
namespace {

// Major 1 holds the kernel's memory devices: /dev/null, /dev/zero, /dev/full.
constexpr unsigned kMemoryDevices = 1;

bool may_capture_to(const struct stat& st) {
  if (S_ISBLK(st.st_mode)) return false;
  if (S_ISCHR(st.st_mode)) return major(st.st_rdev) == kMemoryDevices;
  return true;
}

}  // namespace

int open_capture_file(const char* path) {
  // Before the open: opening a terminal or a serial port already acts on it.
  struct stat st {};
  // A failed stat is no refusal: the file may not exist yet, and the open reports any other
  // trouble.
  if (::stat(path, &st) == 0 && !may_capture_to(st))
    throw RunError(75, {.reason = "a terminal or a device, not a file"});
  const int fd =
      ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (fd < 0) {
    const int error = errno;
    switch (error) {
      case EACCES:
      case EPERM:
      case EROFS:
        throw RunError(70, {.reason = RunError::reason_of(error)});
      case ENOENT:
      case ENOTDIR:
        throw RunError(76, {.reason = RunError::reason_of(error)});
      case ENXIO:
        throw RunError(75, {.reason = "a FIFO that nobody reads"});
      default:  // EISDIR
        throw RunError(75, {.reason = RunError::reason_of(error)});
    }
  }
  // The name may have been changed in between: what was opened counts.
  if (::fstat(fd, &st) != 0 || !may_capture_to(st) || ::isatty(fd)) {
    ::close(fd);
    throw RunError(75, {.reason = "a terminal or a device, not a file"});
  }
  return fd;
}

ssize_t write_capture(int fd, const char* data, std::size_t length) noexcept {
  for (;;) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    // Nothing taken of a non-empty text becomes an error, so a caller that loops on the count
    // can't go round without progress.
    if (n == 0 && length > 0) {
      errno = EIO;
      return -1;
    }
    return n;
  }
}

bool capture_removed(int fd) noexcept {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0;
}

void close_capture_file(int fd) { ::close(fd); }

int make_wake() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void wake(int wake_fd) noexcept {
  if (wake_fd < 0) return;
  const uint64_t one = 1;
  // The result can be ignored: an eventfd too full to add to is readable already.
  [[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof one);
}

namespace {
void take_wake(int wake_fd) noexcept {
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(wake_fd, &count, sizeof count);
}
}  // namespace

void wait_for_wake(int wake_fd, int writable_fd, int timeout_ms) noexcept {
  pollfd p[2] = {{wake_fd, POLLIN, 0}, {writable_fd, POLLOUT, 0}};
  const int n = ::poll(p, writable_fd >= 0 ? 2 : 1, timeout_ms);
  if (n > 0 && (p[0].revents & POLLIN) != 0) take_wake(wake_fd);
}

bool woken_within(int wake_fd, int timeout_ms) noexcept {
  if (wake_fd < 0) return false;
  pollfd p{wake_fd, POLLIN, 0};
  int n = 0;
  // Each interruption halves the time left to wait: 100 ms goes on as 50, 25, 12, 6, 3 and 1 and
  // then stops, under 200 ms in all. A time-out of -1 halves to 0, so the first signal ends it.
  do {
    n = ::poll(&p, 1, timeout_ms);  // an interrupted wait ends early: still bounded
  } while (n < 0 && errno == EINTR && (timeout_ms = timeout_ms / 2) > 0);
  if (n <= 0) return false;
  take_wake(wake_fd);
  return true;
}

void close_wake(int wake_fd) {
  if (wake_fd >= 0) ::close(wake_fd);
}

void pause_briefly() noexcept {
  timespec pause{0, 100000};
  ::nanosleep(&pause, nullptr);
}

}  // namespace console::host
