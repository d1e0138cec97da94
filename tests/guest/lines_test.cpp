// The line's limits on the kernel's real drivers: a far end that stops
// taking bytes, modem lines that go off under PORTVUE's watch, and what the
// port leaves in the driver (the UART's receive trigger, the low latency
// flag), asks of the adapter (its modem lines) and reports when the adapter
// goes away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/session.h"
#include "guest/fixture.h"

namespace {

using namespace guest_test;  // NOLINT(google-build-using-namespace)

// The monitor's two files in /tmp/ln, the shell left there.
void configure_portvue(guest::Guest& g, const std::string& main, const std::string& fallback) {
  ASSERT_EQ(g.run("mkdir -p /tmp/ln; cd /tmp/ln; echo " + main + " >PORTVUE.CFG; echo " + fallback +
                  " >SECOURS1.CFG")
                .status,
            0);
}

// "HH:MM:SS.uuuuuu" at the start of a capture line, in seconds of the day.
double time_of(const std::string& line) {
  if (line.size() < 15) return -1;
  return std::strtod(line.substr(0, 2).c_str(), nullptr) * 3600 +
         std::strtod(line.substr(3, 2).c_str(), nullptr) * 60 +
         std::strtod(line.substr(6, 9).c_str(), nullptr);
}

// The capture's lines, in order.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// PORTVUE on ttyS2, whose far end (a socket on the host) stops being read:
// QEMU's UART then holds its bytes, the driver's buffer fills, then the
// channel's, and the send that waits for room sees no byte leave. It ends
// with 24 once nothing has left for the stall bound (1 s at 9600 with CTS
// not watched), whether the bytes come from typed keys or from a sequence
// (F1, the keys, Enter), and the close before the recovery gives up the
// held bytes at once. The fallback is the same line; Esc then ends the
// monitor within the same bound although the driver still holds what the
// remaining keys sent.
struct StallCase {
  const char* what;
  bool sequence;
};

TEST_F(GuestTest, PortvueEndsWith24WithinTheBoundWhenTheFarEndStopsReading) {
  // Enough to fill the socket's queue (a few hundred one-byte writes), the
  // driver's 4 KB and the channel's 512 bytes; what remains of the keys
  // fits in the driver's buffer after the recovery.
  constexpr size_t kKeys = 7000;
  std::string letters;
  for (size_t i = 0; i < kKeys; ++i) letters += static_cast<char>('a' + i % 26);
  auto& t = g().console();
  const std::string free_line = "COM1:9600,N,8,1,CS0,DS0,CD0,OP0";
  configure_portvue(g(), "COM2:9600,N,8,1,CS0,DS0,CD0,OP0", free_line);
  for (const StallCase& c : {StallCase{"typed keys", false}, StallCase{"a sequence", true}}) {
    SCOPED_TRACE(c.what);
    drain(g().break_line_fd());
    g().type("PORTVUE_LOG=/tmp/ln/stall.log COM2=/dev/ttyS2 COM1=/dev/ttyS2 portvue");
    ASSERT_TRUE(t.wait_text(25, "APPUYER SUR [Ech]", 30)) << t.screen_text();
    const size_t bells_before = bells(t);
    t.send_keys(c.sequence ? "\x1bOP" + letters + "\r" : letters);
    ASSERT_TRUE(t.wait_for([&] { return bells(t) >= bells_before + 2; }, 60)) << t.screen_text();
    // Esc comes after the rest of the keys, which go to the driver's emptied
    // buffer first.
    const auto esc = SteadyClock::now();
    t.send_keys("\x1b");
    const auto status = g().wait_status(10);
    const double closed = seconds_since(esc);
    EXPECT_EQ(status, 0) << t.screen_text();
    EXPECT_EQ(bells(t) - bells_before, 2u) << t.screen_text();
    const std::vector<std::string> log =
        lines_of(g().run("grep -E ' (TX|EV) ' stall.log; rm stall.log").output);
    // The last byte the device took, and the recovery that followed.
    double last_taken = -1, recovered = -1;
    size_t sent = 0;
    for (const std::string& line : log) {
      if (line.find(" EV recovery: error 24") != std::string::npos) {
        recovered = time_of(line);
        break;
      }
      if (line.find(" TX ") != std::string::npos) {
        last_taken = time_of(line);
        std::istringstream bytes(line.substr(line.find(" TX ") + 4));
        for (std::string b; bytes >> b && b.size() == 2 && b[0] != '|';) ++sent;
      }
    }
    ASSERT_GE(recovered, 0) << g().run("tail -5 /tmp/ln/stall.log").output;
    ASSERT_GE(last_taken, 0);
    std::printf(
        "[ figures ] portvue on ttyS2, far end not reading, %s: %zu bytes taken, error 24 "
        "%.2f s after the last, Esc ended it %.2f s after the key\n",
        c.what, sent, recovered - last_taken, closed);
    EXPECT_GE(recovered - last_taken, 0.95);
    EXPECT_LT(recovered - last_taken, 3.0);
    EXPECT_LT(closed, 3.0);
    drain(g().break_line_fd());
  }
  ASSERT_EQ(g().run("cd /root; clear").status, 0);
}

// PORTVUE's device-string options against the 8250's own modem lines, in
// the UART's loopback mode (kv360-guest-probe hold: CTS follows RTS, DSR
// follows DTR, CD follows OUT2, which the driver keeps on). Each key comes
// back as a received byte while the watched lines are on; once the helper
// has dropped RTS or DTR, the next key's send waits for that line's time-out
// and ends with 24, the recovery going on on ttyS2. CD is watched while on
// (it cannot be turned off there), the opening's wait (OP) with DSR and CD
// on, and RS leaves RTS, so CTS, off without its being watched. DSR cannot
// be held off at the opening: the opening raises DTR, and with it DSR.
struct WatchCase {
  const char* options;
  const char* dropped;  // by the helper: rts or dtr
  double timeout_s;     // of the line that goes off
  const char* seen;     // the lines as the helper reads them after the drop
};

TEST_F(GuestTest, PortvueWatchesTheUartsModemLinesWithTheirTimeOuts) {
  auto& t = g().console();
  for (const WatchCase& c : {
           WatchCase{"CS300,DS0,CD0,OP0", "rts", 0.3, "rts=0 cts=0 dsr=1 cd=1"},
           WatchCase{"CS0,DS700,CD0,OP0", "dtr", 0.7, "rts=1 cts=1 dsr=0 cd=1"},
           WatchCase{"CS600,DS0,CD300,OP3000", "rts", 0.6, "rts=0 cts=0 dsr=1 cd=1"},
           WatchCase{"RS,DS400,CD0,OP0", "dtr", 0.4, "rts=0 cts=0 dsr=0 cd=1"},
       }) {
    SCOPED_TRACE(c.options);
    configure_portvue(g(), std::string("COM2:9600,N,8,1,") + c.options,
                      "COM1:9600,N,8,1,CS0,DS0,CD0,OP0");
    drain(g().break_line_fd());
    const auto held = g().run(std::string("kv360-guest-probe hold /dev/ttyS1 /dev/ttyS2 ") +
                              c.dropped + " >/tmp/hold.out; cat /tmp/hold.out");
    ASSERT_EQ(held.status, 0) << held.output;
    std::string pid = held.output.substr(held.output.find("pid=") + 4);
    pid = pid.substr(0, pid.find('\n'));
    g().type("PORTVUE_LOG=/tmp/ln/watch.log COM2=/dev/ttyS1 COM1=/dev/ttyS2 portvue");
    ASSERT_TRUE(t.wait_text(25, "APPUYER SUR [Ech]", 30)) << t.screen_text();
    // The key sent, and back as a received byte.
    t.send_keys("Z");
    ASSERT_TRUE(t.wait_for([&] { return flat(t).find("5A ") != std::string::npos; }, 10))
        << t.screen_text();
    const char trigger = 'x';
    ASSERT_EQ(write(g().break_line_fd(), &trigger, 1), 1);
    ASSERT_TRUE(wait_byte(g().break_line_fd(), '!', 10)) << "the helper did not drop the line";
    const size_t bells_before = bells(t);
    const auto key = SteadyClock::now();
    t.send_keys("Y");
    ASSERT_TRUE(t.wait_for([&] { return bells(t) >= bells_before + 2; }, 10)) << t.screen_text();
    const double ended = seconds_since(key);
    const auto esc = SteadyClock::now();
    t.send_keys("\x1b");
    EXPECT_EQ(g().wait_status(10), 0) << t.screen_text();
    const double closed = seconds_since(esc);
    std::printf(
        "[ figures ] portvue on ttyS1 in loopback, %s, %s dropped: recovery %.2f s after the "
        "key, Esc ended it %.2f s after\n",
        c.options, c.dropped, ended, closed);
    EXPECT_GE(ended, c.timeout_s - 0.05);
    EXPECT_LT(ended, c.timeout_s + 2.5);
    EXPECT_LT(closed, 3.0);
    const std::string events = g().run("grep ' EV ' watch.log; rm watch.log").output;
    EXPECT_NE(events.find("recovery: error 24, SECOURS1.CFG COM1"), std::string::npos) << events;
    std::string stop = "kill " + pid;
    stop += "; while kill -0 " + pid;
    stop += " 2>/dev/null; do usleep 20000; done; cat /tmp/hold.out";
    const std::string report = g().run(stop).output;
    EXPECT_NE(report.find(c.seen), std::string::npos) << report;
  }
  ASSERT_EQ(g().run("cd /root; clear").status, 0);
}

// What a run leaves in the driver: the UART's receive trigger, lowered to
// 1 byte while the port is held, and the low latency flag, set while it is
// held, are as found afterwards (the adapter has no trigger). The driver's
// state as read by kv360-guest-probe lines before, during and after.
struct GivenBackCase {
  const char* device;
  const char* before;  // low_latency and trig as found, and after
  const char* during;
};

TEST_F(GuestTest, PortvueGivesTheDriverBackItsReceiveTriggerAndLowLatencyFlag) {
  auto& t = g().console();
  ASSERT_EQ(g().run("echo 8 >/sys/class/tty/ttyS1/rx_trig_bytes").status, 0);
  for (const GivenBackCase& c :
       {GivenBackCase{"ttyS1", "low_latency=0 trig=8", "low_latency=1 trig=1"},
        GivenBackCase{"ttyUSB0", "low_latency=0 trig=-", "low_latency=1 trig=-"}}) {
    SCOPED_TRACE(c.device);
    const std::string dev = c.device;
    const int far = dev == "ttyS1" ? g().uart_fd() : g().usb_fd();
    configure_portvue(g(), "COM2:9600,N,8,1,CS0,DS0,CD0,OP0", "COM1:9600,N,8,1,CS0,DS0,CD0,OP0");
    ASSERT_EQ(g().run("watch " + dev).status, 0);
    g().type("COM2=/dev/" + dev + " COM1=/dev/none portvue");
    ASSERT_TRUE(t.wait_text(25, "APPUYER SUR [Ech]", 30)) << t.screen_text();
    ASSERT_EQ(write(far, "ABC", 3), 3);
    ASSERT_TRUE(t.wait_for([&] { return flat(t).find("41 42 43 ") != std::string::npos; }, 10))
        << t.screen_text();
    t.send_keys("\x1b");
    EXPECT_EQ(g().wait_status(10), 0) << t.screen_text();
    const std::string seen = g().run("unwatch; cat /tmp/" + dev + ".lines").output;
    const std::string after = g().run("kv360-guest-probe lines /dev/" + dev + " 0.01").output;
    std::printf("%s during the run:\n%safter:\n%s", c.device, seen.c_str(), after.c_str());
    const std::vector<std::string> lines = lines_of(seen);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find(c.before), std::string::npos) << seen;
    EXPECT_NE(seen.find(c.during), std::string::npos) << seen;
    EXPECT_NE(lines.back().find(c.before), std::string::npos) << seen;
    EXPECT_NE(after.find(c.before), std::string::npos) << after;
  }
  ASSERT_EQ(g().run("cd /root; clear").status, 0);
}

