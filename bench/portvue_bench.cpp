// portvue on a pty line, read back through the e2e terminal, beside the
// Debian monitors tio, picocom and jpnevulator (and xxd, for the reference
// rate) on the same streams in the same run, when they are installed:
//
// - CPU and wake-ups per received byte on a paced 9600 8N2 line (9600/11
//   bytes/s) and a paced 19200 8N1 line (1920 bytes/s), one byte per write
//   on the far end, as a UART delivers them; terminal bytes per received
//   byte on both lines;
// - the time from a byte's arrival on a quiet line to its cells on the
//   terminal;
// - the highest paced rate at which a 1 MB stream is shown without overflow
//   (receive buffer of 512 bytes, the default) with the grid right, and CPU
//   per byte at a fixed reference rate (57 600 bytes/s);
// - the slowest terminal at which a 19200-baud stream loses nothing for 60 s:
//   the terminal takes N bytes, then sleeps 100 ms; and a terminal that stops
//   reading for 10 s while the stream runs: bytes lost or not, CPU while it
//   is stalled, peak memory after;
// - CPU and wake-ups while idle.
//
// Prints figures and a table of them at the end; nothing asserts a time.
// Run `build/portvue_bench` (`--quick` for shorter streams and phases;
// `--portvue=PATH` to measure another build of the program, an older one
// say, on the same streams).
#include <dirent.h>
#include <poll.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/figures.h"
#include "e2e/harness.h"

namespace {

using bench::fmt;
using bench::installed;
using bench::now_s;
using bench::Row;
using bench::vm_hwm_kb;

constexpr double k9600 = 9600.0 / 11;  // 8N2: 11 bits a byte
constexpr double k19200 = 1920;        // 8N1: 10 bits a byte

// CPU seconds and voluntary context switches of every thread of a process.
struct Usage {
  double cpu_s = 0;
  long voluntary = 0;
};
Usage usage_of(pid_t pid) {
  Usage u;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return u;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream sched(dir + "/" + e->d_name + "/schedstat");
    double ns = 0;
    if (sched >> ns) u.cpu_s += ns / 1e9;
    std::ifstream status(dir + "/" + e->d_name + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
        u.voluntary += std::stol(line.substr(line.find(':') + 1));
  }
  closedir(d);
  return u;
}

void add_ns(timespec& t, long ns) {
  t.tv_nsec += ns;
  while (t.tv_nsec >= 1000000000) {
    t.tv_nsec -= 1000000000;
    ++t.tv_sec;
  }
}

// Sends `data` on the far end of the line at `rate` bytes per second, from a
// thread of its own.
// - one byte per write (`single`): byte i goes out at start + i / rate,
//   waited for with clock_nanosleep(TIMER_ABSTIME), as a UART delivers them;
//   a byte that is late goes out at once, so the rate holds on average;
// - otherwise in steps of a millisecond, or shorter ones (down to 20 us) so
//   that no step carries more than 64 bytes: a step of more than the receive
//   buffer would overflow it by itself, whatever the program does.
class PacedSender {
 public:
  PacedSender(e2e::PortPair& port, const std::string& data, double rate, bool single = false)
      : port_(port), data_(data), rate_(rate), single_(single), thread_([this] { run(); }) {}
  ~PacedSender() {
    stop_ = true;
    thread_.join();
  }
  bool done() const { return done_; }
  double finished_at() const { return finished_at_; }
  size_t sent() const { return sent_; }
  void stop() { stop_ = true; }

 private:
  void run() {
    // Steps of 20 us must not be stretched by the default 50 us timer slack.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    if (single_)
      run_single();
    else
      run_steps();
    finished_at_ = now_s();
    done_ = true;
  }
  void run_single() {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const double period_ns = 1e9 / rate_;
    for (size_t i = 0; i < data_.size() && !stop_; ++i) {
      timespec due = start;
      add_ns(due, static_cast<long>(static_cast<double>(i) * period_ns));
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
      }
      if (!send(std::string_view(data_).substr(i, 1))) break;
      sent_ = i + 1;
    }
  }
  void run_steps() {
    const long step_ns = std::clamp(static_cast<long>(64 / rate_ * 1e9), 20000L, 1000000L);
    const double start = now_s();
    size_t sent = 0;
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (sent < data_.size() && !stop_) {
      const auto due = std::min(data_.size(), static_cast<size_t>((now_s() - start) * rate_) + 1);
      if (due > sent) {
        if (!send(std::string_view(data_).substr(sent, due - sent))) break;
        sent = due;
        sent_ = sent;
      }
      add_ns(next, step_ns);
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
  }
  // Waits for room while the program does not read the line, until stop().
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      if (stop_) return false;
      const ssize_t n = ::write(port_.master(), bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && errno == EAGAIN) {
        pollfd p{port_.master(), POLLOUT, 0};
        ::poll(&p, 1, 10);
      } else if (!(n < 0 && errno == EINTR)) {
        return false;  // the line is gone
      }
    }
    return true;
  }
  e2e::PortPair& port_;
  const std::string& data_;
  double rate_;
  bool single_;
  std::atomic<bool> stop_{false}, done_{false};
  std::atomic<double> finished_at_{0};
  std::atomic<size_t> sent_{0};
  std::thread thread_;
};

