#include "console/capture.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "console/ascii.h"
#include "console/clock.h"
#include "console/errors.h"
#include "console/frame_pacer.h"
#include "console/host/background_thread.h"
#include "console/host/capture_file.h"
#include "console/host/seam.h"
#include "console/host/system_clock.h"
#include "console/host/terminal.h"

namespace console::capture {
namespace {

constexpr int64_t kDayUs = 86400LL * 1000000;
// An open line is written once the line has been quiet for its gap and this
// much more: bytes a monitor lets gather in the device for a frame still
// join the line they continue.
constexpr int64_t kHoldUs = 20000;

void two_digits(unsigned v, char* out) {
  out[0] = static_cast<char>('0' + v / 10 % 10);
  out[1] = static_cast<char>('0' + v % 10);
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(int64_t z, int& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0));
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::size_t format_time_of_day(int64_t local_us, char* out) {
  int64_t of_day = local_us % kDayUs;
  if (of_day < 0) of_day += kDayUs;
  const auto us = static_cast<unsigned>(of_day % 1000000);
  const auto s = static_cast<unsigned>(of_day / 1000000);
  two_digits(s / 3600, out);
  out[2] = ':';
  two_digits(s / 60 % 60, out + 3);
  out[5] = ':';
  two_digits(s % 60, out + 6);
  out[8] = '.';
  unsigned v = us;
  for (int i = 14; i >= 9; --i) {
    out[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return 15;
}

std::size_t format_byte_line(Direction d, int64_t local_us, const uint8_t* bytes, std::size_t n,
                             char* out) {
  n = std::min(n, kBytesPerLine);
  char* p = out + format_time_of_day(local_us, out);
  const std::string_view tag = d == Direction::kReceived ? " RX " : " TX ";  // no terminator
  std::memcpy(p, tag.data(), tag.size());
  p += tag.size();
  std::memset(p, ' ', kHexColumn);
  for (std::size_t i = 0; i < n; ++i) {
    p[3 * i] = ascii::hex_digit(bytes[i] >> 4);
    p[3 * i + 1] = ascii::hex_digit(bytes[i]);
  }
  p += kHexColumn;
  *p++ = '|';
  for (std::size_t i = 0; i < n; ++i)
    *p++ = bytes[i] >= 0x20 && bytes[i] <= 0x7E ? static_cast<char>(bytes[i]) : '.';
  *p++ = '|';
  *p++ = '\n';
  return static_cast<std::size_t>(p - out);
}

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto b = static_cast<uint8_t>(ch);
    if (b >= 0x20 && b <= 0x7E && b != '\\') {
      out.push_back(ch);
    } else {
      out += "\\x";
      out.push_back(ascii::hex_digit(b >> 4));
      out.push_back(ascii::hex_digit(b));
    }
  }
  return out;
}

// ------------------------------------------------------------ LineFormatter

void LineFormatter::header(std::string_view program, std::string_view device, int64_t utc_us,
                           int utc_offset_s, int64_t char_us, std::string& out) {
  close_line(out);
  headed_ = true;
  offset_s_ = utc_offset_s;
  char_us_ = char_us > 0 ? char_us : 1000;
  const int64_t local_us = local(utc_us);
  int year = 0;
  unsigned month = 0, day = 0;
  civil_from_days(floor_div(local_us, kDayUs), year, month, day);
  char date[40];
  std::snprintf(date, sizeof date, "%04d-%02u-%02u ", year, month, day);
  char time[16];
  format_time_of_day(local_us, time);
  const int off = utc_offset_s < 0 ? -utc_offset_s : utc_offset_s;
  char offset[24];
  std::snprintf(offset, sizeof offset, " %c%02d%02d", utc_offset_s < 0 ? '-' : '+', off / 3600,
                off / 60 % 60);
  out += "# ";
  out += program;
  out += " capture ";
  out += date;
  out.append(time, 15);
  out += offset;
  if (!device.empty()) {
    out += ", ";
    out += escaped(device);
  }
  out += '\n';
}

bool LineFormatter::joins(Direction d, std::size_t n, int64_t utc_us) const {
  if (!open_ || d != dir_ || count_ >= kBytesPerLine) return false;
  // The n bytes of this read took n character times to come, the last of
  // them ending now: the quiet before the first is what is left.
  return utc_us - last_us_ - static_cast<int64_t>(n) * char_us_ <= 3 * char_us_;
}

void LineFormatter::bytes(Direction d, const uint8_t* data, std::size_t n, int64_t utc_us,
                          std::string& out) {
  if (n == 0) return;
  if (!joins(d, n, utc_us)) close_line(out);
  for (std::size_t i = 0; i < n; ++i) {
    if (open_ && count_ == kBytesPerLine) close_line(out);
    if (!open_) {
      open_ = true;
      dir_ = d;
      first_us_ = utc_us;
      count_ = 0;
    }
    line_[count_++] = data[i];
  }
  last_us_ = utc_us;
}

void LineFormatter::event(std::string_view text, int64_t utc_us, std::string& out) {
  close_line(out);
  char time[16];
  format_time_of_day(local(utc_us), time);
  out.append(time, 15);
  out += " EV ";
  out += escaped(text);
  out += '\n';
}

void LineFormatter::close_if_quiet(int64_t utc_us, std::string& out) {
  if (const std::optional<int64_t> at = quiet_at(); at && utc_us >= *at) close_line(out);
}

void LineFormatter::close_line(std::string& out) {
  if (!open_) return;
  char line[kMaxByteLine];
  out.append(line, format_byte_line(dir_, local(first_us_), line_, count_, line));
  open_ = false;
  count_ = 0;
}

std::optional<int64_t> LineFormatter::quiet_at() const {
  if (!open_) return std::nullopt;
  return last_us_ + 3 * char_us_ + kHoldUs;
}

std::size_t LineFormatter::open_line(char* out) const {
  if (!open_) return 0;
  return format_byte_line(dir_, local(first_us_), line_, std::min(count_, kBytesPerLine), out);
}

// ------------------------------------------------------------ the program's capture

namespace {

constexpr std::size_t kAreaSize = std::size_t{1} << 20;
constexpr std::size_t kWriteAt = std::size_t{64} * 1024;
// The file may take nothing for this long while text waits for it.
constexpr double kStallSeconds = 2.0;
// How long a signal handler lets the writer write what is staged.
constexpr int kSignalWaitMs = 50;

// Staged text, readable by the writer without a lock when a signal handler
// asks for it: appended under the mutex, published by its length.
struct Area {
  char data[kAreaSize];
  std::atomic<std::size_t> length{0};
};
Area g_areas[2];
std::atomic<int> g_filling{0};  // the area appended to; the writer swaps them
std::atomic<int> g_fd{-1};
std::atomic<bool> g_on{false};         // records are taken
std::atomic<bool> g_stopped{false};    // the file did not take them: the capture stopped
std::atomic<bool> g_recording{false};  // the formatter is being changed
std::atomic<bool> g_ended{false};
std::atomic<bool> g_signalled{false};
// A signal handler's request to the writer: the signal, and whether the
// formatter's open line may be read.
std::atomic<int> g_signal{0};
std::atomic<bool> g_signal_whole{false};
std::atomic<int> g_wake{-1};  // the writer sleeps on it
std::atomic<int> g_done{-1};  // the writer's answer: the signal's text written, or its end
std::atomic<bool> g_writer_ended{false};
// Since when the writer waits for the file to take the text it holds
// (monotonic seconds), -1 while it holds none.
std::atomic<double> g_waiting_since{-1};

struct State {
  std::mutex m;
  LineFormatter lines;
  std::string scratch;
  std::string program;
  std::string path;
  double last_write = -1;     // monotonic seconds
  bool writer_idle = false;   // asleep with nothing due: the next record wakes it
  bool flush_wanted = false;  // everything now (a report's key may be long coming)
  bool closing = false;       // the writer ends once the rest is written
  // Why the capture stopped ("" while it runs), when, and its EV line.
  std::string stop_reason;
  std::string stopped_at;
  std::string stop_line;
  bool noted = false;
};
// Never destroyed: a writer held in a write by the file system outlives
// everything but the process.
State& g_state = *new State;
std::thread* g_writer = nullptr;

int64_t utc_now_us() { return host::use<host::SystemClock>().utc_microseconds(); }

int utc_offset_at(int64_t utc_us) { return host::use<host::SystemClock>().utc_offset_at(utc_us); }

std::string stall_reason() { return "error 24, the file took nothing for 2 s"; }

// With the mutex held: the capture stops. What waits is dropped; the writer
// gives the file the rest of the line it was taking and the EV line, if it
// can, and the end of the program prints the note.
void stop_locked(std::string reason) {
  if (!g_state.stop_reason.empty()) return;
  g_on.store(false, std::memory_order_seq_cst);
  g_stopped.store(true, std::memory_order_seq_cst);
  char time[16];
  format_time_of_day(g_state.lines.local(utc_now_us()), time);
  g_state.stopped_at.assign(time, 15);
  g_state.stop_line = g_state.stopped_at + " EV capture stopped: " + escaped(reason) + "\n";
  g_state.stop_reason = std::move(reason);
  g_areas[g_filling.load(std::memory_order_relaxed)].length.store(0, std::memory_order_release);
  host::wake(g_wake.load(std::memory_order_relaxed));
}

std::string error_reason(int err) {
  return "error " + std::to_string(device_error_number(err)) + ", " + host_error_text(err);
}

// With the mutex held: the text goes to the filling area, unless the file
// is so far behind that the capture stops.
void stage(std::string_view text) {
  if (text.empty() || !g_state.stop_reason.empty()) return;
  // A write held by the file system (a network file system ignores the
  // non-blocking flag) is seen here, since the writer cannot see it.
  const double since = g_waiting_since.load(std::memory_order_acquire);
  if (since >= 0 && monotonic_seconds() - since > kStallSeconds) {
    stop_locked(stall_reason());
    return;
  }
  Area& a = g_areas[g_filling.load(std::memory_order_relaxed)];
  const std::size_t used = a.length.load(std::memory_order_relaxed);
  if (used + text.size() > kAreaSize) {
    stop_locked("error 24, 1 MB waiting for the file");
    return;
  }
  std::memcpy(a.data + used, text.data(), text.size());
  a.length.store(used + text.size(), std::memory_order_release);
  if (used < kWriteAt && used + text.size() >= kWriteAt) {
    g_state.writer_idle = false;
    host::wake(g_wake.load(std::memory_order_relaxed));
  }
}

// With the mutex held: the text the formatter made goes to the stage, and a
// writer asleep with nothing due learns that something is.
void stage_scratch() {
  stage(g_state.scratch);
  g_state.scratch.clear();
  if (g_state.writer_idle && g_on.load(std::memory_order_relaxed)) {
    g_state.writer_idle = false;
    host::wake(g_wake.load(std::memory_order_relaxed));
  }
}

void ensure_header(int64_t now) {
  if (g_state.lines.has_header()) return;
  g_state.lines.header(g_state.program, "", now, utc_offset_at(now), 0, g_state.scratch);
}

// The mutex for the writer, unless a signal handler asks for its flush
// meanwhile: the handler may have stopped the program's thread holding it.
bool lock_for_writer(std::unique_lock<std::mutex>& lock) {
  while (!lock.try_lock()) {
    if (g_signal.load(std::memory_order_acquire) != 0) return false;
    // A record holds it for microseconds; the wake-up taken meanwhile only
    // says to look again, which the writer does once it has the lock.
    host::wait_for_wake(g_wake.load(std::memory_order_relaxed), -1, 1);
  }
  return true;
}

int ms_until(double at, double now) {
  return static_cast<int>(std::clamp(std::ceil((at - now) * 1000), 0.0, 3600000.0));
}

// The writer, for a signal handler: what it was writing, the filling area,
// the open line and the end, in what the handler waits for.
void write_for_signal(int fd, const char* data, std::size_t length, double until) noexcept {
  while (length > 0) {
    const ssize_t n = host::write_capture(fd, data, length);
    if (n > 0) {
      data += n;
      length -= static_cast<std::size_t>(n);
      continue;
    }
    const double now = monotonic_seconds();
    if (n == 0 || errno != EAGAIN || now >= until) return;
    host::wait_for_wake(-1, fd, ms_until(until, now));
  }
}

void flush_for_signal(int fd, const char* rest, std::size_t rest_length) noexcept {
  const double until = monotonic_seconds() + kSignalWaitMs / 1000.0;
  write_for_signal(fd, rest, rest_length, until);
  const Area& a = g_areas[g_filling.load(std::memory_order_acquire)];
  write_for_signal(fd, a.data, a.length.load(std::memory_order_acquire), until);
  char line[kMaxByteLine + 32];
  if (g_signal_whole.load(std::memory_order_acquire))
    write_for_signal(fd, line, g_state.lines.open_line(line), until);
  if (!g_ended.exchange(true)) {
    char* p = line + format_time_of_day(g_state.lines.local(utc_now_us()), line);
    constexpr char kEnd[] = " EV end: signal ";
    std::memcpy(p, kEnd, sizeof kEnd - 1);
    p += sizeof kEnd - 1;
    char digits[12];
    int n = 0;
    auto v = static_cast<unsigned>(g_signal.load(std::memory_order_acquire));
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0 && n < 10);
    while (n > 0) *p++ = digits[--n];
    *p++ = '\n';
    write_for_signal(fd, line, static_cast<std::size_t>(p - line), until);
  }
}

enum class Written { kAll, kStopped, kSignal };

// Writes one area while records go on into the other. A pipe that takes
// nothing is waited for up to the stall limit; anything else that fails
// stops the capture. `tail` gets the rest of a line the file took part of.
Written write_area(int fd, int at, std::string& tail) {
  const char* data = g_areas[at].data;
  const std::size_t length = g_areas[at].length.load(std::memory_order_acquire);
  std::size_t sent = 0;
  Written result = Written::kAll;
  g_waiting_since.store(monotonic_seconds(), std::memory_order_release);
  while (sent < length) {
    if (g_signal.load(std::memory_order_acquire) != 0) {
      flush_for_signal(fd, data + sent, length - sent);
      result = Written::kSignal;
      break;
    }
    if (g_stopped.load(std::memory_order_acquire)) {  // by the stage's rules
      result = Written::kStopped;
      break;
    }
    const ssize_t n = host::write_capture(fd, data + sent, length - sent);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      g_waiting_since.store(monotonic_seconds(), std::memory_order_release);
      continue;
    }
    const int err = errno;
    const double now = monotonic_seconds();
    const double waited = now - g_waiting_since.load(std::memory_order_relaxed);
    if (err == EAGAIN && waited < kStallSeconds) {
      host::wait_for_wake(g_wake.load(std::memory_order_relaxed), fd,
                          ms_until(now + kStallSeconds - waited, now) + 1);
      continue;
    }
    std::unique_lock lock(g_state.m, std::defer_lock);
    if (!lock_for_writer(lock)) continue;  // the signal's flush, above
    stop_locked(err == EAGAIN ? stall_reason() : error_reason(err));
    result = Written::kStopped;
    break;
  }
  if (result == Written::kStopped && sent > 0 && sent < length && data[sent - 1] != '\n') {
    const void* eol = std::memchr(data + sent, '\n', length - sent);
    const std::size_t end = eol != nullptr
                                ? static_cast<std::size_t>(static_cast<const char*>(eol) - data) + 1
                                : length;
    tail.assign(data + sent, end - sent);
  }
  if (result != Written::kSignal) g_waiting_since.store(-1, std::memory_order_release);
  g_areas[at].length.store(0, std::memory_order_release);
  return result;
}

// After a stop: the rest of the line the file was taking and the EV line,
// whenever it has room again while the program runs.
void write_stop_line(int fd, std::string text) {
  {
    std::lock_guard lock(g_state.m);
    text += g_state.stop_line;
  }
  std::size_t sent = 0;
  while (sent < text.size() && g_signal.load(std::memory_order_acquire) == 0) {
    g_waiting_since.store(monotonic_seconds(), std::memory_order_release);
    const ssize_t n = host::write_capture(fd, text.data() + sent, text.size() - sent);
    g_waiting_since.store(-1, std::memory_order_release);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      {
        std::lock_guard lock(g_state.m);
        if (g_state.closing) return;
      }
      host::wait_for_wake(g_wake.load(std::memory_order_relaxed), fd, -1);
      continue;
    }
    return;
  }
}

