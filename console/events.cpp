// The event wait: one ppoll over the keyboard, the serial devices, the
// terminal while it owes us room, an eventfd the channels' background
// threads signal, and the self-pipe of resize and continue signals. What a
// wait watches, when it wakes and when it returns is decided by its plan
// (wait_plan.h); this loop gathers what the plan needs and carries it out.
//
// Bytes stored by a background thread are counted in an atomic generation;
// the eventfd is written only while a wait sleeps on bytes (for a batching
// wait only once a receive buffer is a quarter full), and once per sleep. The
// sleeper announces itself and then looks at the generation again, while a
// background thread counts and then looks for a sleeper: one of the two
// always sees the other, so no byte is slept through. Bytes the program's
// own thread stores (here, or in a look at a receive buffer) need no notice:
// the program sees them in the buffer.
//
// Keys are read and decoded here, so input that decodes to nothing (a
// dropped combination, the first half of a sequence) or that the caller does
// not watch is consumed and cannot keep the wait waking up. Standard input
// is read only when ppoll says it has something (or a partial key's time
// has come).
#include "console/events.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "console/clock.h"
#include "console/host/event_poll.h"
#include "console/host/terminal.h"
#include "console/screen.h"
#include "console/wait_plan.h"

namespace console {
namespace {

std::atomic<uint64_t> g_arrivals{0};
std::atomic<BytesNotice> g_sleeper{BytesNotice::kNone};
std::atomic<bool> g_filling{false};  // a buffer reached a quarter since the last look
// The program's thread only.
uint64_t g_seen = 0;
WaitPlan g_plan;  // its stream state lasts from one wait to the next
std::vector<ReceptionSource*> g_sources;

// Never destroyed: a background thread may still signal it while the
// process exits.
host::WakeNotice& bytes_notice() {
  static host::WakeNotice& notice = *new host::WakeNotice;
  return notice;
}

// Bytes came from a background thread since the last wait that returned for
// bytes; takes the notice.
bool take_arrivals() {
  g_filling.store(false, std::memory_order_seq_cst);
  const uint64_t now = g_arrivals.load(std::memory_order_seq_cst);
  if (now == g_seen) return false;
  g_seen = now;
  return true;
}

}  // namespace

void add_reception_source(ReceptionSource* source) { g_sources.push_back(source); }

void remove_reception_source(ReceptionSource* source) { std::erase(g_sources, source); }

void notify_bytes_arrived(std::size_t stored, std::size_t capacity) {
  const bool filling = stored * 4 >= capacity;
  if (filling) g_filling.store(true, std::memory_order_seq_cst);
  g_arrivals.fetch_add(1, std::memory_order_seq_cst);
  const BytesNotice sleeper = g_sleeper.load(std::memory_order_seq_cst);
  if (sleeper == BytesNotice::kNone) return;
  if (sleeper == BytesNotice::kQuarterFull && !filling) return;
  if (g_sleeper.exchange(BytesNotice::kNone, std::memory_order_seq_cst) == BytesNotice::kNone)
    return;
  bytes_notice().notify();
}

void before_blocking_elsewhere() { Screen::flush(); }

namespace {

namespace term = host::terminal;

// What a pass sees before it would sleep.
WaitPlan::Look look_at(double now) {
  return WaitPlan::Look{
      .now = now,
      // At the end of input the caller's poll gives its Esc.
      .key = Screen::key_waiting() || Screen::input_ended(),
      .partial_key = Screen::input_pending_deadline(),
      .frame = Screen::frame_wake_at(),
      .next_frame = Screen::next_frame_time(),
  };
}

// At a stream's take time: what the devices gathered is taken; true when
// the wait returns for it to be drawn in the next frame. While the terminal
// takes no frames the stream is still taken once per stream interval: the
// screen model goes on, the line is never left to the device's own buffer.
bool take_stream(double now) {
  bool got = false;
  for (ReceptionSource* s : g_sources) got = s->take_frame() || got;
  got = take_arrivals() || got;
  if (!g_plan.stream_taken(got, Screen::output_fd_to_watch() >= 0, now)) return false;
  Screen::gather();
  return true;
}

// The descriptors one sleep watches.
struct Watched {
  static constexpr int kMax = 12;
  pollfd fds[kMax];
  ReceptionSource* sources[kMax] = {};
  nfds_t count = 0;
  int input = -1, first_source = -1, sources_end = -1, output = -1, repaint = -1, bytes = -1;