std::string hex_cells(std::string_view bytes) {
  std::string out;
  char buf[4];
  for (unsigned char b : bytes) {
    std::snprintf(buf, sizeof buf, "%02X ", b);
    out += buf;
  }
  return out;
}

std::string sign_of(uint8_t code) {
  if (code < 15 || code == 255) return ".";
  if (code >= 28 && code <= 31) return " ";
  return e2e::cp850(std::string(1, static_cast<char>(code)));
}

std::string cells(e2e::Terminal& t, int row, int column, int count) {
  return t.cells_text(row, column, count);
}

// The last two grid rows after `bytes` have all been shown from row 4,
// column 3: row 22 and the partial row 23, digits and signs.
bool grid_ends_with(e2e::Terminal& t, const std::string& bytes) {
  const size_t last_row = bytes.size() / 18 * 18;
  if (cells(t, 23, 3, static_cast<int>(3 * (bytes.size() - last_row))) !=
      hex_cells(std::string_view(bytes).substr(last_row)))
    return false;
  const std::string_view row22 = std::string_view(bytes).substr(last_row - 18, 18);
  std::string signs;
  for (unsigned char b : row22) signs += sign_of(b);
  return cells(t, 22, 3, 54) == hex_cells(row22) && cells(t, 22, 58, 18) == signs;
}

// What the grid's last rows show beside what they should, and where in the
// stream the bytes shown on row 22 are (a grid that lags or lost bytes).
std::string describe(e2e::Terminal& t, const std::string& bytes) {
  const size_t last_row = bytes.size() / 18 * 18;
  const std::string tail = hex_cells(std::string_view(bytes).substr(last_row));
  const std::string row22 = cells(t, 22, 3, 54);
  std::string out;
  out += "    row 22 shows  [" + row22 + "]\n";
  out +=
      "    row 22 should [" + hex_cells(std::string_view(bytes).substr(last_row - 18, 18)) + "]\n";
  out += "    row 23 shows  [" + cells(t, 23, 3, static_cast<int>(tail.size())) + "]\n";
  out += "    row 23 should [" + tail + "]\n";
  const std::string all = hex_cells(bytes);
  const size_t found =
      row22.find_first_not_of(' ') == std::string::npos ? std::string::npos : all.rfind(row22);
  if (found != std::string::npos)
    out += "    row 22 holds bytes " + std::to_string(found / 3) + " to " +
           std::to_string(found / 3 + 17) + " of the " + std::to_string(bytes.size()) + "\n";
  else
    out += "    row 22 is not 18 consecutive bytes of the stream\n";
  return out;
}

// Counts the bells in the terminal output as it grows (a tone of the
// recovery, here: the sign that the receive buffer overflowed).
class BellCount {
 public:
  explicit BellCount(e2e::Terminal& t) : t_(t) {}
  size_t count() {
    const std::string& raw = t_.raw_output();
    for (; seen_ < raw.size(); ++seen_)
      if (raw[seen_] == '\x07') ++bells_;
    return bells_;
  }

 private:
  e2e::Terminal& t_;
  size_t seen_ = 0, bells_ = 0;
};

// One monitor program on the line COM2.
struct Subject {
  std::string name;
  std::function<e2e::Options(const std::string& port, const std::string& dir)> options;
  bool portvue = false;
};

struct Session {
  e2e::PortPair com1, com2;
  e2e::TempDir dir;
  std::unique_ptr<e2e::Terminal> term;

  Session(const Subject& s, const std::string& primary) {
    dir.write("PORTVUE.CFG", primary);
    dir.write("SECOURS1.CFG", "COM1:9600,N,8,1\r\n");
    e2e::Options o = s.options(com2.path(), dir.path());
    o.env["COM1"] = com1.path();
    o.env["COM2"] = com2.path();
    term = std::make_unique<e2e::Terminal>(o);
  }
  // Until the program has been quiet on the terminal for `quiet_s`.
  void settle(double quiet_s = 0.5, double timeout_s = 30) {
    size_t size = term->raw_output().size();
    double since = now_s();
    const double end = now_s() + timeout_s;
    while (now_s() < end) {
      term->pump(20);
      if (term->raw_output().size() != size) {
        size = term->raw_output().size();
        since = now_s();
      } else if (now_s() - since >= quiet_s) {
        return;
      }
    }
  }
};

