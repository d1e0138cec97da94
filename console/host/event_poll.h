// The host side of the event wait: one ppoll with a deadline in seconds, the
// eventfd the channels' background threads signal, and the timer slack.
//
// Principles of operation
// - poll_fds() sleeps in ppoll until a descriptor is ready or `timeout`
//   seconds have passed (none: no end). The time-out is given in
//   nanoseconds, rounded up, so a deadline 0.3 ms away is slept, not spun.
//   It returns what ppoll returns, with errno set on -1 (EINTR for a signal).
//   A time-out too long for a timespec (the longest pause of a command file
//   is 3.4E+38 s) sleeps as long as one holds, never returning at once.
// - WakeNotice is a non-blocking eventfd: notify() is async-signal-safe and
//   thread-safe, take() empties it.
// - tighten_timer_slack() makes the process's sleeps end within 1 us of their
//   deadline instead of the default 50 us.
#pragma once

#include <poll.h>

#include <optional>

namespace console::host {

int poll_fds(pollfd* fds, nfds_t count, std::optional<double> timeout);

class WakeNotice {
 public:
  WakeNotice();
  ~WakeNotice();
  WakeNotice(const WakeNotice&) = delete;
  WakeNotice& operator=(const WakeNotice&) = delete;
  int fd() const { return fd_; }  // -1 when the host gave none
  void notify();
  void take();

 private:
  int fd_;
};

void tighten_timer_slack();

}  // namespace console::host
