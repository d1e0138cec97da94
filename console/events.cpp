// The event wait: one ppoll over the keyboard, the serial devices, the
// terminal while it owes us room, an eventfd the channels' background
// threads signal, and the self-pipe of resize and continue signals.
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

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "console/clock.h"
#include "console/host/event_poll.h"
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
double g_last_take = -1;   // when a batching wait last took bytes of a stream
bool g_streaming = false;  // a monitor's line brought bytes within the last frame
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

void earliest(std::optional<double>& wake, double at) { wake = wake ? std::min(*wake, at) : at; }

// When a stream's gathered bytes are taken next: for the next frame, once
// per stream interval after the last take that found some, also when no
// frame goes out. A line that starts again after a quiet spell is looked at
// for the next frame: one that only brought a byte or two is quiet again
// after a frame interval, and its next byte shows at once.
double take_time() {
  return std::max(Screen::next_frame_time(), g_last_take + FramePacer::kStreamInterval);
}

}  // namespace

void add_reception_source(ReceptionSource* source) { g_sources.push_back(source); }

void remove_reception_source(ReceptionSource* source) { std::erase(g_sources, source); }

void notify_bytes_arrived(std::size_t stored, std::size_t capacity) {
  const bool filling = stored * 4 >= capacity;
  if (filling) g_filling.store(true, std::memory_order_seq_cst);
  g_arrivals.fetch_add(1, std::memory_order_seq_cst);
  const int sleeper = g_sleeper.load(std::memory_order_seq_cst);
  if (sleeper == kNobody) return;
  if (sleeper == kQuarterFull && !filling) return;
  if (g_sleeper.exchange(kNobody, std::memory_order_seq_cst) == kNobody) return;
  bytes_notice().notify();
}

void before_blocking_elsewhere() { Screen::flush(); }