// KV360 runs a file of orders through the adapter against kv360-card while
// usbmon (debugfs) records the adapter's USB traffic: the modem lines are
// asked of ftdi_sio (a GET_MODEM_STATUS control transfer: request type c0,
// request 05) only when its counts of line changes moved, which they do
// not here, not before each character (a bulk-out transfer each).
TEST_F(GuestTest, Kv360AsksTheAdapterForItsModemLinesOnlyWhenTheyMayHaveChanged) {
  auto& t = g().console();
  e2e::TempDir dir;
  const std::string log = dir.path() + "/card.log";
  Card card(g().usb_far_end(), log);
  ASSERT_EQ(g().run("grep -q '^usbmon ' /proc/modules || insmod /lib/modules/usbmon.ko; "
                    "grep -q debugfs /proc/mounts || mount -t debugfs debugfs /sys/kernel/debug")
                .status,
            0);
  ASSERT_EQ(g().run("for i in $(seq 40); do printf 'ARR\\r\\nBRR\\r\\n'; done >/tmp/o.dat").status,
            0);
  ASSERT_EQ(g().run("cat /sys/kernel/debug/usb/usbmon/0u >/tmp/usb.mon & M=$!").status, 0);
  g().type("COM2=/dev/ttyUSB0 COM1=/dev/none kv360");
  ASSERT_TRUE(t.wait_text(25, kKeyPrompt, 30)) << t.screen_text();
  t.send_keys(" ");
  ASSERT_TRUE(t.wait_text(25, e2e::session::kFilePrompt, 10)) << t.screen_text();
  t.send_keys("/tmp/o.dat\r");
  ASSERT_TRUE(t.wait_for([&] { return t.screen_text().find(kEndBanner) != std::string::npos; }, 60))
      << t.screen_text();
  ASSERT_TRUE(t.wait_text(25, kKeyPrompt, 10)) << t.screen_text();
  t.send_keys("k");
  EXPECT_EQ(g().wait_status(10), 0) << t.screen_text();
  const std::string counts =
      g().run(
             "kill $M; wait $M 2>/dev/null; grep -c ' S Ci:.* s c0 05 ' /tmp/usb.mon; "
             "grep -c ' S Bo:' /tmp/usb.mon; rm /tmp/usb.mon")
          .output;
  // The last two lines are the counts; the shell may note the ended cat
  // ("Terminated") before them.
  int asks = -1, sends = -1;
  const std::vector<std::string> count_lines = lines_of(counts);
  if (count_lines.size() >= 2) {
    std::istringstream(count_lines[count_lines.size() - 2]) >> asks;
    std::istringstream(count_lines.back()) >> sends;
  }
  std::printf(
      "[ figures ] kv360 on ttyUSB0: %d GET_MODEM_STATUS transfers for %d bulk-out transfers\n",
      asks, sends);
  EXPECT_GE(sends, 200) << counts;
  EXPECT_GE(asks, 0) << counts;
  EXPECT_LT(asks * 10, sends) << counts;
  EXPECT_NE(file_text(log).find("B  RR  reset"), std::string::npos);
}