std::string random_stream(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(random() & 0xFF);
  return s;
}

struct StreamResult {
  bool overflow = false;
  bool grid_right = false;
  std::optional<int> ended;    // the program ended during the stream: its status
  std::string screen;          // a wrong grid: what it shows
  bool still_drawing = false;  // the terminal still got output when the wait ended
  size_t sent = 0;             // bytes the line took; fewer than the stream: not read
  size_t size = 0;
  double send_s = 0;  // time the far end took to send them all
  double wall_s = 0, cpu_s = 0, lag_s = 0;
  size_t terminal_bytes = 0;
};

std::string verdict(const StreamResult& r) {
  if (r.ended) return "program ENDED (status " + std::to_string(*r.ended) + ")";
  if (r.overflow) return "overflow (recovery)";
  if (r.sent < r.size)
    return "the program STOPPED READING the line: " + std::to_string(r.sent) + " of " +
           std::to_string(r.size) + " bytes went out";
  if (r.grid_right) return "shown, grid right";
  return r.still_drawing ? "grid WRONG, still drawing 10 s after the stream" : "grid WRONG";
}

// Streams `data` at `rate` into a fresh session; for portvue, stops at the
// first sign of overflow and checks the grid at the end.
StreamResult stream(const Subject& s, const std::string& primary, const std::string& data,
                    double rate) {
  Session ss(s, primary);
  ss.settle(0.3, 5);
  StreamResult r;
  BellCount bells(*ss.term);
  const size_t raw0 = ss.term->raw_output().size();
  const Usage u0 = usage_of(ss.term->pid());
  const double t0 = now_s();
  Usage u1;
  {
    PacedSender sender(ss.com2, data, rate);
    // A grid that is not right once the terminal has been quiet for 2 s
    // after the stream will not become right.
    size_t size = 0;
    double changed = now_s();
    const auto gone = [&] {
      if (ss.term->raw_output().size() != size) {
        size = ss.term->raw_output().size();
        changed = now_s();
      }
      if (sender.done() && now_s() - changed > 2) return true;
      return !ss.term->running();
    };
    if (s.portvue) {
      ss.term->wait_for(
          [&] {
            if (bells.count() > 0 || gone()) return true;
            return sender.done() && grid_ends_with(*ss.term, data);
          },
          double(data.size()) / rate + 10);
      u1 = usage_of(ss.term->pid());
      r.still_drawing = now_s() - changed < 2;
      r.overflow = bells.count() > 0;
      if (r.overflow) sender.stop();
      r.grid_right = !r.overflow && grid_ends_with(*ss.term, data);
      if (!r.overflow && !r.grid_right) r.screen = describe(*ss.term, data);
    } else {
      ss.term->wait_for([&] { return sender.done() || !ss.term->running(); },
                        double(data.size()) / rate + 10);
      ss.settle(0.3);
      u1 = usage_of(ss.term->pid());
    }
    if (!ss.term->running()) {
      sender.stop();
      r.ended = ss.term->wait_exit(1);
      if (!r.ended) r.ended = -1;
    }
    r.wall_s = now_s() - t0;
    r.lag_s = now_s() - sender.finished_at() - (s.portvue ? 0 : 0.3);
    r.sent = sender.sent();
    r.size = data.size();
    r.send_s = sender.finished_at() - t0;
  }
  r.cpu_s = u1.cpu_s - u0.cpu_s;
  r.terminal_bytes = ss.term->raw_output().size() - raw0;
  return r;
}

struct QuietResult {
  double cpu_percent = 0;
  long wakeups = 0;
  size_t bytes = 0;
  double wakeups_per_byte = 0;
  double terminal_bytes_per_byte = 0;
};

// Printable text, as the guest's paced line carries: each sign one byte.
std::string text_stream(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + i % 26);
  return s;
}

