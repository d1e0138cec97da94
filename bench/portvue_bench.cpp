// portvue on a pty line, read back through the e2e terminal: the highest
// paced rate at which a 1 MB stream is shown without overflow (receive buffer
// of 512 bytes, the default), CPU per byte there, CPU on a 9600 8N2 line and
// while idle, terminal bytes per received byte, and the time from a byte's
// arrival on a quiet line to its cells on the terminal. The Debian monitors
// tio, picocom, jpnevulator and xxd, when installed, run on the same streams.
// Prints figures; nothing asserts a time. Run `build/portvue_bench`
// (`--quick` for a 256 KB stream and shorter phases; `--portvue=PATH` to
// measure another build of the program, an older one say, on the same
// streams).
//
// Terminal bytes and CPU per byte depend on the rate: a frame every 16 ms
// costs more per byte when few bytes share it. They are given at the highest
// rate found and at a fixed reference rate (57 600 bytes/s), where the peers
// are measured too.
#include <dirent.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace {

using Clock = std::chrono::steady_clock;
double now_s() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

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

// Sends `data` on the far end of the line at `rate` bytes per second, from a
// thread of its own, in steps of a millisecond, or shorter ones (down to
// 20 us) so that no step carries more than 64 bytes: a step of more than the
// receive buffer would overflow it by itself, whatever the program does.
class PacedSender {
 public:
  PacedSender(e2e::PortPair& port, const std::string& data, double rate)
      : port_(port), data_(data), rate_(rate), thread_([this] { run(); }) {}
  ~PacedSender() {
    stop_ = true;
    thread_.join();
  }
  bool done() const { return done_; }
  double finished_at() const { return finished_at_; }
  void stop() { stop_ = true; }

 private:
  void run() {
    // Steps of 20 us must not be stretched by the default 50 us timer slack.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const long step_ns = std::clamp(static_cast<long>(64 / rate_ * 1e9), 20000L, 1000000L);
    const double start = now_s();
    size_t sent = 0;
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (sent < data_.size() && !stop_) {
      const auto due = std::min(data_.size(), static_cast<size_t>((now_s() - start) * rate_) + 1);
      if (due > sent) {
        port_.send(std::string_view(data_).substr(sent, due - sent));
        sent = due;
      }
      next.tv_nsec += step_ns;
      if (next.tv_nsec >= 1000000000) {
        next.tv_nsec -= 1000000000;
        ++next.tv_sec;
      }
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    finished_at_ = now_s();
    done_ = true;
  }
  e2e::PortPair& port_;
  const std::string& data_;
  double rate_;
  std::atomic<bool> stop_{false}, done_{false};
  std::atomic<double> finished_at_{0};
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
  double wall_s = 0, cpu_s = 0, lag_s = 0;
  size_t terminal_bytes = 0;
};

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
  {
    PacedSender sender(ss.com2, data, rate);
    if (s.portvue) {
      ss.term->wait_for(
          [&] {
            if (bells.count() > 0) return true;
            return sender.done() && grid_ends_with(*ss.term, data);
          },
          data.size() / rate + 60);
      r.overflow = bells.count() > 0;
      if (r.overflow) sender.stop();
      r.grid_right = !r.overflow && grid_ends_with(*ss.term, data);
    } else {
      ss.term->wait_for([&] { return sender.done(); }, data.size() / rate + 60);
      ss.settle(0.3);
    }
    r.wall_s = now_s() - t0;
    r.lag_s = now_s() - sender.finished_at() - (s.portvue ? 0 : 0.3);
  }
  r.cpu_s = usage_of(ss.term->pid()).cpu_s - u0.cpu_s;
  r.terminal_bytes = ss.term->raw_output().size() - raw0;
  return r;
}

struct QuietResult {
  double cpu_percent = 0;
  long wakeups = 0;
  double terminal_bytes_per_byte = 0;
};