// The writer thread: ends a quiet line, writes at 64 KB or once a frame
// interval, and everything at a flush and at the end.
void writer_loop(int fd) {
  std::string tail;
  bool stopped = false;
  for (;;) {
    if (g_signal.load(std::memory_order_acquire) != 0) {
      flush_for_signal(fd, nullptr, 0);
      break;
    }
    int at = -1;
    int timeout_ms = -1;
    {
      std::unique_lock lock(g_state.m, std::defer_lock);
      if (!lock_for_writer(lock)) continue;
      const int64_t utc = utc_now_us();
      const double mono = monotonic_seconds();
      g_recording.store(true, std::memory_order_seq_cst);
      g_state.lines.close_if_quiet(utc, g_state.scratch);
      stage(g_state.scratch);
      g_state.scratch.clear();
      g_recording.store(false, std::memory_order_seq_cst);
      if (!g_state.stop_reason.empty()) {
        stopped = true;
        break;
      }
      const std::size_t pending =
          g_areas[g_filling.load(std::memory_order_relaxed)].length.load(std::memory_order_relaxed);
      const bool now = g_state.flush_wanted || g_state.closing;
      if (pending > 0 &&
          (now || pending >= kWriteAt || mono >= g_state.last_write + FramePacer::kInterval)) {
        at = g_filling.load(std::memory_order_relaxed);
        g_filling.store(1 - at, std::memory_order_release);
        g_state.flush_wanted = false;
        g_state.last_write = mono;
      } else if (g_state.closing) {
        break;
      } else {
        std::optional<double> due;
        if (pending > 0) due = g_state.last_write + FramePacer::kInterval;
        if (const std::optional<int64_t> quiet = g_state.lines.quiet_at()) {
          // A millisecond late, so that the line is found quiet then.
          const double when = mono + static_cast<double>(*quiet - utc) / 1e6 + 0.001;
          due = due ? std::min(*due, when) : when;
        }
        g_state.writer_idle = !due;
        if (due) timeout_ms = ms_until(*due, mono);
      }
    }
    if (at < 0) {
      host::wait_for_wake(g_wake.load(std::memory_order_relaxed), -1, timeout_ms);
      continue;
    }
    const Written w = write_area(fd, at, tail);
    if (w == Written::kSignal) break;
    if (w == Written::kAll && host::capture_removed(fd)) {
      // Its name gone (the directory removed): what it takes is lost.
      std::unique_lock lock(g_state.m, std::defer_lock);
      if (lock_for_writer(lock)) stop_locked("the file was removed");
    }
    if (g_stopped.load(std::memory_order_acquire)) {
      stopped = true;
      break;
    }
  }
  if (stopped) write_stop_line(fd, std::move(tail));
  g_fd.store(-1, std::memory_order_seq_cst);
  host::close_capture_file(fd);
  g_writer_ended.store(true, std::memory_order_seq_cst);
  host::wake(g_done.load(std::memory_order_relaxed));
}

