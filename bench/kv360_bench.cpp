// kv360 on a pty line against a scripted card: time per echoed character
// beside a measured floor, CPU while running, and CPU and wake-ups while it
// waits.
//
// The floor is a plain blocking C host in a process of its own: for every
// order byte it sleeps 0.1 ms (clock_nanosleep, timer slack 1 ns, as kv360
// sets it), writes the byte, blocks in read() (raw mode, VMIN=1) for the
// echo, and reads the card's "!" after an acknowledged order. It talks to the
// same scripted card on the same kind of pty with the same orders, so the
// ratio kv360 / floor is the cost of kv360's own machinery: event wait,
// reception thread, screen, interpreter.
//
// Prints figures; nothing asserts a time. Run `build/kv360_bench`
// (`--quick`: fewer orders and shorter waits).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/figures.h"
#include "e2e/harness.h"
#include "e2e/session.h"

namespace {

using bench::fmt;
using bench::now_s;
using bench::Row;

using e2e::session::kFilePrompt;
using e2e::session::kKeyPrompt;
constexpr double kSendDelay = 100e-6;   // kv360's wait before every character
constexpr double kLineDelay = 2.29e-3;  // two characters at 9600 8N2 (11 bits each)

void sleep_ns(long ns) {
  timespec t{ns / 1000000000L, ns % 1000000000L};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &t, &t) == EINTR) {
  }
}

// A card that echoes every byte after `delay`, answers the first "A" with
// "?", acknowledges motion orders (8 bytes from an address letter and H/F)
// and ARA/ARM, and keeps every order byte with its arrival time. From order
// byte `silent_from` on (1-based) it echoes nothing.
class Card {
 public:
  Card(e2e::PortPair& port, double delay, size_t silent_from = 0)
      : port_(port), delay_ns_(static_cast<long>(delay * 1e9)), silent_from_(silent_from) {
    thread_ = std::thread([this] { serve(); });
  }
  ~Card() {
    stop_ = true;
    thread_.join();
  }
  std::vector<double> times() {
    std::lock_guard l(mu_);
    return times_;
  }
  std::string bytes() {
    std::lock_guard l(mu_);
    return bytes_;
  }
  size_t orders() {
    std::lock_guard l(mu_);
    return times_.size();
  }