void wait_for_event(WaitFor what, std::optional<double> deadline) {
  namespace term = host::terminal;
  const bool batching = what.bytes && what.bytes_batch;
  // Standard input is read when ppoll says it has something: input that came
  // before the wait makes the first ppoll return at once, so a read up front
  // would only cost a system call per wait.
  bool input_ready = false;
  for (ReceptionSource* s : g_sources) s->claim();
  for (;;) {
    const double now = monotonic_seconds();
    // A monitor's line that brought bytes in the last frame: at the next
    // frame's time the wait takes what the devices gathered and returns so
    // that it is drawn in that frame. While the terminal takes no frames the
    // stream is still taken once per frame interval: the screen model goes
    // on, the line is never left to the device's own buffer.
    if (batching && g_streaming && now >= take_time()) {
      bool got = false;
      for (ReceptionSource* s : g_sources) got = s->take_frame() || got;
      if (take_arrivals() || got) {
        g_last_take = now;
        Screen::gather();
        return;
      }
      // A frame without a byte: the line is quiet again. Not while the
      // terminal takes no frames: nothing could show a byte sooner, and the
      // line stays taken once per stream interval rather than at each byte.
      if (Screen::output_fd_to_watch() >= 0)
        g_last_take = now;
      else
        g_streaming = false;
    }
    // A wait for input alone blocks the program: what it drew goes now.
    const bool for_input =
        what.keys && !deadline && !(batching && g_streaming) && !(what.bytes && !batching);
    Screen::send_frame_if_due(for_input ? FramePacer::Moment::blocking : FramePacer::Moment::wait,
                              now);
    if (input_ready) Screen::pump_input();
    std::optional<double> wake = deadline;
    if (what.keys) {
      // At the end of input the caller's poll gives its Esc.
      if (Screen::key_waiting() || Screen::input_ended()) return;
      // A partial sequence resolves (as a lone Esc, say) at its deadline; one
      // already past would have been resolved by the pump just done.
      if (std::optional<double> partial = Screen::input_pending_deadline();
          partial && *partial > now)
        earliest(wake, *partial);
    }
    if (deadline && *deadline <= now) return;
    // Until the frame's time a stream's bytes could not be shown anyway: a
    // batching wait lets them gather (up to a quarter of a buffer).
    const bool hold_bytes = batching && g_streaming;
    if (what.bytes && (!hold_bytes || g_filling.load(std::memory_order_seq_cst)) &&
        take_arrivals()) {
      if (batching) g_streaming = true;
      return;
    }
    if (std::optional<double> frame = Screen::frame_wake_at()) earliest(wake, *frame);
    if (batching && g_streaming) earliest(wake, take_time());
    constexpr int kMaxFds = 12;
    pollfd fds[kMaxFds];
    nfds_t count = 0;
    int at_input = -1, at_bytes = -1, at_repaint = -1, at_output = -1, first_source = -1;
    ReceptionSource* watched[kMaxFds] = {};
    if (term::input_fd() >= 0) {
      at_input = static_cast<int>(count);
      fds[count++] = pollfd{term::input_fd(), POLLIN, 0};
    }
    first_source = static_cast<int>(count);
    if (!what.leave_lines) {
      for (ReceptionSource* s : g_sources) {
        const int fd = s->wait_fd(hold_bytes);
        if (fd < 0 || count + 4 > kMaxFds) continue;
        watched[count] = s;
        fds[count++] = pollfd{fd, POLLIN, 0};
      }
    }
    const int sources_end = static_cast<int>(count);
    if (const int out = Screen::output_fd_to_watch(); out >= 0) {
      at_output = static_cast<int>(count);
      fds[count++] = pollfd{out, POLLOUT, 0};
    }
    if (term::repaint_fd() >= 0) {
      at_repaint = static_cast<int>(count);
      fds[count++] = pollfd{term::repaint_fd(), POLLIN, 0};
    }
    if (what.bytes && bytes_notice().fd() >= 0) {
      at_bytes = static_cast<int>(count);
      fds[count++] = pollfd{bytes_notice().fd(), POLLIN, 0};
      g_sleeper.store(hold_bytes ? kQuarterFull : kEveryByte, std::memory_order_seq_cst);
      // Bytes stored after the look above and before the announcement.
      if (hold_bytes ? g_filling.load(std::memory_order_seq_cst) : take_arrivals()) {
        g_sleeper.store(kNobody, std::memory_order_seq_cst);
        if (hold_bytes) take_arrivals();
        if (batching) g_streaming = true;
        return;
      }
    }
    std::optional<double> timeout;
    if (wake) timeout = std::max(0.0, *wake - now);
    const int ready = host::poll_fds(fds, count, timeout);
    if (at_bytes >= 0) g_sleeper.store(kNobody, std::memory_order_seq_cst);
    if (ready < 0) {
      if (errno == EINTR) {
        input_ready = true;
        continue;  // a resize repaints at the next frame
      }
      return;
    }
    // A time-out may be a partial key's: its decoding is due then.
    input_ready = (ready == 0 && Screen::input_pending_deadline()) ||
                  (at_input >= 0 && fds[at_input].revents != 0);
    if (ready == 0) continue;  // the loop head tells a deadline from a partial key
    if (at_repaint >= 0 && fds[at_repaint].revents != 0) {
      term::drain_repaint_fd();
      Screen::repaint();
    }
    if (at_output >= 0 && fds[at_output].revents != 0)
      Screen::send_frame_if_due(FramePacer::Moment::wait, monotonic_seconds());
    bool received = false;
    for (int i = first_source; i < sources_end; ++i) {
      if (fds[i].revents == 0) continue;
      const bool hangup = (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
      received = watched[i]->receive(hangup, batching) || received;
    }
    if (received && what.bytes) {
      if (batching) g_streaming = true;
      return;
    }
    if (at_bytes >= 0 && fds[at_bytes].revents != 0) {
      bytes_notice().take();
      // A buffer filling up: take the bytes now, the frame waits for its time.
      if (hold_bytes) {
        take_arrivals();
        return;
      }
      if (take_arrivals()) {
        if (batching) g_streaming = true;
        return;
      }
      // A notice left by an earlier sleep that ended for something else.
    }
    // Input: decoded at the loop head, which returns if a watched key came.
  }
}

}  // namespace console
