// A port server in the guest: ser2net serves the guest's 16550A (ttyS1) on
// TCP port 2217 with the telnet COM-port option, QEMU forwards a host port
// to it, and KV360 runs on the host with COM2 naming that port. Every link
// of a remote line is real: the binding's telnet client, ser2net, the
// kernel's 8250 driver, the UART, and the card on the UART's far end.
#include <string>

#include "e2e/harness.h"
#include "e2e/session.h"
#include "guest/fixture.h"

namespace {

using namespace guest_test;  // NOLINT(google-build-using-namespace)

// ser2net holds ttyS1 while it serves: it is ended however the test ends, so
// the scenarios after this one find the line free.
class Serving {
 public:
  explicit Serving(guest::Guest& g) : g_(g) {}
  ~Serving() { EXPECT_EQ(g_.run("unserve").status, 0); }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

 private:
  guest::Guest& g_;
};

TEST_F(GuestTest, Kv360OnTheHostRunsTheDemoThroughSer2netOnTheGuestsUart) {
  e2e::TempDir dir;
  const std::string log = dir.path() + "/card.log";
  Card card(g().uart_far_end(), log);
  // The line at 38400 8N1 before (and after: ser2net gives the line back as
  // it found it), so neither ser2net's own 19200 8N1 nor what an earlier test
  // left can pass for the card's 9600 8N2. The probe first, so it sees them.
  ASSERT_EQ(
      g().run("stty -g </dev/ttyS1 >/tmp/ttyS1.found && stty 38400 -cstopb </dev/ttyS1").status, 0);
  ASSERT_EQ(g().run("watch ttyS1").status, 0);
  const auto served = g().run("serve || cat /tmp/ser2net.log", 30);
  ASSERT_EQ(served.status, 0) << served.output;
  {
    const Serving serving(g());
    e2e::Terminal t({.program = KV360_BIN,
                     .args = {},
                     .env = {{"COM2", "rfc2217://127.0.0.1:" + std::to_string(g().forward_port())},
                             {"COM1", dir.path() + "/no-such-port"}},
                     .cwd = SOURCE_DIR "/examples",
                     .stderr_path = dir.path() + "/stderr"});
    ASSERT_TRUE(t.wait_text(25, kKeyPrompt, 30)) << t.screen_text();
    t.send_keys(" ");
    ASSERT_TRUE(t.wait_text(25, e2e::session::kFilePrompt, 10)) << t.screen_text();
    t.send_keys("demo.dat\r");
    ASSERT_TRUE(t.wait_for(
        [&] {
          const std::string screen = t.screen_text();
          return screen.find(kEndBanner) != std::string::npos ||
                 screen.find(kErrorHeading) != std::string::npos;
        },
        90));
    if (t.screen_text().find(kErrorHeading) != std::string::npos) {
      t.send_keys("k");
      t.wait_exit(10);
      FAIL() << t.screen_text() << file_text(dir.path() + "/stderr") << "\nthe card's log:\n"
             << file_text(log) << "ser2net:\n"
             << g().run("cat /tmp/ser2net.log").output;
    }
    ASSERT_TRUE(t.wait_text(25, kKeyPrompt, 10)) << t.screen_text();
    const std::string screen = t.screen_text();
    expect_in_order(screen, e2e::session::kDemoTranscript);
    e2e::session::expect_no_fault(screen);
    t.send_keys("k");
    EXPECT_EQ(t.wait_exit(10), 0) << t.screen_text();
  }
  const auto lines = g().run("unwatch; cat /tmp/ttyS1.lines");
  std::printf("ttyS1 during the run:\n%s", lines.output.c_str());
  g().run("stty $(cat /tmp/ttyS1.found) </dev/ttyS1");
  // ser2net opens the UART at its configured 19200 8N1 (too short a moment,
  // now and then, for the probe's 20 ms to see); the card's 9600 8N2, DTR
  // and RTS raised, can only have come from KV360 through the telnet option.
  expect_in_order(lines.output,
                  {"speed=38400 data=8 stop=1 parity=none",
                   "speed=9600 data=8 stop=2 parity=none dtr=1 rts=1 cts=1 dsr=1 cd=1",
                   "speed=38400 data=8 stop=1 parity=none"});
  expect_in_order(file_text(log), e2e::session::kDemoOrders);
}

}  // namespace