 private:
  void serve() {
    // The 2.29 ms echo must not be stretched by the default 50 us slack.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    while (!stop_) {
      pollfd p{port_.master(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      unsigned char buf[256];
      const ssize_t n = ::read(port_.master(), buf, sizeof buf);
      for (ssize_t i = 0; i < n; ++i) {
        std::string reply(1, static_cast<char>(buf[i]));
        if (!started_) {
          if (buf[i] == 'A') {
            started_ = true;
            reply += '?';
          }
        } else {
          {
            std::lock_guard l(mu_);
            times_.push_back(now_s());
            bytes_ += static_cast<char>(buf[i]);
            if (times_.size() == silent_from_) reply.clear();
          }
          if (complete(buf[i])) reply += '!';
        }
        if (delay_ns_ > 0) sleep_ns(delay_ns_);
        port_.send(reply);
      }
    }
  }
  bool complete(unsigned char b) {
    if (order_.empty()) {
      if (b >= 'A' && b <= 'D') order_ += static_cast<char>(b);
      return false;
    }
    order_ += static_cast<char>(b);
    if (order_[1] == 'R' && order_.size() == 3) {
      const bool ack = order_[2] == 'A' || order_[2] == 'M';
      order_.clear();
      return ack;
    }
    if ((order_[1] == 'H' || order_[1] == 'F') && order_.size() == 8) {
      order_.clear();
      return true;
    }
    if (order_[1] != 'R' && order_[1] != 'H' && order_[1] != 'F') order_.clear();
    return false;
  }

  e2e::PortPair& port_;
  long delay_ns_;
  size_t silent_from_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<double> times_;
  std::string bytes_;
  bool started_ = false;
  std::string order_;
};

struct Usage {
  double cpu_s = 0;
  long voluntary = 0, involuntary = 0;
};

// CPU (schedstat, in ns) and context switches summed over every thread.
Usage usage(pid_t pid) {
  Usage u;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(tasks.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream sched(tasks + "/" + e->d_name + "/schedstat");
      double ns = 0;
      if (sched >> ns) u.cpu_s += ns / 1e9;
      std::ifstream st(tasks + "/" + e->d_name + "/status");
      std::string l;
      while (std::getline(st, l)) {
        if (l.rfind("voluntary_ctxt_switches:", 0) == 0) u.voluntary += std::stol(l.substr(24));
        if (l.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
          u.involuntary += std::stol(l.substr(27));
      }
    }
    closedir(d);
  }
  return u;
}

// One entry of the command file, its bytes on the wire, and whether kv360
// waits for the card's "!" after it.
struct Entry {
  std::string text;
  std::string wire;
  bool motion = false;
  bool acknowledged = false;
};

std::vector<Entry> entries(int plain, int motion) {
  std::vector<Entry> v;
  const int every = motion > 0 ? (plain + motion) / motion : 0;
  for (int i = 0; i < plain + motion; ++i) {
    if (every > 0 && i % every == every - 1) {
      // AHG100G250: address, H, G, 100 as high and low byte, G, 250 likewise.
      v.push_back({"AHG100G250", std::string("AHG\x00\x64G\x00\xFA", 8), true, true});
    } else {
      v.push_back({"BRR", "BRR", false, false});
    }
  }
  return v;
}

std::string file_of(const std::vector<Entry>& v) {
  std::string f;
  for (const Entry& e : v) f += e.text + "\r\n";
  return f;
}

std::string wire_of(const std::vector<Entry>& v) {
  std::string w;
  for (const Entry& e : v) w += e.wire;
  return w;
}

// The gaps between consecutive order bytes that are one echoed character
// each: all but those that end on a motion order's address letter, which
// kv360 sends after a 0.1 s pause of its own. The same set of gaps for kv360
// and the floor.
std::vector<double> char_gaps(const std::vector<double>& t, const std::vector<Entry>& v) {
  std::vector<bool> address(t.size(), false);
  size_t at = 0;
  for (const Entry& e : v) {
    if (at < address.size() && e.motion) address[at] = true;
    at += e.wire.size();
  }
  std::vector<double> gaps;
  const size_t n = std::min(t.size(), at);
  for (size_t i = 1; i < n; ++i)
    if (!address[i]) gaps.push_back(t[i] - t[i - 1]);
  return gaps;
}

struct Figures {
  size_t bytes = 0;
  bool wire_right = false;
  double median_s = 0, mean_s = 0, p99_s = 0;
  double wall_s = 0, echo_s = 0;  // echo_s: the summed character gaps
  double cpu_s = 0;
  long voluntary = 0, involuntary = 0;
};

Figures figures_of(Card& card, const std::vector<Entry>& v) {
  Figures f;
  const std::vector<double> t = card.times();
  const std::string wire = wire_of(v);
  f.bytes = std::min(t.size(), wire.size());
  f.wire_right = card.bytes().substr(0, wire.size()) == wire;
  std::vector<double> gaps = char_gaps(t, v);
  if (gaps.empty()) return f;
  for (double g : gaps) f.echo_s += g;
  f.mean_s = f.echo_s / double(gaps.size());
  std::sort(gaps.begin(), gaps.end());
  f.median_s = gaps[gaps.size() / 2];
  f.p99_s = gaps[gaps.size() * 99 / 100];
  return f;
}

// The floor host, in a child process: returns once it has sent every order
// byte; its CPU comes from the child's resource usage.
Figures floor_run(double delay, const std::vector<Entry>& v) {
  e2e::PortPair port;
  Card card(port, delay);
  const std::string path = port.path();
  const double t0 = now_s();
  const pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) _exit(2);
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &t);
    char c;
    // The start-up exchange: "A", its echo, then "?".
    if (::write(fd, "A", 1) != 1) _exit(3);
    do {
      if (::read(fd, &c, 1) != 1) _exit(3);
    } while (c != '?');
    for (const Entry& e : v) {
      for (char b : e.wire) {
        sleep_ns(static_cast<long>(kSendDelay * 1e9));
        if (::write(fd, &b, 1) != 1) _exit(4);
        if (::read(fd, &c, 1) != 1) _exit(4);
      }
      if (e.acknowledged && ::read(fd, &c, 1) != 1) _exit(5);  // the "!"
    }
    ::close(fd);
    _exit(0);
  }
  int status = 0;
  rusage ru{};
  wait4(child, &status, 0, &ru);
  Figures f = figures_of(card, v);
  f.wall_s = now_s() - t0;
  f.cpu_s = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            1e-6 * double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
  f.voluntary = ru.ru_nvcsw;
  f.involuntary = ru.ru_nivcsw;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    std::printf("  (the floor host ended with status %d)\n", status);
  return f;
}

