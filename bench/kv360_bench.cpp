// kv360 on a pty line against a scripted card: time per echoed character
// against its floor, CPU while running, and CPU and wake-ups while it waits.
// Prints figures; run `build/kv360_bench`.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace {

using Clock = std::chrono::steady_clock;

double now_s() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

const std::string kKeyPrompt = " Appuyer sur une touche.";
const std::string kFilePrompt = "Nom du fichier de commande?: ";

// A card that echoes every byte after `delay`, answers the first "A" with
// "?", acknowledges motion orders (8 bytes from an address letter and H/F)
// and ARA/ARM, and keeps the arrival time of every byte. `silent_from`: from
// that order byte on (1-based) it echoes nothing.
class Card {
 public:
  Card(e2e::PortPair& port, double delay, size_t silent_from = 0)
      : port_(port), delay_(delay), silent_from_(silent_from) {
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
  size_t orders() {
    std::lock_guard l(mu_);
    return times_.size();
  }

 private:
  void serve() {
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
            if (times_.size() == silent_from_) reply.clear();
          }
          if (complete(buf[i])) reply += '!';
        }
        if (delay_ > 0) std::this_thread::sleep_for(std::chrono::duration<double>(delay_));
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
  double delay_;
  size_t silent_from_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<double> times_;
  bool started_ = false;
  std::string order_;
};

struct Usage {
  double cpu_s = 0;
  long voluntary = 0, involuntary = 0;
};

// CPU of the whole process and context switches summed over its threads.
Usage usage(pid_t pid) {
  Usage u;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  u.cpu_s = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(tasks.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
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

// Round trip of one byte through the pty pair and the card thread.
double pty_round_trip(e2e::PortPair& port) {
  Card card(port, 0);
  const int fd = ::open(port.path().c_str(), O_RDWR | O_NOCTTY);
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
  ::write(fd, "A", 1);  // the card's start-up answer, out of the way
  char buf[8];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 200) > 0) ::read(fd, buf, sizeof buf);
  std::vector<double> rtt;
  for (int i = 0; i < 2000; ++i) {
    const double t0 = now_s();
    ::write(fd, "x", 1);
    ::poll(&p, 1, 1000);
    ::read(fd, buf, 1);
    rtt.push_back(now_s() - t0);
  }
  ::close(fd);
  std::sort(rtt.begin(), rtt.end());
  return rtt[rtt.size() / 2];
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
    return term->wait_for([&] { return term->screen_text().find("RESET DE LA CARTE") !=
                                       std::string::npos; },
                          timeout_s);
  }
  ~Run() {
    term->send_keys("k");
    term->wait_exit(30);
  }
};

std::string orders_file(int plain, int motion) {
  std::string f;
  const int every = motion > 0 ? (plain + motion) / motion : 0;
  for (int i = 0; i < plain + motion; ++i) {
    f += (every > 0 && i % every == every - 1) ? "AHG100G250\r\n" : "BRR\r\n";
  }
  return f;
}

// Median gap between consecutive order bytes, leaving out the gaps that hold
// a motion order's 0.1 s address pause or an acknowledgement.
double median_char_gap(const std::vector<double>& t) {
  std::vector<double> gaps;
  for (size_t i = 1; i < t.size(); ++i) {
    const double g = t[i] - t[i - 1];
    if (g < 0.05) gaps.push_back(g);
  }
  std::sort(gaps.begin(), gaps.end());
  return gaps.empty() ? 0 : gaps[gaps.size() / 2];
}

double mean_char_gap(const std::vector<double>& t) {
  double sum = 0;
  int n = 0;
  for (size_t i = 1; i < t.size(); ++i) {
    const double g = t[i] - t[i - 1];
    if (g < 0.05) {
      sum += g;
      ++n;
    }
  }
  return n ? sum / n : 0;
}

void echo_run(const char* name, double delay, double floor_s, const std::string& file,
              size_t expected_bytes) {
  Run run(file, delay);
  // CPU from the first order byte on.
  run.term->wait_for([&] { return run.card->orders() > 0; }, 30);
  const Usage u0 = usage(run.term->pid());
  const double t0 = now_s();
  run.wait_end(300);
  const Usage u1 = usage(run.term->pid());
  const double wall = now_s() - t0;
  const auto times = run.card->times();
  const double median = median_char_gap(times);
  const double mean = mean_char_gap(times);
  std::printf("%s: %zu order bytes (expected %zu) in %.2f s\n", name, times.size(),
              expected_bytes, wall);
  std::printf("  per echoed character: median %.1f us, mean %.1f us; floor %.1f us; "
              "ratio %.2f (median), %.2f (mean)\n",
              median * 1e6, mean * 1e6, floor_s * 1e6, median / floor_s, mean / floor_s);
  std::printf("  kv360 CPU during the run: %.2f s of %.2f s = %.1f%%; voluntary switches %ld, "
              "involuntary %ld\n",
              u1.cpu_s - u0.cpu_s, wall, 100 * (u1.cpu_s - u0.cpu_s) / wall,
              u1.voluntary - u0.voluntary, u1.involuntary - u0.involuntary);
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
  std::printf("%s: %.1f s window: CPU %.3f s = %.2f%%; voluntary switches %ld (%.1f/s), "
              "involuntary %ld\n",
              name, wall, u1.cpu_s - u0.cpu_s, 100 * (u1.cpu_s - u0.cpu_s) / wall,
              u1.voluntary - u0.voluntary, (u1.voluntary - u0.voluntary) / wall,
              u1.involuntary - u0.involuntary);
  run.wait_end(60);
}

}  // namespace

int main() {
  constexpr int kPlain = 950, kMotion = 50;
  const size_t bytes = kPlain * 3 + kMotion * 8;
  const std::string file = orders_file(kPlain, kMotion);

  e2e::PortPair probe;
  const double rtt = pty_round_trip(probe);
  std::printf("pty echo round trip (median of 2000): %.1f us\n", rtt * 1e6);

  const double send_delay = 100e-6;
  echo_run("instant echo, 1000 entries (950 BRR, 50 AHG100G250)", 0, send_delay + rtt, file,
           bytes);
  const double line = 2.29e-3;  // two characters at 9600 8N2 (11 bits each)
  echo_run("echo after 2.29 ms, same file", line, send_delay + line + rtt, file, bytes);

  // The card stops echoing at the second byte: kv360 sits in the 8 s window.
  idle_run("silent card, echo window", "ARR\r\n", 2, 2, 7.0);
  // A 10 s pause entry.
  idle_run("pause T100", "ARR\r\nT100\r\nARR\r\n", 0, 3, 9.0);
  return 0;
}