// CPU and voluntary context switches over `seconds`, while a random stream
// (or text) is paced in at `rate`, one byte per write (none at rate 0).
QuietResult quiet(const Subject& s, const std::string& primary, double seconds, double rate,
                  bool text = false) {
  Session ss(s, primary);
  ss.settle(0.3, 5);
  const auto n = static_cast<size_t>(rate * seconds);
  const std::string data = text ? text_stream(n) : random_stream(n, 7);
  const Usage u0 = usage_of(ss.term->pid());
  const size_t raw0 = ss.term->raw_output().size();
  const double t0 = now_s();
  size_t sent = 0;
  {
    std::unique_ptr<PacedSender> sender;
    if (!data.empty()) sender = std::make_unique<PacedSender>(ss.com2, data, rate, true);
    ss.term->wait_for([] { return false; }, seconds);
    if (sender) sent = sender->sent();
  }
  const Usage u1 = usage_of(ss.term->pid());
  const double wall = now_s() - t0;
  QuietResult q;
  q.cpu_percent = 100.0 * (u1.cpu_s - u0.cpu_s) / wall;
  q.wakeups = u1.voluntary - u0.voluntary;
  q.bytes = sent;
  q.wakeups_per_byte = sent ? double(q.wakeups) / double(sent) : 0;
  q.terminal_bytes_per_byte = sent ? double(ss.term->raw_output().size() - raw0) / double(sent) : 0;
  return q;
}

struct Latency {
  double median_ms = -1, max_ms = -1;
  int missed = 0;
};

// Single bytes on a quiet line: time from the send to the byte's cells on
// the terminal (portvue), or to the program's first output after it (the
// peers, which show bytes in forms of their own).
Latency latency(const Subject& s, int samples) {
  Session ss(s, "com2:9600,n,8,1\r\n");
  ss.settle(0.3, 5);
  std::vector<double> ms;
  Latency l;
  for (int i = 0; i < samples; ++i) {
    const uint8_t byte = static_cast<uint8_t>('A' + i % 26);
    const int row = 4 + i / 18, column = 3 + 3 * (i % 18);
    const size_t before = ss.term->raw_output().size();
    const double t0 = now_s();
    ss.com2.send(std::string(1, static_cast<char>(byte)));
    const bool seen = ss.term->wait_for(
        [&] {
          if (s.portvue)
            return cells(*ss.term, row, column, 2) ==
                   hex_cells(std::string(1, static_cast<char>(byte))).substr(0, 2);
          return ss.term->raw_output().size() > before;
        },
        1.0);
    if (seen)
      ms.push_back((now_s() - t0) * 1000);
    else
      ++l.missed;
    ss.settle(0.02, 1);
  }
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    l.median_ms = ms[ms.size() / 2];
    l.max_ms = ms.back();
  }
  return l;
}

// A 19200-baud stream (one byte per write) into portvue while its terminal
// takes `reading_rate` bytes per second, in takes every 100 ms (0: it does
// not read at all). After the stream the terminal reads at full speed until
// the grid shows the stream's end (or 30 s pass).
struct SlowResult {
  double reading_rate = 0;
  size_t sent = 0;
  size_t read_during = 0;  // terminal bytes taken while the stream ran
  bool overflow = false;   // a bell: the recovery's tones
  bool grid_right = false;
  double cpu_percent = 0;  // while the stream ran
  long wakeups = 0;
  long hwm_kb = -1;  // after the catch-up
  double catch_up_s = 0;
  size_t bells = 0;
  std::string screen;  // what was wrong
};

class SlowTerminal {
 public:
  SlowTerminal(const Subject& portvue, double reading_rate, double seconds, unsigned seed)
      : session_(portvue, "com2:19200,n,8,1\r\n"),
        data_(random_stream(static_cast<size_t>(k19200 * seconds), seed)) {
    r_.reading_rate = reading_rate;
  }
  // May run beside other SlowTerminals, each in a thread of its own.
  void run() {
    e2e::Terminal& t = *session_.term;
    session_.settle(0.3, 5);
    const Usage u0 = usage_of(t.pid());
    const double t0 = now_s();
    const size_t raw0 = t.raw_output().size();
    double allowance = 0;
    double wall = 0;
    {
      PacedSender sender(session_.com2, data_, k19200, true);
      timespec next{};
      clock_gettime(CLOCK_MONOTONIC, &next);
      while (!sender.done()) {
        if (r_.reading_rate > 0) {
          allowance += r_.reading_rate * 0.1;
          const auto take = static_cast<size_t>(allowance);
          if (take > 0) {
            const size_t before = t.raw_output().size();
            t.pump_at_most(take, 0);
            allowance -= static_cast<double>(t.raw_output().size() - before);
            // A terminal that found less waiting than it could take keeps no
            // credit for later.
            if (allowance >= 1) allowance = std::fmod(allowance, 1.0);
          }
        }
        add_ns(next, 100000000);
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
      }
      wall = now_s() - t0;
      r_.sent = sender.sent();
    }
    const Usage u1 = usage_of(t.pid());
    r_.cpu_percent = 100 * (u1.cpu_s - u0.cpu_s) / wall;
    r_.wakeups = u1.voluntary - u0.voluntary;
    r_.read_during = t.raw_output().size() - raw0;
    // The catch-up: until the grid shows the stream's end, or the terminal
    // has been quiet for a second (a wrong grid then stays wrong).
    const double c0 = now_s();
    size_t size = t.raw_output().size();
    double changed = now_s();
    t.wait_for(
        [&] {
          if (t.raw_output().size() != size) {
            size = t.raw_output().size();
            changed = now_s();
          }
          return grid_ends_with(t, data_) || now_s() - changed > 1;
        },
        60);
    r_.catch_up_s = now_s() - c0;
    session_.settle(0.2, 5);
    BellCount bells(t);
    r_.bells = bells.count();
    r_.overflow = r_.bells > 0;
    r_.grid_right = grid_ends_with(t, data_);
    if (!r_.grid_right || r_.overflow) r_.screen = describe(t, data_);
    r_.hwm_kb = vm_hwm_kb(t.pid());
  }
  const SlowResult& result() const { return r_; }

