// The event wait: one ppoll over the keyboard, an eventfd the reception
// threads signal, and the self-pipe of resize and continue signals.
//
// The eventfd is read (reset) only after ppoll reported it, never before:
// bytes stored between the caller's last look and the ppoll still wake it.
// Keys are read and decoded here in every wait, so input that decodes to
// nothing (a dropped combination, the first half of a sequence) or that the
// caller does not watch is consumed and cannot keep the wait waking up.
#include "console/events.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <ctime>

#include "console/clock.h"
#include "console/host/terminal.h"
#include "console/screen.h"

namespace console {
namespace {

int bytes_fd() {
  static const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return fd;
}

timespec timeout_of(double seconds) {
  // ppoll takes nanoseconds, so a deadline 0.3 ms away is slept, not spun.
  timespec ts{};
  double whole = std::floor(seconds);
  long nanos = static_cast<long>(std::ceil((seconds - whole) * 1e9));
  if (nanos >= 1000000000L) {
    whole += 1;
    nanos -= 1000000000L;
  }
  ts.tv_sec = static_cast<time_t>(whole);
  ts.tv_nsec = nanos;
  return ts;
}

}  // namespace

void notify_bytes_arrived() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(bytes_fd(), &one, sizeof one);
}

void wait_for_event(WaitFor what, std::optional<double> deadline) {
  namespace term = host::terminal;
  Screen::flush();
  for (;;) {
    std::optional<double> wake = deadline;
    const double now = monotonic_seconds();
    // Terminal input is read during every wait, watched or not, so that each
    // byte is timed when it arrives: an Esc typed during a pause is complete
    // when the pause ends, not 50 ms after the poll that follows it.
    term::pump_input();
    if (what.keys) {
      if (term::key_waiting()) return;
      // A partial sequence resolves (as a lone Esc, say) at its deadline; one
      // already past would have been resolved by the pump just done.
      if (std::optional<double> partial = term::input_pending_deadline(); partial && *partial > now)
        wake = wake ? std::min(*wake, *partial) : *partial;
    }
    if (deadline && *deadline <= now) return;

    pollfd fds[3];
    nfds_t count = 0;
    int at_input = -1, at_bytes = -1, at_repaint = -1;
    if (term::input_fd() >= 0) {
      at_input = static_cast<int>(count);
      fds[count++] = pollfd{term::input_fd(), POLLIN, 0};
    }
    if (what.bytes && bytes_fd() >= 0) {
      at_bytes = static_cast<int>(count);
      fds[count++] = pollfd{bytes_fd(), POLLIN, 0};
    }
    if (term::repaint_fd() >= 0) {
      at_repaint = static_cast<int>(count);
      fds[count++] = pollfd{term::repaint_fd(), POLLIN, 0};
    }
    timespec ts{};
    const timespec* timeout = nullptr;
    if (wake) {
      ts = timeout_of(*wake - now);
      timeout = &ts;
    }
    const int ready = ppoll(count > 0 ? fds : nullptr, count, timeout, nullptr);
    if (ready < 0) {
      if (errno == EINTR) {
        Screen::flush();  // a resize repaints here
        continue;
      }
      return;
    }
    if (ready == 0) continue;  // the loop head tells a deadline from a partial key
    if (at_repaint >= 0 && fds[at_repaint].revents != 0) {
      term::drain_repaint_fd();
      Screen::flush();
    }
    if (at_bytes >= 0 && fds[at_bytes].revents != 0) {
      uint64_t value = 0;
      [[maybe_unused]] ssize_t n = ::read(bytes_fd(), &value, sizeof value);
      return;
    }
    // Input: decoded at the loop head, which returns if a watched key came.
    (void)at_input;
  }
}

}  // namespace console