// The end of the program waits for the writer while the file takes the
// text; one held in a write by the file system is left behind.
void finish_writer() {
  if (g_writer == nullptr) return;
  for (;;) {
    // The wake-up may have gone to a signal handler's wait: the flag counts.
    host::woken_within(g_done.load(std::memory_order_relaxed), 100);
    if (g_writer_ended.load(std::memory_order_seq_cst)) {
      g_writer->join();
      break;
    }
    const double since = g_waiting_since.load(std::memory_order_acquire);
    if (since >= 0 && monotonic_seconds() - since > kStallSeconds + 0.2) {
      {
        std::lock_guard lock(g_state.m);
        stop_locked(stall_reason());
      }
      // Its descriptors stay open for it: the process ends soon.
      g_writer->detach();
      delete g_writer;
      g_writer = nullptr;
      g_fd.store(-1, std::memory_order_seq_cst);
      return;
    }
  }
  delete g_writer;
  g_writer = nullptr;
  host::close_wake(g_wake.exchange(-1));
  host::close_wake(g_done.exchange(-1));
}

}  // namespace

void open_from_environment(const char* variable, std::string_view program) {
  const char* path = std::getenv(variable);
  if (path == nullptr || *path == '\0' || g_writer != nullptr) return;
  int fd = -1;
  try {
    fd = host::open_capture_file(path);
  } catch (RunError& e) {
    e.about(std::string(variable) + "=" + path);
    throw;
  }
  const int wake = host::make_wake();
  const int done = host::make_wake();
  if (wake < 0 || done < 0) {
    host::close_wake(wake);
    host::close_wake(done);
    host::close_capture_file(fd);
    throw RunError(7);
  }
  {
    std::lock_guard lock(g_state.m);
    g_state.program = program;
    g_state.path = path;
    g_state.lines = LineFormatter{};
    g_state.scratch.clear();
    g_state.last_write = -1;
    g_state.writer_idle = false;
    g_state.flush_wanted = false;
    g_state.closing = false;
    g_state.stop_reason.clear();
    g_state.stopped_at.clear();
    g_state.stop_line.clear();
    g_state.noted = false;
    for (Area& a : g_areas) a.length.store(0, std::memory_order_relaxed);
  }
  g_ended.store(false);
  g_stopped.store(false);
  g_writer_ended.store(false);
  g_signalled.store(false);
  g_signal.store(0);
  g_waiting_since.store(-1);
  g_wake.store(wake);
  g_done.store(done);
  g_fd.store(fd, std::memory_order_release);
  g_on.store(true, std::memory_order_release);
  host::terminal::set_signal_flush(&flush_from_signal);
  g_writer = new std::thread(host::start_background_thread([fd] { writer_loop(fd); }));
}