 private:
  Session session_;
  std::string data_;
  SlowResult r_;
};

std::vector<Row> table;

struct LineFigures {
  QuietResult at9600, at19200;
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress as it comes
  bool quick = false;
  std::string program = PORTVUE_BIN;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0)
      quick = true;
    else if (std::strncmp(argv[i], "--portvue=", 10) == 0)
      program = argv[i] + 10;
  }
  const size_t stream_size = quick ? (256u << 10) : (1u << 20);
  const size_t reference_size = quick ? (32u << 10) : (256u << 10);
  const double line_s = quick ? 1 : 8;  // each paced-line phase
  const double idle_s = quick ? 0.5 : 3;
  const double slow_s = quick ? 10 : 60;  // the slow-terminal stream
  const std::string data = random_stream(stream_size, 850);
  const std::string reference_data = data.substr(0, reference_size);
  const std::string primary = "com2:9600,n,8,1\r\n";  // receive buffer 512 (default)
  const std::string primary9600 = "com2:9600,n,8,2\r\n";
  const std::string primary19200 = "com2:19200,n,8,1\r\n";

  const Subject portvue{"portvue",
                        [program](const std::string&, const std::string& dir) {
                          e2e::Options o;
                          o.program = program;
                          o.cwd = dir;
                          return o;
                        },
                        true};
  // The serial monitors; xxd, a plain hex dump of the device, only at the
  // reference rate.
  std::vector<Subject> peers;
  std::optional<Subject> xxd;
  const auto shell = [](const std::string& command) {
    return [command](const std::string& port, const std::string& dir) {
      e2e::Options o;
      o.program = "/bin/sh";
      std::string c = command;
      for (size_t at; (at = c.find("PORT")) != std::string::npos;) c.replace(at, 4, port);
      o.args = {"-c", "exec " + c};
      o.cwd = dir;
      return o;
    };
  };
  if (installed("/usr/bin/tio")) peers.push_back({"tio -x", shell("tio -x -b 9600 PORT"), false});
  if (installed("/usr/bin/picocom"))
    peers.push_back(
        {"picocom (all hex)",
         shell("picocom -q -b 9600 --imap spchex,tabhex,crhex,lfhex,8bithex,nrmhex PORT"), false});
  if (installed("/usr/bin/jpnevulator"))
    peers.push_back({"jpnevulator --ascii", shell("jpnevulator --read --ascii --tty PORT"), false});
  if (installed("/usr/bin/xxd")) xxd = Subject{"xxd", shell("xxd -c 16 PORT"), false};

  std::printf(
      "portvue bench: %s%s\n%zu-byte random stream, PORTVUE.CFG \"com2:9600,n,8,1\" "
      "(receive buffer 512, the default); terminal: 80x25 pty read by libvterm\n",
      program.c_str(), quick ? " (--quick)" : "", stream_size);
  std::printf("peers:");
  for (const Subject& p : peers) std::printf(" %s;", p.name.c_str());
  if (peers.empty()) std::printf(" none installed (apt-get install -y tio picocom jpnevulator)");
  std::printf("\n\n");

  // ---- paced lines, one byte per write: portvue and every peer.
  const double started = now_s();
  const auto at = [&] { return now_s() - started; };
  std::printf("[%.0f s] paced lines, one byte per write on the far end, %.1f s each:\n", at(),
              line_s);
  std::printf("  %-22s %10s %12s %10s %10s %12s %10s\n", "program", "9600 CPU%", "wakeups/B",
              "term B/B", "19200 CPU%", "wakeups/B", "term B/B");
  std::vector<std::pair<std::string, LineFigures>> lines;
  const auto line_run = [&](const Subject& s) {
    LineFigures f;
    f.at9600 = quiet(s, primary9600, line_s, k9600);
    f.at19200 = quiet(s, primary19200, line_s, k19200);
    std::printf("  %-22s %10.3f %12.3f %10.2f %10.3f %12.3f %10.2f\n", s.name.c_str(),
                f.at9600.cpu_percent, f.at9600.wakeups_per_byte, f.at9600.terminal_bytes_per_byte,
                f.at19200.cpu_percent, f.at19200.wakeups_per_byte,
                f.at19200.terminal_bytes_per_byte);
    lines.emplace_back(s.name, f);
  };
  line_run(portvue);
  for (const Subject& p : peers) line_run(p);
  const LineFigures& pv = lines.front().second;
  // The best peer for each figure: the lowest.
  const auto best = [&](const std::function<double(const LineFigures&)>& of)
      -> std::optional<std::pair<std::string, double>> {
    std::optional<std::pair<std::string, double>> b;
    for (size_t i = 1; i < lines.size(); ++i) {
      const double v = of(lines[i].second);
      if (!b || v < b->second) b = std::make_pair(lines[i].first, v);
    }
    return b;
  };
  const auto peer_row = [&](const std::string& figure, double value, const char* format,
                            const std::function<double(const LineFigures&)>& of,
                            const std::string& goal) {
    const auto b = best(of);
    table.push_back({figure, fmt(format, value),
                     b ? fmt(format, b->second) + " " + b->first.substr(0, b->first.find(' ')) : "",
                     b && b->second > 0 ? fmt("%.2f", value / b->second) : "", goal});
  };
  peer_row(
      "CPU %, 9600 8N2 line", pv.at9600.cpu_percent, "%.3f",
      [](const LineFigures& f) { return f.at9600.cpu_percent; }, "<= 0.3 %, ratio <= 0.33");
  peer_row(
      "CPU %, 19200 8N1 line", pv.at19200.cpu_percent, "%.3f",
      [](const LineFigures& f) { return f.at19200.cpu_percent; }, "ratio <= 0.33");
  peer_row(
      "wake-ups per byte, 9600", pv.at9600.wakeups_per_byte, "%.3f",
      [](const LineFigures& f) { return f.at9600.wakeups_per_byte; }, "<= 0.1");
  peer_row(
      "wake-ups per byte, 19200", pv.at19200.wakeups_per_byte, "%.3f",
      [](const LineFigures& f) { return f.at19200.wakeups_per_byte; }, "<= 0.1");
  peer_row(
      "terminal bytes per byte, 9600", pv.at9600.terminal_bytes_per_byte, "%.2f",
      [](const LineFigures& f) { return f.at9600.terminal_bytes_per_byte; }, "<= 4.5");
  // A 115200-baud serial console takes 11 520 bytes a second: at most 6 per
  // byte of a 19200 line, or the grid falls behind it.
  peer_row(
      "terminal bytes per byte, 19200", pv.at19200.terminal_bytes_per_byte, "%.2f",
      [](const LineFigures& f) { return f.at19200.terminal_bytes_per_byte; },
      "<= 6 (115200 console)");
  // The cells alone take 3 bytes for the digits and their blank and the
  // sign's UTF-8 (1.71 bytes on average for random bytes, 1 for text): the
  // same line with printable text, as the guest's stream carries.
  const QuietResult text19200 = quiet(portvue, primary19200, line_s, k19200, true);
  std::printf("  %-22s %10s %12s %10s %10.3f %12.3f %10.2f\n", "portvue, text stream", "", "", "",
              text19200.cpu_percent, text19200.wakeups_per_byte, text19200.terminal_bytes_per_byte);
  table.push_back({"terminal bytes per byte, 19200 text",
                   fmt("%.2f", text19200.terminal_bytes_per_byte), "", "", "<= 4.5"});

  // ---- quiet-line latency.
  const int samples = quick ? 50 : 200;
  const Latency lat = latency(portvue, samples);
  std::printf(
      "\n[%.0f s] byte to its cells on the terminal, quiet line, %d samples: median %.3f ms, max "
      "%.3f ms%s\n",
      at(), samples, lat.median_ms, lat.max_ms,
      lat.missed ? (", " + std::to_string(lat.missed) + " not shown within 1 s").c_str() : "");
  std::printf("  peers, to their first terminal output after the byte:\n");
  std::optional<std::pair<std::string, double>> best_latency;
  for (const Subject& p : peers) {
    const int n = quick ? 20 : 50;
    const Latency l = latency(p, n);
    if (l.missed > 0) {
      std::printf("  %-22s %d of %d single bytes not shown within 1 s\n", p.name.c_str(), l.missed,
                  n);
      continue;
    }
    std::printf("  %-22s median %.3f ms, max %.3f ms\n", p.name.c_str(), l.median_ms, l.max_ms);
    if (!best_latency || l.median_ms < best_latency->second)
      best_latency = std::make_pair(p.name.substr(0, p.name.find(' ')), l.median_ms);
  }
  table.push_back({"quiet-line latency, median", fmt("%.3f ms", lat.median_ms),
                   best_latency ? fmt("%.3f ms ", best_latency->second) + best_latency->first : "",
                   best_latency ? fmt("%.2f", lat.median_ms / best_latency->second) : "",
                   "< 1 ms"});
  table.push_back({"quiet-line latency, max", fmt("%.3f ms", lat.max_ms), "", "", "<= 17 ms"});

  // ---- throughput. A burst first: how fast the grid is drawn when the
  // bytes are all there; the receive buffer is made big enough to hold it.
  std::printf("\n[%.0f s] throughput\n", at());
  const std::string burst = data.substr(0, 60000);
  const StreamResult b = stream(portvue, "com2:9600,n,8,1,rb65535\r\n", burst, 1e9);
  std::printf(
      "burst of %zu bytes (RB65535): %.0f bytes/s shown, %.2f us CPU/byte, "
      "%.1f terminal bytes/byte, %s\n",
      burst.size(), double(burst.size()) / b.wall_s, 1e6 * b.cpu_s / double(burst.size()),
      double(b.terminal_bytes) / double(burst.size()), verdict(b).c_str());

  // The paced search: from 8 MB/s (a burst of 60 000 bytes is over too soon
  // to bound the rate: its figure is mostly start-up and read-back) down in
  // steps of 20 % until the whole stream is shown without overflow, then one
  // step of 10 % up.
  double rate = 8e6;
  StreamResult found;
  double best_rate = 0;
  for (int i = 0; i < 30 && best_rate == 0 && rate > 100; ++i) {
    const StreamResult r = stream(portvue, primary, data, rate);
    std::printf("  paced %8.0f bytes/s: %s\n%s", rate, verdict(r).c_str(), r.screen.c_str());
    if (!r.ended && !r.overflow && r.grid_right) {
      found = r;
      best_rate = rate;
    } else {
      rate *= 0.8;
    }
  }
  if (best_rate > 0 && best_rate < 8e6) {
    const double up = best_rate * 1.1;
    const StreamResult r = stream(portvue, primary, data, up);
    std::printf("  paced %8.0f bytes/s: %s\n%s", up, verdict(r).c_str(), r.screen.c_str());
    if (!r.ended && !r.overflow && r.grid_right) {
      found = r;
      best_rate = up;
    }
  }
  if (best_rate > 0) {
    std::printf(
        "highest paced rate without overflow, %zu bytes: %s%.0f bytes/s (%.0f bit/s at 10 "
        "bits/byte); grid and character column right at the end\n",
        data.size(), best_rate >= 8e6 ? "at least (the highest tried) " : "", best_rate,
        best_rate * 10);
    std::printf(
        "  CPU %.2f us/byte, %.1f terminal bytes/byte, %.2f s wall for the stream (sent in "
        "%.2f s: %.2f MB/s on the line)\n",
        1e6 * found.cpu_s / double(data.size()), double(found.terminal_bytes) / double(data.size()),
        found.wall_s, found.send_s, double(data.size()) / found.send_s / 1e6);
  } else {
    std::printf("no paced rate tried showed the stream without overflow\n");
  }
  table.push_back({"highest paced rate, " + std::to_string(data.size() >> 10) + " KB shown",
                   (best_rate >= 8e6 ? ">= " : "") + fmt("%.2f MB/s", best_rate / 1e6), "", "",
                   ">= 1 MB/s"});

  // The reference rate, portvue and the peers on the same stream.
  constexpr double kReferenceRate = 57600;
  std::printf("\n[%.0f s] at the reference rate, %.0f bytes/s, %zu bytes:\n", at(), kReferenceRate,
              reference_data.size());
  std::printf("  %-22s %12s %14s %10s %12s\n", "program", "CPU us/byte", "term bytes/B", "lag s",
              "idle wakeups");
  std::optional<std::pair<std::string, double>> best_reference;
  double ref_cpu = 0;
  const auto reference_run = [&](const Subject& s, bool counts) {
    const StreamResult r = stream(s, primary, reference_data, kReferenceRate);
    const QuietResult i = quiet(s, primary9600, idle_s, 0);
    const double cpu = 1e6 * r.cpu_s / double(reference_data.size());
    std::printf("  %-22s %12.2f %14.1f %10.2f %12ld%s\n", s.name.c_str(), cpu,
                double(r.terminal_bytes) / double(reference_data.size()), r.lag_s, i.wakeups,
                s.portvue || r.ended ? ("  " + verdict(r)).c_str() : "");
    if (s.portvue) {
      ref_cpu = cpu;
      table.push_back({"idle: CPU % / wake-ups",
                       fmt("%.3f", i.cpu_percent) + " / " + std::to_string(i.wakeups), "", "",
                       "0 / 0"});
    } else if (counts && (!best_reference || cpu < best_reference->second)) {
      best_reference = std::make_pair(s.name.substr(0, s.name.find(' ')), cpu);
    }
  };
  reference_run(portvue, false);
  for (const Subject& p : peers) reference_run(p, true);
  if (xxd) reference_run(*xxd, false);
  table.push_back(
      {"CPU us/byte at 57.6 KB/s", fmt("%.2f", ref_cpu),
       best_reference ? fmt("%.2f ", best_reference->second) + best_reference->first : "",
       best_reference ? fmt("%.2f", ref_cpu / best_reference->second) : "", ""});

  // ---- slow terminals: every reading speed and the stalled terminal at
  // once, each in a session and a thread of its own. The sessions are made
  // here, one after the other, so that no program inherits another's ptys.
  const std::vector<double> speeds = {25600, 2560, 256, 25};
  std::printf(
      "\n[%.0f s] 19200-baud stream (one byte per write) for %.0f s against slow "
      "terminals (N bytes, then 100 ms asleep):\n",
      at(), slow_s);
  std::vector<std::unique_ptr<SlowTerminal>> slow;
  for (size_t i = 0; i < speeds.size(); ++i)
    slow.push_back(std::make_unique<SlowTerminal>(portvue, speeds[i], slow_s, 900 + i));
  auto stalled = std::make_unique<SlowTerminal>(portvue, 0, 10, 990);
  {
    std::vector<std::thread> threads;
    threads.reserve(slow.size() + 1);
    for (auto& s : slow) threads.emplace_back([&s] { s->run(); });
    threads.emplace_back([&stalled] { stalled->run(); });
    for (auto& t : threads) t.join();
  }
  std::printf("  %-16s %10s %12s %10s %10s %10s %10s %10s\n", "reads bytes/s", "sent", "read then",
              "lost", "grid", "CPU %", "catch-up s", "VmHWM kB");
  double slowest_ok = -1;
  std::string failed;
  for (const auto& s : slow) {
    const SlowResult& r = s->result();
    const bool ok = !r.overflow && r.grid_right && r.sent == static_cast<size_t>(k19200 * slow_s);
    std::printf("  %-16.0f %10zu %12zu %10s %10s %10.3f %10.2f %10ld\n", r.reading_rate, r.sent,
                r.read_during, r.overflow ? "YES" : "no", r.grid_right ? "right" : "WRONG",
                r.cpu_percent, r.catch_up_s, r.hwm_kb);
    if (r.overflow) std::printf("    %zu bells\n", r.bells);
    if (!r.screen.empty()) std::printf("%s", r.screen.c_str());
    if (ok)
      slowest_ok = r.reading_rate;
    else
      failed += (failed.empty() ? "" : ", ") + fmt("%.0f", r.reading_rate);
  }
  const SlowResult& st = stalled->result();
  std::printf("  %-16s %10zu %12zu %10s %10s %10.3f %10.2f %10ld\n", "stalled 10 s", st.sent,
              st.read_during, st.overflow ? "YES" : "no", st.grid_right ? "right" : "WRONG",
              st.cpu_percent, st.catch_up_s, st.hwm_kb);
  if (st.overflow) std::printf("    %zu bells\n", st.bells);
  if (!st.screen.empty()) std::printf("%s", st.screen.c_str());
  std::printf("  stalled terminal: %ld voluntary switches in the 10 s (%.1f/s)\n", st.wakeups,
              double(st.wakeups) / 10.0);
  table.push_back({"slowest lossless terminal, " + fmt("%.0f s", slow_s),
                   (slowest_ok > 0 ? fmt("%.0f B/s", slowest_ok) : std::string("none")) +
                       (failed.empty() ? "" : "; fails at " + failed),
                   "", "", "any that reads (" + fmt("%.0f", speeds.back()) + ")"});
  table.push_back(
      {"stalled 10 s: bytes lost", st.overflow || !st.grid_right ? "yes" : "no", "", "", "no"});
  table.push_back({"stalled 10 s: CPU % while stalled", fmt("%.3f", st.cpu_percent), "", "", "~0"});
  table.push_back(
      {"stalled 10 s: VmHWM after", fmt("%.2f MB", double(st.hwm_kb) / 1024.0), "", "", ""});

  std::printf("\n[%.0f s] figures\n", at());
  bench::print_table(table, "portvue", "best peer", {36, 24, 20});
  return 0;
}
