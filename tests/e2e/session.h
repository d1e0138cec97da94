// Pieces shared by the end-to-end tests: the programs' texts, a fast echoing
// card on a pty pair, the programs' start options, the grid's cells, and
// looks at a running process from outside (its CPU time, its terminal, its
// held ports).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/harness.h"

extern char** environ;

namespace e2e::session {

using SteadyClock = std::chrono::steady_clock;

inline double seconds_since(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// KV360's texts, UTF-8 as the screen shows them.
inline const std::string kKeyPrompt = " Appuyer sur une touche.";
inline const std::string kFilePrompt = "Nom du fichier de commande?: ";
inline const std::string kEndBanner =
    std::string(34, '*') + " FIN DU FICHIER " + std::string(29, '*');
inline const std::string kResetHeading = "* RESET DE LA CARTE *";
inline const std::string kEchoFault = " DEFAUT D'IDENTIFICATION. ADRESSE KV360:";
inline const std::string kTimeOut = cp850(" * TPS d\x82pass\x82 * ");

// KV360's help page, a key, then the file prompt answered.
inline void answer_prompt(Terminal& t, const std::string& name) {
  ASSERT_TRUE(t.wait_text(25, kKeyPrompt)) << t.screen_text();
  t.send_keys(" ");
  ASSERT_TRUE(t.wait_text(25, kFilePrompt)) << t.screen_text();
  t.send_keys(name + "\r");
}

// PORTVUE's grid cells of bytes as the monitor writes them: "41 42 ".
inline std::string hex_cells(std::string_view bytes) {
  std::string out;
  for (unsigned char b : bytes) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X ", b);
    out += buf;
  }
  return out;
}

// The sign PORTVUE leaves in the character column for a byte on a fresh
// row: "." for 0-14 and 255, nothing for 28-31 (they move the cursor), else
// the byte's glyph.
inline std::string sign_of(uint8_t code) {
  if (code < 15 || code == 255) return ".";
  if (code >= 28 && code <= 31) return " ";
  return cp850(std::string(1, static_cast<char>(code)));
}

inline const std::string kErrorHeading = cp850(" DEFAUT DE DIALOGUE. ERR n\xF8:");
inline const std::string kPressKey = "Appuyez sur une touche pour retourner au système";

// The 25 rows as one text, for texts that may wrap or move.
inline std::string flat(Terminal& t) {
  std::string out;
  for (int row = 1; row <= 25; ++row) out += t.row_text(row);
  return out;
}
inline bool on_screen(Terminal& t, const std::string& utf8) {
  return flat(t).find(utf8) != std::string::npos;
}
inline bool wait_screen(Terminal& t, const std::string& utf8, double timeout_s = 10) {
  return t.wait_for([&] { return on_screen(t, utf8); }, timeout_s);
}

// Bells the program wrote to its terminal from byte `from` of its output on.
// Types a key until the program has ended, for at most 5 s; its exit status.
// Keys typed during a report's short pause are discarded, so one is not enough.
inline std::optional<int> keys_until_exit(Terminal& t) {
  t.wait_for(
      [&] {
        t.send_keys("x");
        return !t.running();
      },
      5);
  return t.wait_exit(1);
}

inline size_t bells(const Terminal& t, size_t from = 0) {
  const std::string& raw = t.raw_output();
  from = std::min(from, raw.size());
  return static_cast<size_t>(
      std::count(raw.begin() + static_cast<std::ptrdiff_t>(from), raw.end(), '\x07'));
}

// A card that echoes every byte at once and answers the first start-up "A"
// with "?". `extra` adds bytes after the echo of the n-th order byte
// (1-based); `hang_up_after` closes the line after that many order bytes;
// `echo_delay_s` holds every answer back that long, as the line's own time
// does on a real card.
class EchoCard {
 public:
  struct Script {
    std::function<std::string(size_t n)> extra;
    size_t hang_up_after = 0;
    double echo_delay_s = 0;
  };

  EchoCard(PortPair& port, Script script) : port_(port), script_(std::move(script)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoCard() {
    stop_ = true;
    thread_.join();
  }
  size_t order_bytes() {
    std::lock_guard lock(mu_);
    return orders_.size();
  }
  std::string orders() {
    std::lock_guard lock(mu_);
    return orders_;
  }
  bool wait_orders(size_t n, double timeout_s = 10) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::duration<double>(timeout_s),
                        [&] { return orders_.size() >= n; });
  }
  bool hung_up() const { return hung_up_; }