bool active() { return g_on.load(std::memory_order_acquire); }

void port_opened(std::string_view device_string, unsigned speed) {
  if (!active()) return;
  std::lock_guard lock(g_state.m);
  const int64_t now = utc_now_us();
  const int offset = utc_offset_at(now);
  g_state.lines.header(g_state.program, device_string, now, offset,
                       speed > 0 ? 10000000 / static_cast<int64_t>(speed) : 0, g_state.scratch);
  stage_scratch();
}

void record(Direction d, const uint8_t* data, std::size_t n) {
  if (n == 0 || !g_on.load(std::memory_order_acquire)) return;
  std::lock_guard lock(g_state.m);
  const int64_t now = utc_now_us();  // under the lock: the file's times never go back
  g_recording.store(true, std::memory_order_seq_cst);
  if (g_on.load(std::memory_order_seq_cst)) {
    ensure_header(now);
    g_state.lines.bytes(d, data, n, now, g_state.scratch);
    stage_scratch();
  }
  g_recording.store(false, std::memory_order_seq_cst);
}

void event(std::string_view text) {
  if (!active()) return;
  std::lock_guard lock(g_state.m);
  const int64_t now = utc_now_us();
  g_recording.store(true, std::memory_order_seq_cst);
  if (g_on.load(std::memory_order_seq_cst)) {
    ensure_header(now);
    g_state.lines.event(text, now, g_state.scratch);
    stage_scratch();
  }
  g_recording.store(false, std::memory_order_seq_cst);
}

