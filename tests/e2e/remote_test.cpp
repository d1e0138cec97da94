// The programs on ports served by a real ser2net on 127.0.0.1, COM1 and COM2
// naming its accepters (rfc2217:// with the telnet COM-port option, socket://
// for its raw mode). ser2net serves a pty whose far end is the simulated card
// or the test's own line, so what the program asked for is read back on the
// device ser2net holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/ser2net.h"
#include "e2e/session.h"

namespace {

using e2e::PacedStream;
using e2e::PortPair;
using e2e::Ser2net;
using e2e::TempDir;
using e2e::Terminal;
using e2e::session::bells;
using e2e::session::expect_in_order;
using e2e::session::file_text;
using e2e::session::kEndBanner;
using e2e::session::kKeyPrompt;
using e2e::session::on_screen;
using e2e::session::seconds_since;
using e2e::session::SteadyClock;
using e2e::session::wait_screen;

#define SKIP_WITHOUT_SER2NET()                                                  \
  do {                                                                          \
    if (Ser2net::program().empty()) GTEST_SKIP() << "ser2net is not installed"; \
  } while (0)

const std::string kPortvueHelp = "APPUYER SUR [Ech]";

// kv360-card on a pty of its own (--link), motion orders instant; its log in `dir`.
class Card {
 public:
  explicit Card(const TempDir& dir) : log_(dir.path() + "/card.log") {
    pid_ = e2e::session::spawn_card({"--link", dir.path() + "/CARD", "--log", log_, "--instant"},
                                    &stdout_);
    // Its first line is the pty's path, written once the pty is there.
    std::string line;
    const auto start = SteadyClock::now();
    while (line.find('\n') == std::string::npos && seconds_since(start) < 5) {
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    pty_ = line.substr(0, line.find('\n'));
  }
  ~Card() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stdout_);
  }
  const std::string& pty() const { return pty_; }
  // SIGTERM; its exit status.
  int stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string log() const { return file_text(log_); }

 private:
  std::string log_;
  std::string pty_;
  pid_t pid_ = -1;
  int stdout_ = -1;
};

// The settings of a tty as the device string's words name them.
struct LineSettings {
  speed_t speed;
  tcflag_t size;  // CS5..CS8
  char parity;    // 'N', 'E', 'O'
  int stop_bits;
  bool operator==(const LineSettings&) const = default;
};

std::ostream& operator<<(std::ostream& out, const LineSettings& s) {
  return out << "speed code " << s.speed << ", CS" << (5 + (s.size >> 4)) << ", " << s.parity
             << ", " << s.stop_bits << " stop bits";
}

