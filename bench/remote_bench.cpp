// The programs on a port served by ser2net on loopback, beside the same
// work on a local pty and on the bridge users build today (socat presenting
// a pty, gensiot carrying it to ser2net's COM-port accepter), in one run:
//
// - KV360's time per echoed character, the card echoing at once on the pty
//   ser2net serves (ser2net as installed, then with its character delay off);
// - the CPU PORTVUE takes on a paced 19200 line, beside picocom and tio on the
//   bridge's pty with the same stream;
// - the time from ser2net's end (SIGKILL: every connection dropped) to the
//   fallback line's bytes in PORTVUE's grid.
//
// Prints figures and ratios; nothing asserts a time. Run `build/remote_bench`
// (`--quick`: shorter runs). Needs ser2net; socat and gensiot for the bridge,
// picocom and tio for the peers (rows without them say so).
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/figures.h"
#include "e2e/harness.h"
#include "e2e/ser2net.h"
#include "e2e/session.h"

extern char** environ;

namespace {

using bench::fmt;
using bench::Row;
using e2e::PortPair;
using e2e::Ser2net;
using e2e::TempDir;
using e2e::Terminal;
using e2e::session::seconds_since;
using e2e::session::SteadyClock;

bool quick = false;

// CPU time of every thread of a process, from the scheduler's own count in
// nanoseconds (the clock-tick figures of /proc/PID/stat are too coarse for
// a program that takes a fraction of a percent).
double cpu_seconds(pid_t pid) {
  double total = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long ns = 0;
    if (in >> ns) total += static_cast<double>(ns) * 1e-9;
  }
  return total;
}

// socat's pty with gensiot behind it, carrying its bytes to `target` (a
// gensio string): what a user without a remote binding starts per port.
class Bridge {
 public:
  Bridge(const TempDir& dir, const std::string& target) : link_(dir.path() + "/ttyBRIDGE") {
    // A script of its own, so the gensio string's commas stay out of socat's syntax.
    const std::string script = dir.path() + "/bridge.sh";
    std::ofstream(script) << "#!/bin/sh\nexec gensiot '" << target << "'\n";
    ::chmod(script.c_str(), 0755);
    std::vector<std::string> args = {"socat", "PTY,link=" + link_ + ",rawer",
                                     "EXEC:" + script + ",nofork"};
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "socat", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Ready once the link names the pty (socat makes it before it starts gensiot).
    const auto start = SteadyClock::now();
    while (pid_ > 0 && ::access(link_.c_str(), F_OK) != 0 && seconds_since(start) < 5) {
      pollfd none{-1, 0, 0};
      ::poll(&none, 0, 5);
    }
  }
  ~Bridge() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return pid_ > 0 && ::access(link_.c_str(), F_OK) == 0; }
  const std::string& path() const { return link_; }
  // CPU of socat and of the gensiot it runs.
  double cpu() const {
    double total = cpu_seconds(pid_);
    std::ifstream children("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) +
                           "/children");
    for (pid_t child = 0; children >> child;) total += cpu_seconds(child);
    return total;
  }

 private:
  std::string link_;
  pid_t pid_ = -1;
};

bool have(const char* program) {
  const std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

std::string ser2net_target(const Ser2net& s) {
  return "telnet(rfc2217),tcp,127.0.0.1," + std::to_string(s.port());
}

// ---------------------------------------------------------------- echo

// KV360 runs `orders` BRR orders on COM2 = `com2` against an instant echo on
// `card_line`; the time per echoed character from the first order byte to
// the last, or nullopt when the run does not get there (the line refused).
std::optional<double> per_echoed_char(const std::string& com2, PortPair& card_line, int orders) {
  TempDir dir;
  std::string file;
  for (int i = 0; i < orders; ++i) file += "BRR\r\n";
  dir.write("bench.dat", file);
  e2e::session::EchoCard card(card_line, {});
  Terminal t(e2e::session::kv360_options(dir, com2));
  if (!t.wait_text(25, e2e::session::kKeyPrompt)) return std::nullopt;
  t.send_keys(" ");
  if (!t.wait_text(25, e2e::session::kFilePrompt)) return std::nullopt;
  t.send_keys("bench.dat\r");
  const size_t expected = static_cast<size_t>(orders) * 3;
  if (!t.wait_for([&] { return card.order_bytes() > 0; }, 10)) return std::nullopt;
  const auto start = SteadyClock::now();
  const size_t first = card.order_bytes();
  if (!t.wait_for([&] { return card.order_bytes() >= expected; }, 300)) return std::nullopt;
  const double s = seconds_since(start);
  t.send_keys("k");
  t.wait_for([&] { return !t.running(); }, 5);
  return s / static_cast<double>(expected - first);
}

// The floor: one thread writing a byte and reading its echo, `bytes` times,
// on `fd` (the local pty, or a TCP connection to ser2net's raw accepter),
// after the card's start-up answer; seconds per echoed byte.
std::optional<double> floor_per_echo(int fd, int bytes) {
  const auto read_n = [fd](size_t n) {
    size_t got = 0;
    while (got < n) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return false;
      char buf[16];
      const ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - got));
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  };
  if (::write(fd, "A", 1) != 1 || !read_n(2)) return std::nullopt;  // "A?"
  const auto start = SteadyClock::now();
  for (int i = 0; i < bytes; ++i)
    if (::write(fd, "R", 1) != 1 || !read_n(1)) return std::nullopt;
  return seconds_since(start) / bytes;
}