void end(std::string_view reason) {
  if (!active() || g_ended.exchange(true)) return;
  event(reason.empty() ? std::string("end") : "end: " + std::string(reason));
}

void flush() {
  if (!active()) return;
  std::lock_guard lock(g_state.m);
  g_recording.store(true, std::memory_order_seq_cst);
  g_state.lines.close_line(g_state.scratch);
  stage_scratch();
  g_recording.store(false, std::memory_order_seq_cst);
  g_state.flush_wanted = true;
  host::wake(g_wake.load(std::memory_order_relaxed));
}

void close() {
  if (active()) {
    end("");
    flush();
  }
  if (g_writer != nullptr) {
    {
      std::lock_guard lock(g_state.m);
      g_state.closing = true;
    }
    host::wake(g_wake.load(std::memory_order_relaxed));
    finish_writer();
  }
  g_on.store(false, std::memory_order_release);
  std::lock_guard lock(g_state.m);
  if (!g_state.stop_reason.empty() && !g_state.noted) {
    g_state.noted = true;
    std::fprintf(stderr, "%s: capture file %s stopped at %s: %s\n", g_state.program.c_str(),
                 g_state.path.c_str(), g_state.stopped_at.c_str(), g_state.stop_reason.c_str());
    std::fflush(stderr);
  }
}

void flush_from_signal(int sig) noexcept {
  if (g_signalled.exchange(true)) return;
  if (g_fd.load(std::memory_order_acquire) < 0 || !g_on.load(std::memory_order_acquire)) return;
  const int saved = errno;
  g_on.store(false, std::memory_order_seq_cst);
  // A record under way in another thread ends in a moment; one this signal
  // interrupted never will, and its line is left out.
  for (int i = 0; i < 50 && g_recording.load(std::memory_order_seq_cst); ++i) {
    host::pause_briefly();
  }
  g_signal_whole.store(!g_recording.load(std::memory_order_seq_cst), std::memory_order_release);
  g_signal.store(sig, std::memory_order_seq_cst);
  // The writer writes; the handler waits for it a bounded time, whatever
  // the file does.
  host::wake(g_wake.load(std::memory_order_relaxed));
  host::woken_within(g_done.load(std::memory_order_relaxed), kSignalWaitMs + 10);
  errno = saved;
}

}  // namespace console::capture