// CPU and voluntary context switches over `seconds`, while `data` (possibly
// empty) is paced in at `rate`.
QuietResult quiet(const Subject& s, double seconds, double rate) {
  Session ss(s, "com2:9600,n,8,2\r\n");
  ss.settle(0.3, 5);
  const std::string data = random_stream(static_cast<size_t>(rate * seconds), 7);
  const Usage u0 = usage_of(ss.term->pid());
  const size_t raw0 = ss.term->raw_output().size();
  const double t0 = now_s();
  {
    std::unique_ptr<PacedSender> sender;
    if (!data.empty()) sender = std::make_unique<PacedSender>(ss.com2, data, rate);
    ss.term->wait_for([] { return false; }, seconds);
  }
  const Usage u1 = usage_of(ss.term->pid());
  const double bytes = data.empty() ? 1 : rate * (now_s() - t0);
  return {100.0 * (u1.cpu_s - u0.cpu_s) / (now_s() - t0), u1.voluntary - u0.voluntary,
          double(ss.term->raw_output().size() - raw0) / bytes};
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
          if (s.portvue) return cells(*ss.term, row, column, 2) == hex_cells(std::string(1, static_cast<char>(byte))).substr(0, 2);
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

bool installed(const char* path) { return access(path, X_OK) == 0; }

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
  const double phase_s = quick ? 2 : 5;
  const std::string data = random_stream(stream_size, 850);
  const std::string primary = "com2:9600,n,8,1\r\n";  // receive buffer 512 (default)

  const Subject portvue{"portvue",
                        [program](const std::string&, const std::string& dir) {
                          e2e::Options o;
                          o.program = program;
                          o.cwd = dir;
                          return o;
                        },
                        true};
  std::vector<Subject> peers;
  const auto shell = [](std::string command) {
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
    peers.push_back({"picocom (all hex)",
                     shell("picocom -q -b 9600 --imap spchex,tabhex,crhex,lfhex,8bithex,nrmhex PORT"),
                     false});
  if (installed("/usr/bin/jpnevulator"))
    peers.push_back({"jpnevulator --ascii", shell("jpnevulator --read --ascii --tty PORT"), false});
  if (installed("/usr/bin/xxd")) peers.push_back({"xxd", shell("xxd -c 16 PORT"), false});

  std::printf("portvue bench: %s\n%zu-byte random stream, PORTVUE.CFG \"com2:9600,n,8,1\" "
              "(receive buffer 512, the default); terminal: 80x25 pty read by libvterm\n\n",
              program.c_str(), stream_size);

  // A burst first: how fast the grid is drawn when the bytes are all there.
  // The receive buffer is made big enough to hold the burst.
  const std::string burst = data.substr(0, 60000);
  const StreamResult b = stream(portvue, "com2:9600,n,8,1,rb65535\r\n", burst, 1e9);
  const double burst_rate = burst.size() / b.wall_s;
  std::printf("burst of %zu bytes (RB65535): %.0f bytes/s shown, %.2f us CPU/byte, "
              "%.1f terminal bytes/byte, grid %s\n",
              burst.size(), burst_rate, 1e6 * b.cpu_s / burst.size(),
              double(b.terminal_bytes) / burst.size(), b.grid_right ? "right" : "WRONG");

  // The paced search: from 8 MB/s (a burst of 60 000 bytes is over too soon
  // to bound the rate: its figure is mostly start-up and read-back) down in
  // steps of 20 % until the whole stream is shown without overflow, then one
  // step of 10 % up.
  double rate = 8e6;
  StreamResult best;
  double best_rate = 0;
  for (int i = 0; i < 30 && best_rate == 0 && rate > 100; ++i) {
    const StreamResult r = stream(portvue, primary, data, rate);
    std::printf("  paced %8.0f bytes/s: %s\n", rate,
                r.overflow ? "overflow (recovery)" : r.grid_right ? "shown, grid right" : "grid WRONG");
    if (!r.overflow && r.grid_right) {
      best = r;
      best_rate = rate;
    } else {
      rate *= 0.8;
    }
  }
  if (best_rate > 0 && best_rate < 8e6) {
    const double up = best_rate * 1.1;
    const StreamResult r = stream(portvue, primary, data, up);
    std::printf("  paced %8.0f bytes/s: %s\n", up,
                r.overflow ? "overflow (recovery)" : r.grid_right ? "shown, grid right" : "grid WRONG");
    if (!r.overflow && r.grid_right) {
      best = r;
      best_rate = up;
    }
  }
  if (best_rate == 0) {
    std::printf("no paced rate tried showed the stream without overflow\n");
    return 0;
  }
  std::printf("\nhighest paced rate without overflow: %.0f bytes/s (%.0f bit/s at 10 bits/byte); "
              "grid and character column right at the end\n",
              best_rate, best_rate * 10);
  std::printf("  CPU %.2f us/byte, %.1f terminal bytes/byte, %.2f s wall for the stream\n",
              1e6 * best.cpu_s / data.size(), double(best.terminal_bytes) / data.size(), best.wall_s);

  constexpr double kReferenceRate = 57600;
  const StreamResult ref = stream(portvue, primary, data, kReferenceRate);
  std::printf("at the reference rate, %.0f bytes/s: %s, CPU %.2f us/byte, %.1f terminal "
              "bytes/byte\n",
              kReferenceRate,
              ref.overflow ? "overflow (recovery)" : ref.grid_right ? "grid right" : "grid WRONG",
              1e6 * ref.cpu_s / data.size(), double(ref.terminal_bytes) / data.size());

  const QuietResult line9600 = quiet(portvue, phase_s, 9600.0 / 11);
  const QuietResult idle = quiet(portvue, phase_s, 0);
  std::printf("9600 8N2 line (%.0f bytes/s) for %.0f s: CPU %.2f %%, %ld voluntary switches, "
              "%.1f terminal bytes/byte\n",
              9600.0 / 11, phase_s, line9600.cpu_percent, line9600.wakeups,
              line9600.terminal_bytes_per_byte);
  std::printf("idle for %.0f s: CPU %.2f %%, %ld voluntary switches (wake-ups)\n", phase_s,
              idle.cpu_percent, idle.wakeups);
  const int samples = quick ? 50 : 200;
  const Latency lat = latency(portvue, samples);
  std::printf("byte to cells on the terminal, quiet line, %d samples: median %.3f ms, max %.3f ms%s\n\n",
              samples, lat.median_ms, lat.max_ms,
              lat.missed ? (", " + std::to_string(lat.missed) + " not shown within 1 s").c_str() : "");

  if (peers.empty()) {
    std::printf("peers: none of tio, picocom, jpnevulator, xxd is installed; skipped "
                "(apt-get install -y tio picocom jpnevulator xxd)\n");
    return 0;
  }
  std::printf("peers on the same streams (paced at the reference rate, %.0f bytes/s; ratios are "
              "peer / portvue):\n",
              kReferenceRate);
  const double ref_cpu = 1e6 * ref.cpu_s / data.size();
  const double ref_tb = double(ref.terminal_bytes) / data.size();
  std::printf("  %-22s %12s %10s %14s %10s %10s %12s %12s\n", "program", "CPU us/byte", "ratio",
              "term bytes/B", "ratio", "lag s", "9600 CPU %", "idle wakeups");
  std::printf("  %-22s %12.2f %10s %14.1f %10s %10.2f %12.2f %12ld\n", "portvue", ref_cpu, "1",
              ref_tb, "1", ref.lag_s, line9600.cpu_percent, idle.wakeups);
  for (const Subject& p : peers) {
    const StreamResult r = stream(p, primary, data, kReferenceRate);
    const QuietResult l = quiet(p, phase_s, 9600.0 / 11);
    const QuietResult i = quiet(p, phase_s, 0);
    const double cpu = 1e6 * r.cpu_s / data.size();
    const double tb = double(r.terminal_bytes) / data.size();
    std::printf("  %-22s %12.2f %10.2f %14.1f %10.2f %10.2f %12.2f %12ld\n", p.name.c_str(), cpu,
                cpu / ref_cpu, tb, tb / ref_tb, r.lag_s, l.cpu_percent, i.wakeups);
  }
  std::printf("\n  latency to the first terminal output after a byte (portvue: to its cells):\n");
  std::printf("  %-22s median %.3f ms, max %.3f ms\n", "portvue", lat.median_ms, lat.max_ms);
  for (const Subject& p : peers) {
    const int n = quick ? 20 : 50;
    const Latency l = latency(p, n);
    if (l.missed > 0)
      std::printf("  %-22s %d of %d single bytes not shown within 1 s (it shows whole lines)\n",
                  p.name.c_str(), l.missed, n);
    else
      std::printf("  %-22s median %.3f ms, max %.3f ms (ratio %.2f)\n", p.name.c_str(),
                  l.median_ms, l.max_ms, l.median_ms / lat.median_ms);
  }
  return 0;
}
