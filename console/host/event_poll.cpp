#include "console/host/event_poll.h"

#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <ctime>

namespace console::host {

int poll_fds(pollfd* fds, nfds_t count, std::optional<double> timeout) {
  timespec ts{};
  if (timeout) {
    // Beyond about 9.2E+18 s a time_t has no value for it, and ppoll would
    // refuse at once what the conversion made of it: the caller's wait would
    // spin. A longer time-out (not a number included) sleeps a million
    // centuries, which its caller may renew.
    constexpr double kLongest = 3.2e15;
    double seconds = *timeout;
    if (!(seconds < kLongest)) seconds = kLongest;
    if (!(seconds > 0)) seconds = 0;
    double whole = std::floor(seconds);
    long nanos = static_cast<long>(std::ceil((seconds - whole) * 1e9));
    if (nanos >= 1000000000L) {
      whole += 1;
      nanos -= 1000000000L;
    }
    ts.tv_sec = static_cast<time_t>(whole);
    ts.tv_nsec = nanos;
  }
  return ::ppoll(count > 0 ? fds : nullptr, count, timeout ? &ts : nullptr, nullptr);
}

WakeNotice::WakeNotice() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeNotice::~WakeNotice() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeNotice::notify() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

void WakeNotice::take() {
  uint64_t value = 0;
  [[maybe_unused]] const ssize_t n = ::read(fd_, &value, sizeof value);
}

void tighten_timer_slack() { ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL); }

}  // namespace console::host
