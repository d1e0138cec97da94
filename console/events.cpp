// The event wait: one ppoll over the keyboard, an eventfd the reception
// threads signal, and the self-pipe of resize and continue signals.
//
// Received bytes are counted in an atomic generation; the eventfd is written
// only while a wait sleeps on bytes (for a batching wait only once a receive
// buffer is a quarter full), and once per sleep. The sleeper announces itself
// and then looks at the generation again, while a reception thread counts and
// then looks for a sleeper: one of the two always sees the other, so no byte
// is slept through. A wait that returns for bytes remembers the generation it
// saw; bytes that came while nobody waited wake the next wait at once, as a
// notice left for it.
//
// Keys are read and decoded here in every wait, so input that decodes to
// nothing (a dropped combination, the first half of a sequence) or that the
// caller does not watch is consumed and cannot keep the wait waking up.
#include "console/events.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <ctime>

#include "console/clock.h"
#include "console/host/terminal.h"
#include "console/screen.h"

namespace console {
namespace {

enum Sleeper : int { kNobody = 0, kEveryByte = 1, kQuarterFull = 2 };

std::atomic<uint64_t> g_arrivals{0};
std::atomic<int> g_sleeper{kNobody};
std::atomic<bool> g_filling{false};  // a buffer reached a quarter since the last look
// The program's thread only.
uint64_t g_seen = 0;
double g_gathered_for = -1;  // the frame time a batching wait last returned for

int bytes_fd() {
  static const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return fd;
}

void drain_bytes_fd() {
  uint64_t value = 0;
  [[maybe_unused]] ssize_t n = ::read(bytes_fd(), &value, sizeof value);
}

// Bytes came since the last wait that returned for bytes; takes the notice.
bool take_arrivals() {
  g_filling.store(false, std::memory_order_seq_cst);
  const uint64_t now = g_arrivals.load(std::memory_order_seq_cst);
  if (now == g_seen) return false;
  g_seen = now;
  return true;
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

void notify_bytes_arrived(std::size_t stored, std::size_t capacity) {
  const bool filling = stored * 4 >= capacity;
  if (filling) g_filling.store(true, std::memory_order_seq_cst);
  g_arrivals.fetch_add(1, std::memory_order_seq_cst);
  const int sleeper = g_sleeper.load(std::memory_order_seq_cst);
  if (sleeper == kNobody) return;
  if (sleeper == kQuarterFull && !filling) return;
  if (g_sleeper.exchange(kNobody, std::memory_order_seq_cst) == kNobody) return;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(bytes_fd(), &one, sizeof one);
}

void wait_for_event(WaitFor what, std::optional<double> deadline) {
  namespace term = host::terminal;
  for (;;) {
    const double now = monotonic_seconds();
    double frame_time = Screen::next_frame_time();
    // A batching wait takes the bytes held back at the frame's time before
    // the frame is drawn, so they are in it.
    const bool batching = what.bytes && what.bytes_batch;
    if (batching && now >= frame_time && g_gathered_for != frame_time && take_arrivals()) {
      // Once per frame: bytes that keep coming do not hold the frame back.
      g_gathered_for = frame_time;
      Screen::gather();
      return;
    }
    if (Screen::frame_unsent() && now >= frame_time) {
      Screen::flush();
      frame_time = Screen::next_frame_time();
    }
    // Terminal input is read during every wait, watched or not, so that each
    // byte is timed when it arrives: an Esc typed during a pause is complete
    // when the pause ends, not 50 ms after the poll that follows it.
    term::pump_input();
    std::optional<double> wake = deadline;
    if (what.keys) {
      if (term::key_waiting()) return;
      // A partial sequence resolves (as a lone Esc, say) at its deadline; one
      // already past would have been resolved by the pump just done.
      if (std::optional<double> partial = term::input_pending_deadline(); partial && *partial > now)
        wake = wake ? std::min(*wake, *partial) : *partial;
    }
    if (deadline && *deadline <= now) return;
    // Until the frame's time a byte could not be shown anyway: a batching
    // wait lets them gather (up to a quarter of a buffer) and wakes then.
    const bool hold_bytes = batching && now < frame_time;
    if (what.bytes && !hold_bytes && take_arrivals()) return;
    if (Screen::frame_unsent() || hold_bytes) wake = wake ? std::min(*wake, frame_time) : frame_time;

    pollfd fds[3];
    nfds_t count = 0;
    int at_bytes = -1, at_repaint = -1;
    if (term::input_fd() >= 0) fds[count++] = pollfd{term::input_fd(), POLLIN, 0};
    if (what.bytes && bytes_fd() >= 0) {
      at_bytes = static_cast<int>(count);
      fds[count++] = pollfd{bytes_fd(), POLLIN, 0};
      g_sleeper.store(hold_bytes ? kQuarterFull : kEveryByte, std::memory_order_seq_cst);
      // Bytes stored after the look above and before the announcement.
      if (hold_bytes ? g_filling.load(std::memory_order_seq_cst) : take_arrivals()) {
        g_sleeper.store(kNobody, std::memory_order_seq_cst);
        if (hold_bytes) take_arrivals();
        return;
      }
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
    if (at_bytes >= 0) g_sleeper.store(kNobody, std::memory_order_seq_cst);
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
      drain_bytes_fd();
      // A buffer filling up: take the bytes now, the frame waits for its time.
      if (hold_bytes) {
        take_arrivals();
        return;
      }
      if (take_arrivals()) return;
      // A notice left by an earlier sleep that ended for something else.
    }
    // Input: decoded at the loop head, which returns if a watched key came.
  }
}

}  // namespace console