// The adapter pulled out while KV360 sends one echoed character after the
// other: whichever call meets the pull (a write, a read, a look at the
// modem lines, whose USB transfer then fails), the run ends with 57, not
// with a line's time-out (24). A control transfer sent after the pull
// fails only at the USB time-out (5 s, ETIMEDOUT), and only now and then
// does a pull land there (1 to 2 pulls in 15 when every character asked
// for the modem lines): KV360_GUEST_PULLS=15 pulls that often, a few orders
// apart; CI pulls once.
TEST_F(GuestTest, Kv360EndsWith57WhicheverCallMeetsThePulledAdapter) {
  const char* asked = std::getenv("KV360_GUEST_PULLS");
  const long pulls = asked != nullptr ? std::max(1L, std::strtol(asked, nullptr, 10)) : 1;
  int reboots = 0;
  for (long pull = 0; pull < pulls; ++pull) {
    SCOPED_TRACE("pull " + std::to_string(pull));
    auto& t = g().console();
    ASSERT_EQ(g().run("[ -s /tmp/p.dat ] || for i in $(seq 200); do echo BXXXXXXXXXXXXXXXXXXXX; "
                      "done >/tmp/p.dat")
                  .status,
              0);
    drain(g().usb_fd());
    auto far_end = std::make_unique<Echoer>(g().usb_fd());
    g().type("COM2=/dev/ttyUSB0 COM1=/dev/none kv360");
    ASSERT_TRUE(t.wait_text(25, kKeyPrompt, 30)) << t.screen_text();
    t.send_keys(" ");
    ASSERT_TRUE(t.wait_text(25, e2e::session::kFilePrompt, 10)) << t.screen_text();
    t.send_keys("/tmp/p.dat\r");
    // A few orders in, at a different count each time.
    const size_t xs = 30 + 17 * static_cast<size_t>(pull % 5);
    ASSERT_TRUE(t.wait_for([&] { return far_end->xs() >= xs; }, 30)) << t.screen_text();
    const auto pulled = SteadyClock::now();
    const std::string answer = g().qmp(R"({"execute":"device_del","arguments":{"id":"ftdi"}})");
    if (answer.empty() && reboots < 3) {
      // QEMU 7.2 itself ends with a segmentation fault now and then (about
      // one pull in 10) when the adapter is unplugged while it carries
      // traffic: the guest is booted again, and the pull tried again.
      ++reboots;
      std::printf(
          "[ note ] QEMU gave no answer to device_del (ended by a fault of its own, see "
          "dmesg); the guest is booted again and the pull tried again\n");
      far_end.reset();
      if (!boot_again("after QEMU ended")) FAIL() << failure_;
      --pull;
      continue;
    }
    ASSERT_NE(answer.find("\"return\""), std::string::npos) << answer;
    ASSERT_TRUE(g().wait_event("DEVICE_DELETED", 10));
    ASSERT_TRUE(t.wait_for([&] { return flat(t).find(kErrorHeading) != std::string::npos; }, 20))
        << t.screen_text();
    const double shown = seconds_since(pulled);
    ASSERT_TRUE(t.wait_text(25, kKeyPrompt, 10)) << t.screen_text();
    std::printf("[ figures ] kv360: error shown %.2f s after device_del\n", shown);
    EXPECT_NE(flat(t).find(kErrorHeading + " 57 "), std::string::npos) << t.screen_text();
    EXPECT_LT(shown, 8.0);
    t.send_keys("k");
    EXPECT_EQ(g().wait_status(10), 57) << t.screen_text();
    ASSERT_NE(g().qmp(R"({"execute":"device_add","arguments":{"driver":"usb-serial","id":"ftdi",)"
                      R"("chardev":"usb"}})")
                  .find("\"return\""),
              std::string::npos);
    ASSERT_EQ(g().run("waitfor /dev/ttyUSB0 20", 25).status, 0);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
