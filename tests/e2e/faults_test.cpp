// Faults and load, end to end: a line whose far end goes away, signals,
// output to a file, a terminal too small, huge command files, odd
// configuration bytes and a flood on the line. Neither program may crash,
// hang, spin, keep the terminal raw or keep a port held.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/session.h"

extern char** environ;

namespace {

using e2e::session::flat;
using e2e::session::kErrorHeading;
using e2e::session::kPressKey;
using e2e::session::on_screen;
using e2e::session::wait_screen;

using e2e::PortPair;
using e2e::TempDir;
using e2e::Terminal;
using e2e::session::answer_prompt;
using e2e::session::bells;
using e2e::session::EchoCard;
using e2e::session::kEndBanner;
using e2e::session::keys_until_exit;
using e2e::session::kKeyPrompt;
using e2e::session::seconds_since;
using e2e::session::SteadyClock;
using namespace std::string_literals;

const std::string kPvTitle = "** LECTEUR du COM(X) affichage en HEXA      24/02/94  **";
const std::string kPvHelp =
    " APPUYER SUR [Ech] POUR FINIR .. SUR [F1] POUR ENTRER UNE CHAINE /COMx ";
const std::string kTooSmall = "Terminal trop petit : 80x24 requis";

// The number that follows the error heading on the screen, -1 when none does.
int error_number(Terminal& t) {
  const std::string s = flat(t);
  const size_t at = s.find(kErrorHeading);
  if (at == std::string::npos) return -1;
  std::smatch m;
  const std::string rest = s.substr(at + kErrorHeading.size(), 8);
  if (!std::regex_search(rest, m, std::regex("^ (\\d+) "))) return -1;
  return std::stoi(m[1]);
}

using e2e::session::wait_opened;
using e2e::session::watch_opening;

// The card's count of order bytes, the program's output pumped meanwhile (a
// program whose terminal is not read stops at its next frame).
bool wait_orders(Terminal& t, EchoCard& card, size_t n, double timeout_s = 10) {
  return t.wait_for([&] { return card.order_bytes() >= n; }, timeout_s);
}

// Waits for the end of the program without pumping slower than 1 ms.
std::optional<double> time_to_exit(Terminal& t, SteadyClock::time_point from, double limit_s) {
  while (t.running()) {
    if (seconds_since(from) > limit_s) return std::nullopt;
    t.pump(1);
  }
  return seconds_since(from);
}

// ---------------------------------------------------------------- far end gone

// The card goes away after the first byte of the second order: the next
// operation on the line fails, the error line names it, the program waits for
// its key without spinning and ends with status 0.
TEST(Faults, KvLineGoneDuringAnOrder) {
  TempDir dir;
  PortPair port;
  std::string file;
  for (int i = 0; i < 20; ++i) file += "BRR\r\n";
  dir.write("run.dat", file);
  EchoCard card(port, {.extra = {}, .hang_up_after = 4});
  Terminal t(e2e::session::kv360_options(dir, port.path()));
  answer_prompt(t, "run.dat");
  ASSERT_TRUE(wait_orders(t, card, 4));
  const auto gone = SteadyClock::now();
  ASSERT_TRUE(wait_screen(t, kErrorHeading, 20)) << t.screen_text();
  const double shown_after = seconds_since(gone);
  std::printf("[ figures ] kv360: error %d shown %.3f s after the line went away\n",
              error_number(t), shown_after);
  EXPECT_GT(error_number(t), 0) << t.screen_text();
  ASSERT_TRUE(t.wait_text(25, kKeyPrompt)) << t.screen_text();
  const double cpu = e2e::session::cpu_share(t);
  std::printf("[ figures ] kv360: %.1f%% CPU at the error's key wait\n", cpu * 100);
  EXPECT_LT(cpu, 0.2);
  EXPECT_TRUE(t.running());
  t.send_keys("k");
  EXPECT_EQ(t.wait_exit(5), error_number(t));
}

// PORTVUE's line goes away in the middle of a stream. Once the bytes it
// stored are shown, the hang-up leads to the recovery (at the latest at the
// next key sent): SECOURS1.CFG's port is opened, or, when that names the same
// dead line, the report ends the program. No state of it spins.
TEST(Faults, PortvueLineGoneDuringAStream) {
  struct Case {
    const char* what;
    bool fallback_alive;
  };
  const Case cases[] = {{"fallback on COM1", true}, {"fallback is the dead line", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    PortPair com1, com2;
    dir.write("PORTVUE.CFG", "COM2:9600,N,8,1\r\n");
    dir.write("SECOURS1.CFG", c.fallback_alive ? "COM1:9600,N,8,1\r\n" : "COM2:9600,N,8,1\r\n");
    watch_opening(com2);
    Terminal t(e2e::session::portvue_options(dir, com1.path(), com2.path()));
    ASSERT_TRUE(wait_opened(t, com2)) << t.screen_text();
    std::string stream;
    for (int i = 0; i < 500; ++i) stream += static_cast<char>('A' + i % 26);
    com2.send(stream);
    ASSERT_TRUE(t.wait_text(5, "53 54 ")) << t.screen_text();
    const size_t bells_before = bells(t);
    com2.close_master();
    // Let the monitor show what it already has, then watch it wait.
    t.wait_for([] { return false; }, 0.3);
    const double idle = e2e::session::cpu_share(t);
    std::printf("[ figures ] portvue (%s): %.1f%% CPU after the line went away\n", c.what,
                idle * 100);
    EXPECT_LT(idle, 0.2);
    EXPECT_TRUE(t.running());
    if (c.fallback_alive) {
      ASSERT_TRUE(t.wait_for(
          [&] {
            t.send_keys("Z");
            return bells(t) >= bells_before + 2;
          },
          20))
          << t.screen_text();
      t.send_keys("Q");
      ASSERT_TRUE(t.wait_for([&] { return com1.received().find('Q') != std::string::npos; }))
          << t.screen_text();
      const double cpu = e2e::session::cpu_share(t);
      std::printf("[ figures ] portvue: %.1f%% CPU idle after the recovery\n", cpu * 100);
      EXPECT_LT(cpu, 0.2);
      t.send_keys("\x1b");
      EXPECT_EQ(t.wait_exit(5), 0);
    } else {
      ASSERT_TRUE(t.wait_for(
          [&] {
            if (on_screen(t, kPressKey)) return true;
            t.send_keys("Z");
            return false;
          },
          20))
          << t.screen_text();
      EXPECT_TRUE(on_screen(t, "module PORTVUE  à l'adresse ")) << t.screen_text();
      const double cpu = e2e::session::cpu_share(t);
      std::printf("[ figures ] portvue: %.1f%% CPU at the report's key wait\n", cpu * 100);
      EXPECT_LT(cpu, 0.2);
      EXPECT_EQ(keys_until_exit(t), 68);  // the dead line cannot be opened again
    }
  }
}

// ---------------------------------------------------------------- signals

// SIGTERM or SIGHUP in the middle of a run: exit status 0 at once, the
// terminal back in its own modes with the cursor shown, the port let go.
TEST(Faults, SignalsEndTheRunAndGiveEverythingBack) {
  struct Case {
    bool kv360;
    int signal;
  };
  const Case cases[] = {{true, SIGTERM}, {true, SIGHUP}, {false, SIGTERM}, {false, SIGHUP}};
  for (const Case& c : cases) {
    const std::string name =
        std::string(c.kv360 ? "kv360 " : "portvue ") + (c.signal == SIGTERM ? "SIGTERM" : "SIGHUP");
    SCOPED_TRACE(name);
    TempDir dir;
    PortPair com1, com2;
    std::unique_ptr<EchoCard> card;
    std::unique_ptr<Terminal> t;
    if (c.kv360) {
      std::string file;
      for (int i = 0; i < 3000; ++i) file += "BRR\r\n";
      dir.write("run.dat", file);
      card = std::make_unique<EchoCard>(com2, EchoCard::Script{});
      t = std::make_unique<Terminal>(e2e::session::kv360_options(dir, com2.path()));
      answer_prompt(*t, "run.dat");
      ASSERT_TRUE(wait_orders(*t, *card, 30)) << t->screen_text();
    } else {
      // A receive buffer that holds the whole stream: no overflow, no recovery.
      dir.write("PORTVUE.CFG", "COM2:9600,N,8,1,RB32767\r\n");
      dir.write("SECOURS1.CFG", "COM1:9600,N,8,1\r\n");
      watch_opening(com2);
      t = std::make_unique<Terminal>(e2e::session::portvue_options(dir, com1.path(), com2.path()));
      ASSERT_TRUE(wait_opened(*t, com2)) << t->screen_text();
      com2.send(std::string(30000, 'S'));
      ASSERT_TRUE(t->wait_text(5, "53 53 ")) << t->screen_text();
    }
    const int tty = e2e::session::open_terminal_of(t->pid());
    ASSERT_GE(tty, 0);
    termios during{};
    ASSERT_EQ(tcgetattr(tty, &during), 0);
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u) << "raw while running";
    EXPECT_NE(e2e::session::port_holder(com2.path()), "") << "held while running";

    const auto sent = SteadyClock::now();
    ASSERT_EQ(::kill(t->pid(), c.signal), 0);
    const std::optional<double> took = time_to_exit(*t, sent, 5);
    ASSERT_TRUE(took.has_value()) << "still running";
    std::printf("[ figures ] %s: exit %.1f ms after kill()\n", name.c_str(), *took * 1000);
    EXPECT_LT(*took, 1.0);
    EXPECT_EQ(t->wait_exit(1), 0);

    const std::string& raw = t->raw_output();
    const size_t shown = raw.rfind("\x1b[?25h");
    ASSERT_NE(shown, std::string::npos);
    const size_t hidden = raw.rfind("\x1b[?25l");
    EXPECT_TRUE(hidden == std::string::npos || hidden < shown) << "cursor left hidden";
    termios after{};
    ASSERT_EQ(tcgetattr(tty, &after), 0);
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
    ::close(tty);
    EXPECT_EQ(e2e::session::port_holder(com2.path()), "") << "port still held";
  }
}

// SIGTERM while the terminal takes nothing more (a stalled connection, a
// frozen terminal window): the program must not wait on it to end, and the
// port must be let go all the same.
TEST(Faults, SignalWhileTheTerminalIsStalled) {
  TempDir dir;
  PortPair com1, com2;
  dir.write("PORTVUE.CFG", "COM2:9600,N,8,1,RB32767\r\n");
  dir.write("SECOURS1.CFG", "COM1:9600,N,8,1\r\n");
  watch_opening(com2);
  Terminal t(e2e::session::portvue_options(dir, com1.path(), com2.path()));
  ASSERT_TRUE(wait_opened(t, com2)) << t.screen_text();
  ASSERT_TRUE(t.wait_text(25, "APPUYER SUR [Ech]"));
  // From here the terminal is not read. Bytes keep the monitor drawing until
  // its frames fill the terminal's buffer and its write blocks in the kernel.
  const std::string wchan = "/proc/" + std::to_string(t.pid()) + "/wchan";
  const auto fill_start = SteadyClock::now();
  std::string waits_in;
  for (int i = 0; seconds_since(fill_start) < 10; ++i) {
    waits_in = e2e::session::file_text(wchan);
    if (waits_in.find("tty_write") != std::string::npos || waits_in == "wait_woken") break;
    com2.send(std::string(200, static_cast<char>(0x20 + i % 90)));
    pollfd none{-1, 0, 0};
    ::poll(&none, 1, 5);
  }
  std::printf("[ figures ] stalled terminal: the monitor waits in %s after %.2f s\n",
              waits_in.c_str(), seconds_since(fill_start));
  ASSERT_NE(e2e::session::port_holder(com2.path()), "");
  const auto sent = SteadyClock::now();
  ASSERT_EQ(::kill(t.pid(), SIGTERM), 0);
  // Waits without reading the terminal.
  while (t.running() && seconds_since(sent) < 3) {
    pollfd none{-1, 0, 0};
    ::poll(&none, 1, 1);
  }
  const double took = seconds_since(sent);
  const bool ended = !t.running();
  const std::string holder = e2e::session::port_holder(com2.path());
  std::printf("[ figures ] portvue SIGTERM, terminal stalled: %s after %.1f ms\n",
              ended ? "ended" : "still running", took * 1000);
  EXPECT_TRUE(ended);
  EXPECT_LT(took, 1.0);
  EXPECT_EQ(holder, "") << "port still held";
  EXPECT_EQ(t.wait_exit(5), 0);  // reads the terminal: whatever it waited on drains
}

// ---------------------------------------------------------------- output to a file

// With standard output redirected, the report of an untrapped failure is the
// program's text in the file, and the program ends at once: no key wait,
// whatever the standard input is.
TEST(Faults, ReportGoesToRedirectedOutputWithoutKeyWait) {
  for (const bool input_is_terminal : {false, true}) {
    SCOPED_TRACE(input_is_terminal ? "stdin a terminal" : "stdin /dev/null");
    TempDir dir;
    PortPair com1, com2;
    const std::string out_path = dir.path() + "/out.txt";
    int keyboard = -1, keyboard_slave = -1;
    if (input_is_terminal) {
      ASSERT_EQ(openpty(&keyboard, &keyboard_slave, nullptr, nullptr, nullptr), 0);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input_is_terminal)
      posix_spawn_file_actions_adddup2(&actions, keyboard_slave, 0);
    else
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    const std::string err_path = dir.path() + "/err.txt";
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    const std::string& cwd = dir.path();
    std::vector<std::string> env_strings = {"TERM=xterm-256color", "LANG=C.UTF-8",
                                            "COM1=" + com1.path(), "COM2=" + com2.path(),
                                            "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    envp.reserve(env_strings.size() + 1);
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string program = PORTVUE_BIN;
    char* argv[] = {program.data(), nullptr};
    // The program looks its files up in its working directory.
    const std::string here = std::filesystem::current_path();
    std::filesystem::current_path(cwd);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    std::filesystem::current_path(here);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);

    const auto start = SteadyClock::now();
    int status = 0;
    pid_t r = 0;
    while ((r = waitpid(pid, &status, WNOHANG)) == 0 && seconds_since(start) < 5) {
      pollfd none{-1, 0, 0};
      ::poll(&none, 1, 1);
    }
    if (r == 0) {
      ::kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    if (keyboard >= 0) {
      ::close(keyboard);
      ::close(keyboard_slave);
    }
    ASSERT_EQ(r, pid) << "still waiting after 5 s";
    std::printf("[ figures ] portvue, output to a file: ended after %.3f s\n",
                seconds_since(start));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 53);
    // What failed goes to standard error alone, the screen's report to the file.
    EXPECT_EQ(e2e::session::file_text(err_path),
              "portvue: error 53: Fichier non trouvé: SECOURS1.CFG: No such file or directory\n");
    // The report stays one line in the file, whatever the screen's width.
    const std::string text = e2e::session::file_text(out_path);
    EXPECT_TRUE(std::regex_search(
        text, std::regex("Fichier non trouvé dans ligne Pas de numéro de ligne dans module "
                         "PORTVUE  à l'adresse [0-9A-F]{4}:[0-9A-F]{4}")))
        << text;
    EXPECT_EQ(text.find("Appuyez"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << "terminal sequences in the file";
  }
}

// ---------------------------------------------------------------- small terminal

// A terminal smaller than 80x25 shows the notice and the program runs on;
// once it is 80x25 the whole screen is drawn again.
TEST(Faults, SmallTerminalThenResize) {
  {
    SCOPED_TRACE("portvue");
    TempDir dir;
    PortPair com1, com2;
    dir.write("PORTVUE.CFG", "COM2:9600,N,8,1\r\n");
    dir.write("SECOURS1.CFG", "COM1:9600,N,8,1\r\n");
    e2e::Options o = e2e::session::portvue_options(dir, com1.path(), com2.path());
    o.rows = 20;
    o.cols = 60;
    watch_opening(com2);
    Terminal t(o);
    ASSERT_TRUE(t.wait_text(1, kTooSmall)) << t.screen_text();
    ASSERT_TRUE(wait_opened(t, com2));
    com2.send("AB");
    ASSERT_TRUE(t.wait_text(4, "41 42 ")) << t.screen_text();  // the part that fits
    t.send_keys("z");
    ASSERT_TRUE(com2.wait_bytes(1));
    EXPECT_EQ(com2.received(), "z");
    t.resize(25, 80);
    ASSERT_TRUE(t.wait_text(25, kPvHelp)) << t.screen_text();
    ASSERT_TRUE(t.wait_text(4, "41 42 z"));
    EXPECT_NE(t.row_text(2).find(kPvTitle), std::string::npos);
    EXPECT_EQ(t.row_text(1), std::string(80, ' '));
    t.send_keys("\x1b");
    EXPECT_EQ(t.wait_exit(5), 0);
  }
  {
    SCOPED_TRACE("kv360");
    TempDir dir;
    PortPair port;
    e2e::Options o = e2e::session::kv360_options(dir, port.path());
    o.rows = 20;
    o.cols = 60;
    Terminal t(o);
    ASSERT_TRUE(t.wait_text(1, kTooSmall)) << t.screen_text();
    t.resize(25, 80);
    ASSERT_TRUE(t.wait_text(25, kKeyPrompt)) << t.screen_text();
    EXPECT_NE(t.row_text(1).find("GESTION DE MOTEUR PAS"), std::string::npos);
    EXPECT_NE(t.row_text(10).find("ARR  ARM  ARA  AHG100G250"), std::string::npos);
    t.send_keys("\x1b");
    EXPECT_EQ(t.wait_exit(5), 0);
  }
}

// ---------------------------------------------------------------- load

// 10 MB of comments, then a comment and an order of 32767 bytes each (the
// longest text), a comment line longer than that, then a plain order: the
// orders all sent, nothing of the comments, the end banner reached.
TEST(Faults, KvTenMegabyteCommandFile) {
  TempDir dir;
  PortPair port;
  std::string file;
  const std::string comment = "'" + std::string(96, 'c') + "\r\n";
  while (file.size() < 10'000'000) file += comment;
  const std::string long_comment = "'" + std::string(32766, 'L');
  const std::string long_order = std::string(32767, 'O');
  file += long_comment + "\r\n" + long_order + "\r\n'" + std::string(40000, 'X') + "\r\nBRR\r\n";
  dir.write("big.dat", file);
  EchoCard card(port, {});
  Terminal t(e2e::session::kv360_options(dir, port.path()));
  answer_prompt(t, "big.dat");
  const auto start = SteadyClock::now();
  ASSERT_TRUE(wait_orders(t, card, 1, 60)) << t.screen_text();
  const double comments_s = seconds_since(start);
  ASSERT_TRUE(wait_orders(t, card, long_order.size() + 3, 60)) << t.screen_text();  // BRR
  const double order_s = seconds_since(start) - comments_s;
  ASSERT_TRUE(wait_screen(t, kEndBanner, 20)) << t.screen_text();
  std::printf("[ figures ] kv360: 10 MB of comments in %.2f s, a 32767-byte order in %.2f s\n",
              comments_s, order_s);
  EXPECT_EQ(error_number(t), -1) << t.screen_text();
  ASSERT_TRUE(t.wait_text(25, kKeyPrompt));
  ASSERT_TRUE(wait_orders(t, card, long_order.size() + 6));  // the reset order
  const std::string orders = card.orders();
  EXPECT_TRUE(orders == long_order + "BRR" + "ARR")
      << orders.size() << " order bytes, end: " << orders.substr(orders.size() - 20);
  t.send_keys("k");
  EXPECT_EQ(t.wait_exit(5), 0);
}

// Configuration lines with NUL (dropped), 255 (a byte no device string
// takes) and no line end: the monitor runs on the port the line names, or
// recovers to SECOURS1.CFG, or, when that one fails too, ends with the report.
TEST(Faults, ConfigurationFileBytes) {
  enum class Ends { kPrimary, kFallback, kReport };
  struct Case {
    const char* what;
    std::optional<std::string> primary, fallback;
    Ends ends;
  };
  const Case cases[] = {
      {"no line end", "COM2:9600,N,8,1"s, "COM1:9600,N,8,1\r\n"s, Ends::kPrimary},
      {"NUL bytes",
       "\0COM2:96\0"
       "00,N,8,1\0\r\n"s,
       "COM1:9600,N,8,1\r\n"s, Ends::kPrimary},
      {"only NUL", "\0\0"s, "COM1:9600,N,8,1\r\n"s, Ends::kFallback},
      {"255 in the line", "COM2:9600,N,8,1\xFF\r\n"s, "COM1:9600,N,8,1\r\n"s, Ends::kFallback},
      {"255 alone", "\xFF"s, "COM1:9600,N,8,1"s, Ends::kFallback},
      {"255 in both", "\xFF\r\n"s, "\xFF\xFF\xFF"s, Ends::kReport},
      {"LF endings", "COM2:9600,N,8,1\nmore\n"s, "COM1:9600,N,8,1\r\n"s, Ends::kPrimary},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    PortPair com1, com2;
    if (c.primary) dir.write("PORTVUE.CFG", *c.primary);
    if (c.fallback) dir.write("SECOURS1.CFG", *c.fallback);
    PortPair& port = c.ends == Ends::kPrimary ? com2 : com1;
    if (c.ends != Ends::kReport) watch_opening(port);
    Terminal t(e2e::session::portvue_options(dir, com1.path(), com2.path()));
    if (c.ends == Ends::kReport) {
      ASSERT_TRUE(wait_screen(t, kPressKey)) << t.screen_text();
      EXPECT_TRUE(on_screen(t, "module PORTVUE  à l'adresse ")) << t.screen_text();
      EXPECT_EQ(keys_until_exit(t), 64);  // no port named
      continue;
    }
    ASSERT_TRUE(wait_opened(t, port)) << t.screen_text();
    port.send("\x5A");
    const int row = c.ends == Ends::kPrimary ? 4 : 5;
    ASSERT_TRUE(t.wait_text(row, "5A ")) << t.screen_text();
    EXPECT_EQ(bells(t), c.ends == Ends::kPrimary ? 0u : 2u);
    t.send_keys("\x1b");
    EXPECT_EQ(t.wait_exit(5), 0);
  }
}

// Random bytes: first 32004 that the receive buffer holds, shown one by one
// (the display rate), then 10 MB as fast as the line takes them, SECOURS1.CFG
// naming the same line. While the monitor shows a stream it takes the line
// at the pace of its grid (the device holds the rest, and a pty makes its
// writer wait), so such a flood may pass without an overflow; if one comes,
// the recovery reopens the line. Either way the frame stays whole and Esc
// ends the program.
TEST(Faults, PortvueFloodOfRandomBytes) {
  TempDir dir;
  PortPair com1, com2;
  dir.write("PORTVUE.CFG", "COM2:9600,N,8,1,RB32767\r\n");
  dir.write("SECOURS1.CFG", "COM2:9600,N,8,1\r\n");
  watch_opening(com2);
  Terminal t(e2e::session::portvue_options(dir, com1.path(), com2.path()));
  ASSERT_TRUE(wait_opened(t, com2)) << t.screen_text();
  std::mt19937 random(360);
  // 1777 rows of random bytes, then a row of "Z": once it is full the window scrolls it to row 22.
  std::string shown(std::size_t{1777} * 18, '\0');
  for (char& b : shown) b = static_cast<char>(random() & 0xFF);
  shown += std::string(18, 'Z');
  std::string last_row;
  for (int i = 0; i < 18; ++i) last_row += "5A ";
  const auto start = SteadyClock::now();
  com2.send(shown);
  ASSERT_TRUE(t.wait_for([&] { return t.row_text(22).substr(2, 54) == last_row; }, 30))
      << t.screen_text();
  const double show_s = seconds_since(start);
  EXPECT_EQ(bells(t), 0u);

  // NOLINTNEXTLINE(bugprone-string-constructor): 10 MB on purpose, more than any buffer on the way.
  std::string flood(10'000'000, '\0');
  for (char& b : flood) b = static_cast<char>(random() & 0xFF);
  std::atomic<bool> done{false};
  double sent_s = 0;
  const auto flood_start = SteadyClock::now();
  std::thread sender([&] {
    com2.send(flood);
    sent_s = seconds_since(flood_start);
    done = true;
  });
  const bool taken = t.wait_for([&] { return done.load(); }, 60);
  if (!taken) com2.close_master();  // ends the sender
  sender.join();
  ASSERT_TRUE(taken) << t.screen_text();
  std::printf(
      "[ figures ] portvue: %zu bytes shown in %.2f s (%.0f bytes/s); 10 MB flood "
      "taken by the line in %.2f s (%.1f MB/s), %zu recoveries\n",
      shown.size(), show_s, static_cast<double>(shown.size()) / show_s, sent_s, 10.0 / sent_s,
      bells(t) / 2);
  EXPECT_TRUE(t.running());
  t.pump(0);
  EXPECT_EQ(t.row_text(1), std::string(80, ' '));
  EXPECT_NE(t.row_text(2).find(kPvTitle), std::string::npos) << t.row_text(2);
  EXPECT_EQ(t.row_text(3), std::string(80, ' '));
  EXPECT_EQ(t.row_text(25).substr(0, 4 + kPvHelp.size()), std::string(4, ' ') + kPvHelp);
  // Whatever is still stored drains; then the loop polls the keyboard again.
  ASSERT_TRUE(t.wait_for(
      [&] {
        t.send_keys("\x1b");
        return !t.running();
      },
      20))
      << t.screen_text();
  EXPECT_EQ(t.wait_exit(1), 0);
}

}  // namespace