struct Run {
  e2e::TempDir dir;
  e2e::PortPair port;
  std::unique_ptr<Card> card;
  std::unique_ptr<e2e::Terminal> term;

  Run(const std::string& contents, double delay, size_t silent_from = 0) {
    dir.write("bench.dat", contents);
    card = std::make_unique<Card>(port, delay, silent_from);
    e2e::Options o;
    o.program = KV360_BIN;
    o.cwd = dir.path();
    o.env["DRIVE_C"] = dir.path();
    o.env["COM2"] = port.path();
    term = std::make_unique<e2e::Terminal>(o);
    term->wait_text(25, kKeyPrompt);
    term->send_keys(" ");
    term->wait_text(25, kFilePrompt);
    term->send_keys("bench.dat\r");
  }
  bool wait_end(double timeout_s) {
    return term->wait_for(
        [&] { return term->screen_text().find("RESET DE LA CARTE") != std::string::npos; },
        timeout_s);
  }
  ~Run() {
    term->send_keys("k");
    term->wait_exit(30);
  }
};

Figures kv360_run(double delay, const std::vector<Entry>& v) {
  Run run(file_of(v), delay);
  const size_t expected = wire_of(v).size();
  // CPU from the first order byte on, up to the last one.
  run.term->wait_for([&] { return run.card->orders() > 0; }, 30);
  const Usage u0 = usage(run.term->pid());
  const double t0 = now_s();
  run.term->wait_for([&] { return run.card->orders() >= expected; }, 600);
  const Usage u1 = usage(run.term->pid());
  const double wall = now_s() - t0;
  run.wait_end(60);
  Figures f = figures_of(*run.card, v);
  f.wall_s = wall;
  f.cpu_s = u1.cpu_s - u0.cpu_s;
  f.voluntary = u1.voluntary - u0.voluntary;
  f.involuntary = u1.involuntary - u0.involuntary;
  return f;
}

std::vector<Row> table;

void echo_case(const char* name, const char* short_name, double delay, const std::vector<Entry>& v,
               double goal_ratio, bool cpu_goal) {
  const size_t expected = wire_of(v).size();
  const Figures fl = floor_run(delay, v);
  const Figures kv = kv360_run(delay, v);
  std::printf("%s\n", name);
  std::printf(
      "  order bytes: kv360 %zu, floor host %zu (expected %zu); bytes as in the file: "
      "kv360 %s, floor host %s\n",
      kv.bytes, fl.bytes, expected, kv.wire_right ? "yes" : "NO", fl.wire_right ? "yes" : "NO");
  std::printf("  per echoed character   %10s %10s %10s\n", "median", "mean", "99th");
  std::printf("    kv360                %8.1f us %7.1f us %7.1f us\n", kv.median_s * 1e6,
              kv.mean_s * 1e6, kv.p99_s * 1e6);
  std::printf("    floor (C host)       %8.1f us %7.1f us %7.1f us\n", fl.median_s * 1e6,
              fl.mean_s * 1e6, fl.p99_s * 1e6);
  std::printf("    kv360 / floor        %10.3f %10.3f %10.3f   (goal: mean within %.2fx)\n",
              kv.median_s / fl.median_s, kv.mean_s / fl.mean_s, kv.p99_s / fl.p99_s, goal_ratio);
  const size_t chars = std::max<size_t>(1, kv.bytes);
  std::printf(
      "  kv360 CPU: %.3f s; %.1f%% of a core over the run (%.2f s, with the address "
      "pauses), %.1f%% over the echo time (%.2f s); %.1f us per character; voluntary "
      "switches %ld (%.2f per character), involuntary %ld\n",
      kv.cpu_s, 100 * kv.cpu_s / kv.wall_s, kv.wall_s, 100 * kv.cpu_s / kv.echo_s, kv.echo_s,
      1e6 * kv.cpu_s / double(chars), kv.voluntary, double(kv.voluntary) / double(chars),
      kv.involuntary);
  std::printf(
      "  floor host CPU: %.3f s; %.1f%% of a core over the echo time; %.1f us per "
      "character; voluntary switches %ld\n\n",
      fl.cpu_s, 100 * fl.cpu_s / fl.echo_s, 1e6 * fl.cpu_s / double(std::max<size_t>(1, fl.bytes)),
      fl.voluntary);
  table.push_back({std::string("per echoed char, ") + short_name + " (mean)",
                   fmt("%.1f us", kv.mean_s * 1e6), fmt("%.1f us", fl.mean_s * 1e6),
                   fmt("%.3f", kv.mean_s / fl.mean_s), fmt("<= %.2fx", goal_ratio)});
  table.push_back({std::string("per echoed char, ") + short_name + " (median)",
                   fmt("%.1f us", kv.median_s * 1e6), fmt("%.1f us", fl.median_s * 1e6),
                   fmt("%.3f", kv.median_s / fl.median_s), ""});
  table.push_back({std::string("CPU over the run, ") + short_name,
                   fmt("%.2f %%", 100 * kv.cpu_s / kv.wall_s), "", "", cpu_goal ? "< 1 %" : ""});
  table.push_back(
      {std::string("CPU over echo time, ") + short_name, fmt("%.2f %%", 100 * kv.cpu_s / kv.echo_s),
       fmt("%.2f %%", 100 * fl.cpu_s / fl.echo_s),
       fmt("%.2f", (kv.cpu_s / kv.echo_s) / (fl.cpu_s / fl.echo_s)), cpu_goal ? "< 1 %" : ""});
}

