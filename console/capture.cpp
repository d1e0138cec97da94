#include "console/capture.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "console/clock.h"
#include "console/errors.h"
#include "console/events.h"
#include "console/frame_pacer.h"
#include "console/host/capture_file.h"
#include "console/host/seam.h"
#include "console/host/system_clock.h"
#include "console/host/terminal.h"

namespace console::capture {
namespace {

constexpr char kDigits[] = "0123456789ABCDEF";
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
    p[3 * i] = kDigits[bytes[i] >> 4];
    p[3 * i + 1] = kDigits[bytes[i] & 0x0F];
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
      out.push_back(kDigits[b >> 4]);
      out.push_back(kDigits[b & 0x0F]);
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

// Staged text, readable by a signal handler without a lock: appended under
// the mutex, published by its length.
struct Area {
  char data[kAreaSize];
  std::atomic<std::size_t> length{0};
};
Area g_areas[2];
std::atomic<int> g_filling{0};          // the area appended to
std::atomic<int> g_writing{-1};         // the area being written, -1 none
std::atomic<std::size_t> g_written{0};  // of it, what has gone
std::atomic<int> g_fd{-1};
std::atomic<bool> g_on{false};
std::atomic<bool> g_recording{false};  // the formatter is being changed
std::atomic<bool> g_ended{false};
std::atomic<bool> g_signalled{false};

struct State {
  std::mutex m;
  LineFormatter lines;
  std::string scratch;
  std::string spill;  // what did not fit the filling area, in order after it
  std::string program;
  std::string path;
  double last_write = -1;  // monotonic seconds
  // A write that failed: its errno and when.
  int failed_errno = 0;
  std::string failed_at;
  bool noted = false;
};
State g_state;

int64_t utc_now_us() { return host::use<host::SystemClock>().utc_microseconds(); }

int utc_offset_at(int64_t utc_us) { return host::use<host::SystemClock>().utc_offset_at(utc_us); }

// With the mutex held.
void stage(std::string_view text) {
  if (text.empty()) return;
  Area& a = g_areas[g_filling.load(std::memory_order_relaxed)];
  const std::size_t used = a.length.load(std::memory_order_relaxed);
  if (!g_state.spill.empty() || used + text.size() > kAreaSize) {
    g_state.spill.append(text);
    return;
  }
  std::memcpy(a.data + used, text.data(), text.size());
  a.length.store(used + text.size(), std::memory_order_release);
}

// With the mutex held: the text the formatter made goes to the stage.
void stage_scratch() {
  stage(g_state.scratch);
  g_state.scratch.clear();
}

void ensure_header(int64_t now) {
  if (g_state.lines.has_header()) return;
  g_state.lines.header(g_state.program, "", now, utc_offset_at(now), 0, g_state.scratch);
}

std::size_t pending_locked() {
  return g_areas[g_filling.load(std::memory_order_relaxed)].length.load(std::memory_order_relaxed) +
         g_state.spill.size();
}

// The capture stops at a failed write: one EV line is tried, and the note is
// kept for the end of the program.
void fail(int err) {
  g_on.store(false, std::memory_order_release);
  const int64_t now = utc_now_us();
  char time[16];
  std::string line;
  {
    std::lock_guard lock(g_state.m);
    format_time_of_day(g_state.lines.local(now), time);
    g_state.failed_errno = err;
    g_state.failed_at.assign(time, 15);
    line = g_state.failed_at + " EV capture stopped: error " +
           std::to_string(device_error_number(err)) + ", " + escaped(host_error_text(err)) + "\n";
  }
  const int fd = g_fd.exchange(-1);
  if (fd >= 0) {
    host::write_all(fd, line.data(), line.size());
    host::close_capture_file(fd);
  }
}

// The program's thread: writes the filling area (then what spilled over)
// while records go on into the other one.
void write_out(double now) {
  const int fd = g_fd.load(std::memory_order_acquire);
  if (fd < 0) return;
  int at = 0;
  std::size_t length = 0;
  std::string spill;
  {
    std::lock_guard lock(g_state.m);
    at = g_filling.load(std::memory_order_relaxed);
    length = g_areas[at].length.load(std::memory_order_relaxed);
    if (length == 0 && g_state.spill.empty()) return;
    g_written.store(0, std::memory_order_relaxed);
    g_writing.store(at, std::memory_order_release);
    g_filling.store(1 - at, std::memory_order_release);
    spill.swap(g_state.spill);
  }
  bool ok = host::write_all(fd, g_areas[at].data, length, &g_written);
  int err = errno;
  g_areas[at].length.store(0, std::memory_order_release);
  g_writing.store(-1, std::memory_order_release);
  if (ok && !spill.empty()) {
    ok = host::write_all(fd, spill.data(), spill.size());
    err = errno;
  }
  g_state.last_write = now;
  if (!ok) fail(err);
}

}  // namespace

void open_from_environment(const char* variable, std::string_view program) {
  const char* path = std::getenv(variable);
  if (path == nullptr || *path == '\0' || g_fd.load() >= 0) return;
  int fd = -1;
  try {
    fd = host::open_capture_file(path);
  } catch (RunError& e) {
    e.about(std::string(variable) + "=" + path);
    throw;
  }
  {
    std::lock_guard lock(g_state.m);
    g_state.program = program;
    g_state.path = path;
    g_state.lines = LineFormatter{};
    g_state.scratch.clear();
    g_state.spill.clear();
    g_state.last_write = -1;
    g_state.failed_errno = 0;
    g_state.failed_at.clear();
    g_state.noted = false;
    for (Area& a : g_areas) a.length.store(0, std::memory_order_relaxed);
  }
  g_ended.store(false);
  host::terminal::set_signal_flush(&flush_from_signal);
  g_fd.store(fd, std::memory_order_release);
  g_on.store(true, std::memory_order_release);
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

void tick() {
  if (!active()) return;
  const int64_t now = utc_now_us();
  const double mono = monotonic_seconds();
  std::size_t pending = 0;
  {
    std::lock_guard lock(g_state.m);
    g_recording.store(true, std::memory_order_seq_cst);
    g_state.lines.close_if_quiet(now, g_state.scratch);
    stage_scratch();
    g_recording.store(false, std::memory_order_seq_cst);
    pending = pending_locked();
  }
  if (pending >= kWriteAt || (pending > 0 && mono >= g_state.last_write + FramePacer::kInterval))
    write_out(mono);
}

std::optional<double> sooner(std::optional<double> deadline) {
  if (!active()) return deadline;
  std::optional<double> at;
  {
    std::lock_guard lock(g_state.m);
    if (pending_locked() > 0) at = g_state.last_write + FramePacer::kInterval;
    if (const std::optional<int64_t> quiet = g_state.lines.quiet_at()) {
      // A millisecond late, so that the tick after the wait finds it due.
      const double in = static_cast<double>(*quiet - utc_now_us()) / 1e6 + 0.001;
      const double when = monotonic_seconds() + std::max(in, 0.0);
      at = at ? std::min(*at, when) : when;
    }
  }
  if (!at) return deadline;
  return deadline ? std::min(*deadline, *at) : *at;
}

void wait_for_event(const WaitFor& what, std::optional<double> deadline) {
  console::wait_for_event(what, sooner(deadline));
  tick();
}

void flush() {
  if (!active()) return;
  {
    std::lock_guard lock(g_state.m);
    g_recording.store(true, std::memory_order_seq_cst);
    g_state.lines.close_line(g_state.scratch);
    stage_scratch();
    g_recording.store(false, std::memory_order_seq_cst);
  }
  write_out(monotonic_seconds());
}

void close() {
  if (active()) {
    end("");
    flush();
    g_on.store(false, std::memory_order_release);
    const int fd = g_fd.exchange(-1);
    if (fd >= 0) host::close_capture_file(fd);
  }
  std::lock_guard lock(g_state.m);
  if (g_state.failed_errno != 0 && !g_state.noted) {
    g_state.noted = true;
    std::fprintf(stderr, "%s: capture file %s stopped at %s: error %d, %s\n",
                 g_state.program.c_str(), g_state.path.c_str(), g_state.failed_at.c_str(),
                 device_error_number(g_state.failed_errno),
                 host_error_text(g_state.failed_errno).c_str());
    std::fflush(stderr);
  }
}

void flush_from_signal(int sig) noexcept {
  if (g_signalled.exchange(true)) return;
  const int fd = g_fd.load(std::memory_order_acquire);
  if (fd < 0 || !g_on.load(std::memory_order_acquire)) return;
  const int saved = errno;
  g_on.store(false, std::memory_order_seq_cst);
  // A record under way in another thread ends in a moment; one this signal
  // interrupted never will, and its line is left out.
  for (int i = 0; i < 50 && g_recording.load(std::memory_order_seq_cst); ++i) {
    host::pause_briefly();
  }
  const bool formatter_whole = !g_recording.load(std::memory_order_seq_cst);
  if (const int w = g_writing.load(std::memory_order_acquire); w >= 0) {
    const std::size_t length = g_areas[w].length.load(std::memory_order_acquire);
    const std::size_t sent = std::min(g_written.load(std::memory_order_acquire), length);
    host::write_all(fd, g_areas[w].data + sent, length - sent);
  }
  const Area& a = g_areas[g_filling.load(std::memory_order_acquire)];
  host::write_all(fd, a.data, a.length.load(std::memory_order_acquire));
  char line[kMaxByteLine + 32];
  if (formatter_whole) host::write_all(fd, line, g_state.lines.open_line(line));
  if (!g_ended.exchange(true)) {
    char* p = line + format_time_of_day(g_state.lines.local(utc_now_us()), line);
    constexpr char kEnd[] = " EV end: signal ";
    std::memcpy(p, kEnd, sizeof kEnd - 1);
    p += sizeof kEnd - 1;
    char digits[12];
    int n = 0;
    unsigned v = static_cast<unsigned>(sig);
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0 && n < 10);
    while (n > 0) *p++ = digits[--n];
    *p++ = '\n';
    host::write_all(fd, line, static_cast<std::size_t>(p - line));
  }
  errno = saved;
}

}  // namespace console::capture
