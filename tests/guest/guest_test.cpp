// The programs on the kernel's real serial drivers: a 16550A UART (ttyS1) and
// an FTDI adapter on ftdi_sio (ttyUSB0) in a QEMU guest, the guest's serial
// console as the programs' terminal. The guest boots once for all the tests;
// when it cannot start, every test fails with the reason.
#include "guest/guest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/session.h"

extern char** environ;

namespace {

using e2e::session::kEndBanner;
using e2e::session::kKeyPrompt;

class GuestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto start = std::chrono::steady_clock::now();
    try {
      guest_ = std::make_unique<guest::Guest>();
      std::printf("guest booted with %s in %.1f s (image and boot %.1f s)\n",
                  guest_->accelerator().c_str(), guest_->boot_seconds(),
                  e2e::session::seconds_since(start));
    } catch (const std::exception& e) {
      failure_ = e.what();
    }
  }
  static void TearDownTestSuite() { guest_.reset(); }
  void SetUp() override { ASSERT_TRUE(guest_) << "the test guest did not start: " << failure_; }
  guest::Guest& g() { return *guest_; }

  static std::unique_ptr<guest::Guest> guest_;
  static std::string failure_;
};
std::unique_ptr<guest::Guest> GuestTest::guest_;
std::string GuestTest::failure_;

// kv360-card on a host pty (the far end of one of the guest's lines), its
// log in a file; killed at the end.
class Card {
 public:
  Card(const std::string& port, const std::string& log) {
    std::vector<std::string> args = {CARD_BIN, "--port", port, "--log", log, "--instant"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    EXPECT_EQ(posix_spawn(&pid_, CARD_BIN, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Card() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void expect_in_order(const std::string& text, const std::vector<std::string>& expected) {
  size_t at = 0;
  for (const std::string& line : expected) {
    const size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << text;
    at = found + 1;
  }
}

TEST_F(GuestTest, ConsoleIsTheShellsTerminalAndBothLinesHaveTheirDrivers) {
  auto size = g().run("stty size");
  EXPECT_EQ(size.status, 0);
  EXPECT_EQ(size.output, "25 80\n");
  auto term = g().run("echo $TERM $LANG; tty");
  EXPECT_EQ(term.output, "xterm C.UTF-8\n/dev/ttyS0\n");
  auto uart = g().run("grep '^1:' /proc/tty/driver/serial");
  EXPECT_NE(uart.output.find("uart:16550A"), std::string::npos) << uart.output;
  // ftdi_sio binds once the adapter's host end is open, which the rig does
  // at boot; the enumeration may still be under way.
  EXPECT_EQ(g().run("waitfor /sys/class/tty/ttyUSB0 20", 25).status, 0);
  auto driver = g().run("readlink /sys/class/tty/ttyUSB0/device/driver");
  EXPECT_NE(driver.output.find("ftdi_sio"), std::string::npos) << driver.output;
}

// KV360 runs the demo file to its end through `device` against the
// simulated card on the line's far end; the driver's settings as read
// meanwhile, the card's log.
void run_demo(guest::Guest& g, const std::string& device, const std::string& far_end) {
  e2e::TempDir dir;
  const std::string log = dir.path() + "/card.log";
  Card card(far_end, log);
  ASSERT_EQ(g.run("watch " + device).status, 0);
  g.type("COM2=/dev/" + device + " COM1=/dev/none kv360");
  auto& t = g.console();
  ASSERT_TRUE(t.wait_text(25, kKeyPrompt, 30)) << t.screen_text();
  t.send_keys(" ");
  ASSERT_TRUE(t.wait_text(25, e2e::session::kFilePrompt, 10)) << t.screen_text();
  t.send_keys("demo.dat\r");
  ASSERT_TRUE(t.wait_for([&] { return t.screen_text().find(kEndBanner) != std::string::npos; }, 90))
      << t.screen_text();
  ASSERT_TRUE(t.wait_text(25, kKeyPrompt, 10)) << t.screen_text();
  const std::string screen = t.screen_text();
  EXPECT_EQ(screen.find("DEFAUT"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("TPS"), std::string::npos) << screen;
  t.send_keys("k");
  EXPECT_EQ(g.wait_status(10), 0) << t.screen_text();
  const auto lines = g.run("unwatch; cat /tmp/" + device + ".lines");
  std::printf("%s during the run:\n%s", device.c_str(), lines.output.c_str());
  EXPECT_NE(lines.output.find("speed=9600 data=8 stop=2 parity=none dtr=1 rts=1"),
            std::string::npos)
      << lines.output;
  expect_in_order(file_text(log), {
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
                                  });
}

TEST_F(GuestTest, Kv360RunsTheDemoThroughTheUart) { run_demo(g(), "ttyS1", g().uart_far_end()); }

TEST_F(GuestTest, Kv360RunsTheDemoThroughTheUsbAdapter) {
  run_demo(g(), "ttyUSB0", g().usb_far_end());
}

}  // namespace