std::optional<double> floor_local(int bytes) {
  PortPair card;
  e2e::session::EchoCard echo(card, {});
  const int fd = ::open(card.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  termios t{};
  ::tcgetattr(fd, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(fd, TCSANOW, &t);
  const auto s = floor_per_echo(fd, bytes);
  ::close(fd);
  return s;
}

std::optional<double> floor_ser2net(int bytes, bool chardelay_off) {
  TempDir dir;
  PortPair card;
  Ser2net::Accepter a{.kind = Ser2net::Kind::raw, .device = card.path()};
  if (chardelay_off) a.options = {"chardelay: false"};
  Ser2net server(dir, {a});
  if (!server.started()) return std::nullopt;
  e2e::session::EchoCard echo(card, {});
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::optional<double> s;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
    s = floor_per_echo(fd, bytes);
  ::close(fd);
  return s;
}

// ---------------------------------------------------------------- CPU

struct Cpu {
  double program = -1, bridge = 0, server = 0;  // shares of one CPU over the window
};

// `argv0 args...` in an 80x25 terminal watching `port_path` while the far
// end of `line` sends a 19200 stream (1920 bytes/s) for `window_s`.
Cpu cpu_on_stream(const e2e::Options& options, PortPair& line, double window_s,
                  const Bridge* bridge, const Ser2net* server) {
  Terminal t(options);
  const bool portvue = options.program == PORTVUE_BIN;
  if (portvue && !t.wait_text(25, "APPUYER SUR [Ech]")) return {};  // the port refused
  t.wait_for([] { return false; }, 0.5);                            // started and drawn
  std::string bytes;
  for (int i = 0; i < static_cast<int>(1920 * (window_s + 2)); ++i)
    bytes += static_cast<char>('A' + i % 25);
  e2e::PacedStream paced(line, bytes, 1920);
  t.wait_for([] { return false; }, 0.5);
  Cpu c;
  const double p0 = cpu_seconds(t.pid());
  const double b0 = bridge ? bridge->cpu() : 0;
  const double s0 = server ? cpu_seconds(server->pid()) : 0;
  const auto start = SteadyClock::now();
  t.wait_for([] { return false; }, window_s);
  const double wall = seconds_since(start);
  c.program = (cpu_seconds(t.pid()) - p0) / wall;
  if (bridge) c.bridge = (bridge->cpu() - b0) / wall;
  if (server) c.server = (cpu_seconds(server->pid()) - s0) / wall;
  // A grid that shows the stream's bytes (the peers print them as letters).
  if (portvue && !e2e::session::on_screen(t, "41 42 43")) c.program = -1;
  paced.stop();
  t.send_keys("\x1b");
  return c;
}

e2e::Options portvue_on(TempDir& dir, const std::string& com2, const std::string& com1) {
  dir.write("PORTVUE.CFG", "COM2:19200,N,8,1\r\n");
  dir.write("SECOURS1.CFG", "COM1:19200,N,8,1\r\n");
  return e2e::session::portvue_options(dir, com1, com2);
}

e2e::Options peer_on(const char* program, const std::string& tty) {
  e2e::Options o;
  o.program = program;
  if (std::string(program) == "picocom")
    o.args = {"-q", "-b", "19200", tty};
  else
    o.args = {"-b", "19200", tty};
  // Terminal starts the program by its path.
  const std::string cmd = std::string("command -v ") + program;
  FILE* p = ::popen(cmd.c_str(), "r");
  char path[256] = {};
  if (p != nullptr && std::fgets(path, sizeof path, p) != nullptr) {
    path[std::strcspn(path, "\n")] = '\0';
    o.program = path;
  }
  if (p != nullptr) ::pclose(p);
  return o;
}

// ---------------------------------------------------------------- drop

// PORTVUE on ser2net's COM-port accepter, SECOURS1.CFG on a local pty whose
// far end sends 'Z' at 1920 bytes/s: seconds from ser2net's SIGKILL to the
// first "5A" cell.
std::optional<double> drop_to_fallback() {
  TempDir dir;
  PortPair line, com1;
  Ser2net server(dir, {{.kind = Ser2net::Kind::rfc2217, .device = line.path()}});
  if (!server.started()) return std::nullopt;
  dir.write("PORTVUE.CFG", "COM2:19200,N,8,1\r\n");
  dir.write("SECOURS1.CFG", "COM1:19200,N,8,1\r\n");
  Terminal t(e2e::session::portvue_options(dir, com1.path(), server.url()));
  // RTS comes once the opening's purge is done: what is sent then is shown.
  if (!t.wait_for([&] { return server.output_lines() == "DTR RTS"; })) return std::nullopt;
  line.send("AAAA");
  if (!t.wait_text(4, "41 41 41 41", 5)) return std::nullopt;
  e2e::PacedStream fallback(com1, std::string(20000, 'Z'), 1920);
  const auto killed = SteadyClock::now();
  server.kill();
  if (!t.wait_for([&] { return e2e::session::on_screen(t, "5A "); }, 10)) return std::nullopt;
  const double s = seconds_since(killed);
  fallback.stop();
  t.send_keys("\x1b");
  t.wait_for([&] { return !t.running(); }, 5);
  return s;
}

std::string ms(std::optional<double> s) { return s ? fmt("%.1f ms", *s * 1e3) : "n/a"; }
std::string us(std::optional<double> s) { return s ? fmt("%.1f us", *s * 1e6) : "n/a"; }
std::string pct(double share) { return share < 0 ? "n/a" : fmt("%.2f %%", share * 100); }
std::string ratio(std::optional<double> a, std::optional<double> b) {
  return a && b && *b > 0 ? fmt("%.2f", *a / *b) : "n/a";
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--quick") == 0) quick = true;
  if (Ser2net::program().empty()) {
    std::printf("remote bench: ser2net is not installed\n");
    return 1;
  }
  const bool bridge_ok = have("socat") && have("gensiot");
  std::vector<Row> table;
  const int orders = quick ? 200 : 1000;
  const double window = quick ? 4 : 15;

  // Echo: the same instant card on a local pty, behind ser2net (as installed,
  // then with its character delay off) through the binding, its raw accepter
  // and the bridge.
  std::optional<double> local;
  {
    PortPair card;
    local = per_echoed_char(card.path(), card, orders);
  }
  struct Echo {
    std::optional<double> remote, raw, bridged;
  } echo[2];
  for (int delay_off = 0; delay_off < 2; ++delay_off) {
    for (int variant = 0; variant < 3; ++variant) {
      if (variant == 2 && !bridge_ok) continue;
      TempDir dir;
      PortPair card;
      Ser2net::Accepter a{.device = card.path()};
      if (delay_off == 1) a.options = {"chardelay: false"};
      if (variant == 1) a.kind = Ser2net::Kind::raw;
      Ser2net server(dir, {a});
      if (!server.started()) continue;
      Echo& e = echo[delay_off];
      if (variant == 2) {
        Bridge bridge(dir, ser2net_target(server));
        if (bridge.ready()) e.bridged = per_echoed_char(bridge.path(), card, orders);
      } else {
        (variant == 0 ? e.remote : e.raw) = per_echoed_char(server.url(), card, orders);
      }
    }
  }
  const std::optional<double> floor = floor_local(orders * 3);
  const std::optional<double> floor_remote[2] = {floor_ser2net(orders * 3, false),
                                                 floor_ser2net(orders * 3, true)};
  std::printf("kv360, %d BRR orders, card echoing at once: per echoed character\n", orders);
  std::printf("  local pty %s (floor: a one-thread write-then-read loop %s)\n", us(local).c_str(),
              us(floor).c_str());
  for (int delay_off = 0; delay_off < 2; ++delay_off) {
    const Echo& e = echo[delay_off];
    std::printf("  ser2net%s: rfc2217 %s, raw %s, bridge %s (floor over TCP to raw: %s)\n",
                delay_off ? " chardelay: false" : " as installed", us(e.remote).c_str(),
                us(e.raw).c_str(), us(e.bridged).c_str(), us(floor_remote[delay_off]).c_str());
    table.push_back(
        {std::string("  floor through ser2net") + (delay_off ? ", chardelay: false" : ""),
         us(floor_remote[delay_off]), "local floor " + us(floor),
         ratio(floor_remote[delay_off], floor), ""});
    const std::string config = delay_off ? ", chardelay: false" : ", ser2net as installed";
    table.push_back({"kv360 per echoed char, rfc2217" + config, us(e.remote), "local " + us(local),
                     ratio(e.remote, local), "1.3"});
    table.push_back(
        {"  socket://" + config, us(e.raw), "local " + us(local), ratio(e.raw, local), "1.3"});
    table.push_back({"  rfc2217" + config, us(e.remote), "bridge " + us(e.bridged),
                     ratio(e.remote, e.bridged), "< 1"});
  }

  // CPU on a paced 19200 line.
  Cpu pv_local, pv_remote, pv_bridge, pico, tio;
  {
    TempDir dir;
    PortPair line, com1;
    pv_local =
        cpu_on_stream(portvue_on(dir, line.path(), com1.path()), line, window, nullptr, nullptr);
  }
  {
    TempDir dir;
    PortPair line, com1;
    Ser2net server(dir, {{.device = line.path(), .settings = "19200n81"}});
    if (server.started())
      pv_remote =
          cpu_on_stream(portvue_on(dir, server.url(), com1.path()), line, window, nullptr, &server);
  }
  if (bridge_ok) {
    for (int peer = 0; peer < 3; ++peer) {
      const char* name = peer == 0 ? nullptr : peer == 1 ? "picocom" : "tio";
      if (name != nullptr && !have(name)) continue;
      TempDir dir;
      PortPair line, com1;
      Ser2net server(dir, {{.device = line.path(), .settings = "19200n81"}});
      Bridge bridge(dir, ser2net_target(server));
      if (!server.started() || !bridge.ready()) continue;
      const e2e::Options o = name == nullptr ? portvue_on(dir, bridge.path(), com1.path())
                                             : peer_on(name, bridge.path());
      (peer == 0   ? pv_bridge
       : peer == 1 ? pico
                   : tio) = cpu_on_stream(o, line, window, &bridge, &server);
    }
  }
  std::printf("\npaced 19200 line (1920 bytes/s), %.0f s: CPU of one core\n", window);
  const auto cpu_line = [](const char* what, const Cpu& c) {
    std::printf("  %-28s program %s, bridge (socat + gensiot) %s, ser2net %s\n", what,
                pct(c.program).c_str(), pct(c.bridge).c_str(), pct(c.server).c_str());
  };
  cpu_line("portvue, local pty", pv_local);
  cpu_line("portvue, ser2net rfc2217", pv_remote);
  cpu_line("portvue, bridge's pty", pv_bridge);
  cpu_line("picocom, bridge's pty", pico);
  cpu_line("tio, bridge's pty", tio);
  const auto opt = [](double v) { return v < 0 ? std::nullopt : std::optional<double>(v); };
  table.push_back({"portvue CPU at 19200, ser2net rfc2217", pct(pv_remote.program),
                   "local " + pct(pv_local.program),
                   ratio(opt(pv_remote.program), opt(pv_local.program)), "2"});
  table.push_back({"portvue CPU at 19200, ser2net rfc2217", pct(pv_remote.program),
                   "picocom " + pct(pico.program), ratio(opt(pv_remote.program), opt(pico.program)),
                   "< 1"});
  table.push_back({"portvue CPU at 19200, ser2net rfc2217", pct(pv_remote.program),
                   "tio " + pct(tio.program), ratio(opt(pv_remote.program), opt(tio.program)),
                   "< 1"});
  for (const auto& [name, c] : {std::pair{"picocom", pico}, std::pair{"tio", tio}}) {
    const double with_bridge = c.program < 0 ? -1 : c.program + c.bridge;
    table.push_back({"  the peer with the bridge's own CPU", pct(pv_remote.program),
                     std::string(name) + "+bridge " + pct(with_bridge),
                     ratio(opt(pv_remote.program), opt(with_bridge)), "< 1"});
  }

  // Dropped connection to the fallback's bytes.
  std::vector<double> drops;
  for (int i = 0; i < (quick ? 2 : 5); ++i)
    if (const auto s = drop_to_fallback()) drops.push_back(*s);
  std::sort(drops.begin(), drops.end());
  std::printf("\nser2net killed under portvue: the fallback's bytes shown after");
  for (double s : drops) std::printf(" %.1f", s * 1e3);
  std::printf(" ms (%zu runs)\n", drops.size());
  table.push_back({"ser2net killed to the fallback's bytes, median",
                   drops.empty() ? "n/a" : ms(drops[drops.size() / 2]),
                   drops.empty() ? "" : "max " + ms(drops.back()), "", ""});

  std::printf("\n");
  bench::print_table(table, "value", "beside", {48, 12, 24});
  return 0;
}