  explicit Watched(const WaitPlan::Sleep& sleep) {
    if (term::input_fd() >= 0) input = add(term::input_fd(), POLLIN);
    first_source = static_cast<int>(count);
    if (sleep.lines) {
      for (ReceptionSource* s : g_sources) {
        const int fd = s->wait_fd(sleep.stream);
        if (fd < 0 || count + 4 > kMax) continue;
        sources[count] = s;
        add(fd, POLLIN);
      }
    }
    sources_end = static_cast<int>(count);
    if (const int out = Screen::output_fd_to_watch(); out >= 0) output = add(out, POLLOUT);
    if (term::repaint_fd() >= 0) repaint = add(term::repaint_fd(), POLLIN);
    if (sleep.notice != BytesNotice::kNone && bytes_notice().fd() >= 0)
      bytes = add(bytes_notice().fd(), POLLIN);
  }
  int add(int fd, short events) {
    fds[count] = pollfd{fd, events, 0};
    return static_cast<int>(count++);
  }
  bool ready(int at) const { return at >= 0 && fds[at].revents != 0; }
};

// The sleeper announces itself, then looks again at what background threads
// stored since the look before: true when bytes came meanwhile.
bool announce(BytesNotice notice) {
  g_sleeper.store(notice, std::memory_order_seq_cst);
  const bool quarter = notice == BytesNotice::kQuarterFull;
  if (!(quarter ? g_filling.load(std::memory_order_seq_cst) : take_arrivals())) return false;
  g_sleeper.store(BytesNotice::kNone, std::memory_order_seq_cst);
  if (quarter) take_arrivals();
  return true;
}

// What a sleep that ended for a descriptor brought: true when bytes came.
bool after_sleep(const Watched& w, const WaitPlan::Sleep& sleep) {
  if (w.ready(w.repaint)) {
    term::drain_repaint_fd();
    Screen::repaint();
  }
  if (w.ready(w.output)) Screen::send_frame_if_due(FramePacer::Moment::wait, monotonic_seconds());
  bool received = false;
  for (int i = w.first_source; i < w.sources_end; ++i) {
    const short revents = w.fds[i].revents;
    if (revents == 0) continue;
    const bool hangup = (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    received = w.sources[i]->receive(hangup, sleep.paced) || received;
  }
  if (received && g_plan.bytes_came()) return true;
  if (!w.ready(w.bytes)) return false;
  bytes_notice().take();
  // A buffer filling up: take the bytes now, the frame waits for its time.
  // Otherwise it may be a notice left by an earlier sleep that ended for
  // something else.
  const bool arrived = take_arrivals();
  return (arrived || sleep.notice == BytesNotice::kQuarterFull) && g_plan.bytes_came();
}

}  // namespace

// The loop gathers what the plan needs, does what it says and sleeps.
void wait_for_event(WaitFor what, std::optional<double> deadline) {
  WaitPlan& plan = g_plan;
  plan.begin(what, deadline);
  // Standard input is read when ppoll says it has something: input that came
  // before the wait makes the first ppoll return at once, so a read up front
  // would only cost a system call per wait.
  bool input_ready = false;
  for (ReceptionSource* s : g_sources) s->claim();
  for (;;) {
    const double now = monotonic_seconds();
    if (plan.takes_stream(now, Screen::next_frame_time()) && take_stream(now)) return;
    Screen::send_frame_if_due(plan.frame_moment(), now);
    if (input_ready) Screen::pump_input();
    const WaitPlan::Look look = look_at(now);
    if (plan.returns(look)) return;
    if (plan.looks_at_arrivals(g_filling.load(std::memory_order_seq_cst)) && take_arrivals() &&
        plan.bytes_came())
      return;
    const WaitPlan::Sleep sleep = plan.sleep(look);
    Watched w(sleep);
    if (w.bytes >= 0 && announce(sleep.notice)) {
      plan.bytes_came();
      return;
    }
    const int ready = host::poll_fds(w.fds, w.count, sleep.timeout);
    if (w.bytes >= 0) g_sleeper.store(BytesNotice::kNone, std::memory_order_seq_cst);
    if (ready < 0) {
      if (errno != EINTR) return;
      input_ready = true;  // a resize repaints at the next frame
      continue;
    }
    // A time-out may be a partial key's: its decoding is due then.
    input_ready = (ready == 0 && Screen::input_pending_deadline()) || w.ready(w.input);
    // Input is decoded at the loop head, which returns if a watched key came;
    // a time-out's deadline is told from a partial key's there too.
    if (ready > 0 && after_sleep(w, sleep)) return;
  }
}

}  // namespace console