 private:
  void serve() {
    while (!stop_ && !hung_up_) {
      pollfd p{port_.master(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(port_.master(), buf, sizeof buf);
      std::string reply;
      for (ssize_t i = 0; i < n; ++i) {
        reply += buf[i];
        std::lock_guard lock(mu_);
        if (!started_) {
          if (buf[i] == 'A') {
            started_ = true;
            reply += '?';
          }
          continue;
        }
        orders_ += buf[i];
        if (script_.extra) reply += script_.extra(orders_.size());
        if (script_.hang_up_after != 0 && orders_.size() == script_.hang_up_after) {
          port_.close_master();
          hung_up_ = true;
          break;
        }
      }
      cv_.notify_all();
      if (hung_up_) break;
      if (script_.echo_delay_s > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(script_.echo_delay_s));
      port_.send(reply);
    }
  }

  PortPair& port_;
  Script script_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> hung_up_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  std::string orders_;
};

// KV360 in `dir` with COM2 on `port` (COM1 names nothing).
inline Options kv360_options(const TempDir& dir, const std::string& port_path) {
  Options o;
  o.program = KV360_BIN;
  o.cwd = dir.path();
  o.env["DRIVE_C"] = dir.path();
  o.env["COM2"] = port_path;
  o.env["COM1"] = dir.path() + "/no-such-port";
  return o;
}

// PORTVUE in `dir` with its two ports.
inline Options portvue_options(const TempDir& dir, const std::string& com1,
                               const std::string& com2) {
  Options o;
  o.program = PORTVUE_BIN;
  o.cwd = dir.path();
  o.env["DRIVE_C"] = dir.path();
  o.env["COM1"] = com1;
  o.env["COM2"] = com2;
  return o;
}

// User plus system CPU time of a process and all its threads, in seconds.
inline double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // Fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Share of one CPU the process uses over `window_s`, the terminal pumped meanwhile.
inline double cpu_share(Terminal& t, double window_s = 1.0) {
  const double before = cpu_seconds(t.pid());
  const auto start = SteadyClock::now();
  t.wait_for([] { return false; }, window_s);
  return (cpu_seconds(t.pid()) - before) / seconds_since(start);
}

// The program's own terminal, opened from outside: after the program ends it
// still shows the settings the program left (the pty lives while it is open).
inline int open_terminal_of(pid_t pid) {
  char path[256] = {};
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/0";
  const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
  if (n <= 0) return -1;
  return ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

// What keeps another program from taking the port as a program of ours
// would (an exclusive lock, the exclusive-open flag); empty when nothing does.
inline std::string port_holder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "cannot open";
  std::string held;
  int exclusive = 0;
  if (::ioctl(fd, TIOCGEXCL, &exclusive) != 0 || exclusive != 0)
    held += "exclusive-open flag set; ";
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) held += "locked; ";
  ::close(fd);
  return held;
}

inline std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The opening of a port discards its input, which packet mode shows to the
// far end: watch_opening before the program starts, then wait_opened, which
// leaves packet mode once the opening is seen, so bytes read plainly again.
inline void watch_opening(PortPair& port) {
  int on = 1;
  ioctl(port.master(), TIOCPKT, &on);
}

inline bool wait_opened(Terminal& t, PortPair& port, double timeout_s = 10) {
  bool seen = false;
  t.wait_for(
      [&] {
        pollfd p{port.master(), POLLPRI | POLLIN, 0};
        while (!seen && ::poll(&p, 1, 0) > 0) {
          unsigned char buf[64];
          if (::read(port.master(), buf, sizeof buf) <= 0) break;
          if (buf[0] & TIOCPKT_FLUSHREAD) seen = true;
        }
        return seen;
      },
      timeout_s);
  int off = 0;
  ioctl(port.master(), TIOCPKT, &off);
  return seen;
}

// Each of `expected` in `text`, in this order.
inline void expect_in_order(const std::string& text, const std::vector<std::string>& expected) {
  size_t at = 0;
  for (const std::string& line : expected) {
    const size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << text;
    at = found + 1;
  }
}

// The card's log of examples/demo.dat: every order of the file in order,
// then the runner's own reset.
inline const std::vector<std::string> kDemoOrders = {
    "A  start-up letter, answered ?",
    "A  RR  reset",
    "B  RR  reset",
    "A  RM  acknowledged",
    "A  RA  acknowledged",
    "A  HG 100 G 250  [41 48 47 00 64 47 00 FA]",
    "A  HF 0 D 65000  [41 48 46 00 00 44 FD E8]",
    "B  HG 1 G 2  [42 48 47 00 01 47 00 02]",
    "A  VANCE  acknowledged",
    "A  RR  reset",
};

// The transcript of examples/demo.dat: each entry where its row has it, the
// acknowledgements, the end and the reset.
inline const std::vector<std::string> kDemoTranscript = {
    "' KV360 demonstration: one entry of each kind",
    ";the rest of its line goes to the card as an order;[TEMPO:1];ARR;BRR;ARM!;ARA!;",
    "[TEMPO:.5];AHG 100 G 250 !;AHF 0 D 65000 !;BHG 1 G 2 !;AVANCE!;",
    "' End of the demonstration: the card is reset next",
    kEndBanner,
    kResetHeading,
};

// A run's last screen shows neither a failed acknowledgement nor a time-out.
inline void expect_no_fault(const std::string& screen) {
  EXPECT_EQ(screen.find("DEFAUT"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("TPS"), std::string::npos) << screen;
}

#ifdef CARD_BIN
// Starts kv360-card with `args` (its argv[1..]). Its standard output goes
// into a pipe whose read end is put in *out, or to /dev/null when `out` is
// null; with `with_stderr` its standard error goes the same way, and with
// `stdin_fd` set its standard input comes from there. The pid, -1 on failure.
inline pid_t spawn_card(std::vector<std::string> args, int* out, bool with_stderr = false,
                        int stdin_fd = -1) {
  int pipe_fds[2] = {-1, -1};
  int to = -1;
  if (out != nullptr) {
    EXPECT_EQ(::pipe(pipe_fds), 0);
    to = pipe_fds[1];
  } else {
    to = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to, 1);
  if (with_stderr) posix_spawn_file_actions_adddup2(&actions, to, 2);
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  if (pipe_fds[0] >= 0) posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  args.insert(args.begin(), CARD_BIN);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, CARD_BIN, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to);
  if (out != nullptr) *out = pipe_fds[0];
  return pid;
}
#endif

}  // namespace e2e::session