void idle_run(const char* name, const std::string& file, size_t silent_from, size_t wait_for_bytes,
              double window_s) {
  Run run(file, 0, silent_from);
  run.term->wait_for([&] { return run.card->orders() >= wait_for_bytes; }, 30);
  run.term->wait_for([] { return false; }, 0.2);  // the program is in its wait now
  const Usage u0 = usage(run.term->pid());
  const double t0 = now_s();
  run.term->wait_for([] { return false; }, window_s);
  const Usage u1 = usage(run.term->pid());
  const double wall = now_s() - t0;
  std::printf(
      "%s: %.1f s window: CPU %.4f s = %.3f%%; voluntary switches %ld (%.1f/s), "
      "involuntary %ld\n",
      name, wall, u1.cpu_s - u0.cpu_s, 100 * (u1.cpu_s - u0.cpu_s) / wall,
      u1.voluntary - u0.voluntary, double(u1.voluntary - u0.voluntary) / wall,
      u1.involuntary - u0.involuntary);
  table.push_back({std::string(name) + ": CPU / wake-ups",
                   fmt("%.3f %%", 100 * (u1.cpu_s - u0.cpu_s) / wall) + " / " +
                       std::to_string(u1.voluntary - u0.voluntary),
                   "", "", "0 % / 0"});
  run.wait_end(60);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bool quick = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--quick") == 0) quick = true;
  const int plain = quick ? 190 : 950, motion = quick ? 10 : 50;
  const std::vector<Entry> v = entries(plain, motion);
  std::printf("kv360 bench: %s; %d entries (%d BRR, %d AHG100G250), %zu order bytes%s\n\n",
              KV360_BIN, plain + motion, plain, motion, wire_of(v).size(),
              quick ? " (--quick)" : "");

  echo_case("instant echo", "instant card", 0, v, 1.1, false);
  echo_case("echo after 2.29 ms (two characters at 9600 8N2)", "2.29 ms card", kLineDelay, v, 1.03,
            true);

  // The card stops echoing at the second byte: kv360 sits in the 8 s window.
  idle_run("silent card, echo window", "ARR\r\n", 2, 2, quick ? 2.0 : 7.0);
  // A pause entry.
  if (quick)
    idle_run("pause T30", "ARR\r\nT30\r\nARR\r\n", 0, 3, 2.0);
  else
    idle_run("pause T100", "ARR\r\nT100\r\nARR\r\n", 0, 3, 9.0);

  std::printf("\n");
  bench::print_table(table, "kv360", "floor", {38, 18, 14});
  return 0;
}