// Read on the device ser2net holds (another descriptor on the same pty).
std::optional<LineSettings> settings_of(const std::string& tty) {
  const int fd = ::open(tty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  termios t{};
  const bool ok = ::tcgetattr(fd, &t) == 0;
  ::close(fd);
  if (!ok) return std::nullopt;
  const char parity = (t.c_cflag & PARENB) == 0 ? 'N' : (t.c_cflag & PARODD) != 0 ? 'O' : 'E';
  return LineSettings{cfgetospeed(&t), t.c_cflag & CSIZE, parity, (t.c_cflag & CSTOPB) ? 2 : 1};
}

// Waits, the program's terminal pumped, until the device shows `want`.
bool wait_settings(Terminal& t, const std::string& tty, const LineSettings& want,
                   double timeout_s = 10) {
  return t.wait_for([&] { return settings_of(tty) == want; }, timeout_s);
}

// PORTVUE started on `server`'s accepter 0 until the monitor reads the
// line it serves. Through the COM-port option the opening purges
// the server's buffers and waits for the server to have done it, then
// raises RTS: once ser2net has set RTS on the pty, a byte sent is the
// line's. The raw accepter sends no purge, and a byte that comes before
// ser2net opens the pty waits in it.
std::unique_ptr<Terminal> start_portvue(TempDir& dir, PortPair& com1, const Ser2net& server,
                                        Ser2net::Kind kind) {
  auto t =
      std::make_unique<Terminal>(e2e::session::portvue_options(dir, com1.path(), server.url()));
  const bool ready = kind == Ser2net::Kind::rfc2217
                         ? t->wait_for([&] { return server.output_lines() == "DTR RTS"; })
                         : t->wait_text(25, kPortvueHelp);
  EXPECT_TRUE(ready) << t->screen_text() << "\n" << server.output_lines();
  return t;
}

// KV360 runs examples/demo.dat on a card behind ser2net: the transcript to
// its end with no fault, every order in the card's log in order. Through the
// COM-port option KV360's 9600 8N2 reaches the card's line (the
// configuration says 19200 8N1) and DTR and RTS are raised there while it
// runs; through the raw accepter the line keeps the configuration's
// settings.
TEST(Remote, Kv360RunsTheDemoThroughSer2net) {
  SKIP_WITHOUT_SER2NET();
  struct Case {
    Ser2net::Kind kind;
    LineSettings line;
  };
  const Case cases[] = {
      {Ser2net::Kind::rfc2217, {B9600, CS8, 'N', 2}},
      {Ser2net::Kind::raw, {B19200, CS8, 'N', 1}},
  };
  for (const Case& c : cases) {
    const bool rfc2217 = c.kind == Ser2net::Kind::rfc2217;
    SCOPED_TRACE(rfc2217 ? "rfc2217" : "raw");
    TempDir dir;
    Card card(dir);
    ASSERT_FALSE(card.pty().empty());
    Ser2net server(dir, {{.kind = c.kind, .device = card.pty(), .settings = "19200n81"}});
    ASSERT_TRUE(server.started()) << server.error();
    Terminal t({.program = KV360_BIN,
                .args = {},
                .env = {{"COM2", server.url()}, {"COM1", dir.path() + "/no-such-port"}},
                .cwd = EXAMPLES_DIR});
    e2e::session::answer_prompt(t, "demo.dat");
    // Both raised on the card's line, and the settings on it, while the file
    // runs: the reset closes the port before the key prompt, and ser2net then
    // gives its device back its own settings.
    bool dtr_rts = false;
    std::optional<LineSettings> seen;
    ASSERT_TRUE(t.wait_for(
        [&] {
          dtr_rts = dtr_rts || server.output_lines() == "DTR RTS";
          if (seen != c.line) seen = settings_of(card.pty());
          return on_screen(t, "FIN DU FICHIER");
        },
        30))
        << t.screen_text();
    ASSERT_TRUE(t.wait_text(25, kKeyPrompt)) << t.screen_text();
    const std::string screen = t.screen_text();
    e2e::session::expect_no_fault(screen);
    EXPECT_TRUE(on_screen(t, kEndBanner)) << screen;
    EXPECT_TRUE(seen == c.line) << (seen ? *seen : LineSettings{});
    if (rfc2217) {
      EXPECT_TRUE(dtr_rts) << server.output_lines();
    }
    t.send_keys("k");
    EXPECT_EQ(t.wait_exit(), 0);
    EXPECT_EQ(card.stop(), 0);
    expect_in_order(card.log(), e2e::session::kDemoOrders);
  }
}

// The modem state ser2net reports holds PORTVUE's sends as a local port's
// lines would. CTS dropped on the server's device while the monitor runs:
// once the server has reported it (it looks about once a second) a key
// waits for CTS, fails with 24 after the second, and the monitor recovers to
// SECOURS1.CFG's local port. With CTS off from the start, a device string
// without watches sends all the same, and so does the raw accepter, which
// carries no modem state.
TEST(Remote, ModemStateFromSer2netHoldsSends) {
  SKIP_WITHOUT_SER2NET();
  struct Case {
    const char* what;
    const char* device_string;
    Ser2net::Kind kind;
  };
  const Case cases[] = {
      {"CTS dropped", "COM2:9600,N,8,1", Ser2net::Kind::rfc2217},
      {"CTS off, no watches", "COM2:9600,N,8,1,CS0,DS0,CD0", Ser2net::Kind::rfc2217},
      {"CTS off, raw", "COM2:9600,N,8,1", Ser2net::Kind::raw},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool dropped = std::string_view(c.what) == "CTS dropped";
    TempDir dir;
    PortPair line, com1;
    Ser2net server(dir, {{.kind = c.kind, .device = line.path()}});
    ASSERT_TRUE(server.started()) << server.error();
    if (!dropped) server.set_modem_lines("DSR CD");
    dir.write("PORTVUE.CFG", std::string(c.device_string) + "\r\n");
    dir.write("SECOURS1.CFG", "COM1:9600,N,8,1\r\n");
    const auto term = start_portvue(dir, com1, server, c.kind);
    Terminal& t = *term;
    line.send("\x41");  // the monitor is on the server's line
    ASSERT_TRUE(t.wait_text(4, "41 ")) << t.screen_text();
    t.send_keys("k");
    ASSERT_TRUE(t.wait_for([&] { return line.received().find('k') != std::string::npos; }))
        << t.screen_text();
    if (dropped) {
      server.set_modem_lines("DSR CD");
      ASSERT_TRUE(t.wait_for(
          [&] {
            if (bells(t) >= 2) return true;
            t.send_keys("m");
            return false;
          },
          10))
          << t.screen_text();
      com1.send("\x5A");
      EXPECT_TRUE(wait_screen(t, "5A ")) << t.screen_text();
    } else {
      EXPECT_EQ(bells(t), 0u);
    }
    t.send_keys("\x1b");
    EXPECT_EQ(t.wait_exit(5), 0);
  }
}

// The hex cells of a grid row of 18 bytes, as the monitor draws them.
std::string grid_row(std::string_view bytes) { return e2e::session::hex_cells(bytes); }

// PORTVUE on COM2 through ser2net's COM-port option shows a paced 19200
// stream from the far end of ser2net's pty, every byte in its cell; when
// ser2net is killed (every connection dropped, nothing said on the wire) the
// monitor recovers on its own to SECOURS1.CFG's local port and shows what
// arrives there.
TEST(Remote, PortvueShowsAPacedStreamAndRecoversWhenSer2netIsKilled) {
  SKIP_WITHOUT_SER2NET();
  TempDir dir;
  PortPair line, com1;
  Ser2net server(dir, {{.kind = Ser2net::Kind::rfc2217, .device = line.path()}});
  ASSERT_TRUE(server.started()) << server.error();
  dir.write("PORTVUE.CFG", "COM2:19200,N,8,1\r\n");
  dir.write("SECOURS1.CFG", "COM1:9600,N,8,1\r\n");
  const auto term = start_portvue(dir, com1, server, Ser2net::Kind::rfc2217);
  Terminal& t = *term;
  ASSERT_TRUE(wait_settings(t, line.path(), {B19200, CS8, 'N', 1})) << *settings_of(line.path());

  // 216 rows of 18 bytes (2 s at 1920 bytes/s); the window scrolls the last
  // one to row 22. No 'Z': that is the fallback's byte.
  std::string stream;
  for (int i = 0; i < 216 * 18; ++i) stream += static_cast<char>('A' + i % 25);
  PacedStream paced(line, stream, 1920);
  const std::string last = grid_row(stream.substr(stream.size() - 18));
  const std::string before_last = grid_row(stream.substr(stream.size() - 36, 18));
  ASSERT_TRUE(t.wait_for(
      [&] {
        return paced.done() && t.row_text(22).substr(2, 54) == last &&
               t.row_text(21).substr(2, 54) == before_last;
      },
      15))
      << t.screen_text();
  EXPECT_EQ(bells(t), 0u) << "a recovery during the stream";

  const auto killed = SteadyClock::now();
  server.kill();
  ASSERT_TRUE(t.wait_for([&] { return bells(t) >= 2; }, 10)) << t.screen_text();
  com1.send("\x5A");
  ASSERT_TRUE(wait_screen(t, "5A ")) << t.screen_text();
  std::printf("[ figures ] portvue: the fallback's byte shown %.3f s after ser2net was killed\n",
              seconds_since(killed));
  t.send_keys("\x1b");
  EXPECT_EQ(t.wait_exit(5), 0);
}

// What a device string asks for reaches the device ser2net serves (its
// configuration says 4800 8N1), read back on that pty: the speed and the
// stop bits through the COM-port option; through the raw accepter nothing.
TEST(Remote, DeviceStringSettingsReachTheServersDevice) {
  SKIP_WITHOUT_SER2NET();
  struct Case {
    const char* device_string;
    Ser2net::Kind kind;
    LineSettings line;
  };
  const Case cases[] = {
      {"COM2:1200,N,8,1", Ser2net::Kind::rfc2217, {B1200, CS8, 'N', 1}},
      {"COM2:9600,N,8,2", Ser2net::Kind::rfc2217, {B9600, CS8, 'N', 2}},
      // 1.5 stop bits are the line's 2; a pty's driver keeps 8 data bits
      // and no parity whatever it is asked for.
      {"COM2:19200,E,7,1.5", Ser2net::Kind::rfc2217, {B19200, CS8, 'N', 2}},
      {"COM2:9600,N,8,2", Ser2net::Kind::raw, {B4800, CS8, 'N', 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.device_string) +
                 (c.kind == Ser2net::Kind::rfc2217 ? " rfc2217" : " raw"));
    TempDir dir;
    PortPair line, com1;
    Ser2net server(dir, {{.kind = c.kind, .device = line.path(), .settings = "4800n81"}});
    ASSERT_TRUE(server.started()) << server.error();
    dir.write("PORTVUE.CFG", std::string(c.device_string) + "\r\n");
    dir.write("SECOURS1.CFG", "COM1:9600,N,8,1\r\n");
    const auto term = start_portvue(dir, com1, server, c.kind);
    Terminal& t = *term;
    // The byte that shows the monitor is on the server's line (and, for the
    // raw accepter, that the settings had their chance to arrive).
    line.send("\x41");
    ASSERT_TRUE(t.wait_text(4, "41 ")) << t.screen_text();
    EXPECT_TRUE(wait_settings(t, line.path(), c.line)) << *settings_of(line.path());
    EXPECT_EQ(bells(t), 0u) << "recovered instead of opening the remote port";
    t.send_keys("\x1b");
    EXPECT_EQ(t.wait_exit(5), 0);
  }
}

}  // namespace
