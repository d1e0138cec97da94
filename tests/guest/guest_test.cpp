// The programs on the kernel's real serial drivers: a 16550A UART (ttyS1) and
// an FTDI adapter on ftdi_sio (ttyUSB0) in a QEMU guest, the guest's serial
// console as the programs' terminal. The guest boots once for all the tests;
// when it cannot start, every test fails with the reason.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/session.h"
#include "guest/fixture.h"

namespace {

using namespace guest_test;  // NOLINT(google-build-using-namespace)

TEST_F(GuestTest, ConsoleIsTheShellsTerminalAndBothLinesHaveTheirDrivers) {
  auto size = g().run("stty size");
  EXPECT_EQ(size.status, 0);
  EXPECT_EQ(size.output, "25 80\n");
  auto term = g().run("echo $TERM $LANG; tty");
  EXPECT_EQ(term.output, "xterm C.UTF-8\n/dev/ttyS0\n");
  auto uart = g().run("grep '^1:' /proc/tty/driver/serial");
  EXPECT_NE(uart.output.find("uart:16550A"), std::string::npos) << uart.output;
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
  expect_in_order(screen, e2e::session::kDemoTranscript);
  e2e::session::expect_no_fault(screen);
  t.send_keys("k");
  EXPECT_EQ(g.wait_status(10), 0) << t.screen_text();
  const auto lines = g.run("unwatch; cat /tmp/" + device + ".lines");
  std::printf("%s during the run:\n%s", device.c_str(), lines.output.c_str());
  const auto after = g.run("kv360-guest-probe lines /dev/" + device + " 0.01");
  std::printf("%s after the run:\n%s", device.c_str(), after.output.c_str());
  // Given back as found: the settings before the run (the first line), up to
  // the modem lines, which the probe's own opening raises again.
  const auto settings = [](const std::string& text) { return text.substr(0, text.find(" dtr=")); };
  EXPECT_EQ(settings(after.output), settings(lines.output));
  EXPECT_NE(lines.output.find("speed=9600 data=8 stop=2 parity=none dtr=1 rts=1 cts=1 dsr=1 cd=1"),
            std::string::npos)
      << lines.output;
  expect_in_order(file_text(log), e2e::session::kDemoOrders);
}

TEST_F(GuestTest, Kv360RunsTheDemoThroughTheUart) { run_demo(g(), "ttyS1", g().uart_far_end()); }

TEST_F(GuestTest, Kv360RunsTheDemoThroughTheUsbAdapter) {
  run_demo(g(), "ttyUSB0", g().usb_far_end());
}

// KV360's time per echoed character against a one-thread C program doing
// the same write-then-read on the same line (kv360-guest-probe echo), both
// against a far end on the host that echoes at once, and against the same
// program waiting 0.1 ms before each byte as KV360 does (under QEMU without
// KVM a sleep that short costs far more than its 0.1 ms: the guest's timer
// is emulated, so this is the floor KV360's handshake can reach there).
// Printed figures only: QEMU's UART sends at once instead of at the baud
// rate, so these are the programs' and drivers' own costs, not a 9600
// line's.
struct EchoBenchCase {
  const char* device;
  const char* trigger;  // the UART's rx_trig_bytes during the run ("" for the USB adapter)
};

void echo_bench(guest::Guest& g, const EchoBenchCase& c) {
  const std::string dev = c.device;
  const int far = dev == "ttyS1" ? g.uart_fd() : g.usb_fd();
  const std::string trig = "/sys/class/tty/" + dev + "/rx_trig_bytes";
  if (*c.trigger != '\0') {
    ASSERT_EQ(g.run(std::string("echo ") + c.trigger + " >" + trig).status, 0);
    if (std::string(c.trigger) != "1") {
      // KV360 lowers the trigger where it may: to run it at the driver's
      // default, it is shown a plain file in the attribute's place.
      ASSERT_EQ(
          g.run(std::string("echo ") + c.trigger + " >/tmp/trig; mount -o bind /tmp/trig " + trig)
              .status,
          0);
    }
  }
  // Ten entries of 81 characters, each echoed: "B" (a plain order to card B,
  // no acknowledgement) and 80 "X".
  ASSERT_EQ(g.run("x=XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX").status, 0);
  ASSERT_EQ(g.run("for i in 0 1 2 3 4 5 6 7 8 9; do echo B$x$x; done >/tmp/b.dat").status, 0);
  const auto kv360_run = [&](double& us) {
    Echoer far_end(far);
    auto& t = g.console();
    g.type("COM2=/dev/" + dev + " COM1=/dev/none kv360");
    ASSERT_TRUE(t.wait_text(25, kKeyPrompt, 30)) << t.screen_text();
    t.send_keys(" ");
    ASSERT_TRUE(t.wait_text(25, e2e::session::kFilePrompt, 10)) << t.screen_text();
    t.send_keys("/tmp/b.dat\r");
    ASSERT_TRUE(
        t.wait_for([&] { return t.screen_text().find(kEndBanner) != std::string::npos; }, 120))
        << t.screen_text();
    ASSERT_TRUE(t.wait_text(25, kKeyPrompt, 10)) << t.screen_text();
    t.send_keys("k");
    ASSERT_EQ(g.wait_status(10), 0) << t.screen_text();
    EXPECT_EQ(far_end.xs(), 800u);
    us = far_end.mean_x_cycle_us();
  };
  // The one-thread program twice: the bare write-then-read, and with the
  // 0.1 ms KV360 waits before every character, the floor of its handshake.
  const auto c_run = [&](const std::string& delay) {
    Echoer far_end(far);
    const auto r = g.run("kv360-guest-probe echo /dev/" + dev + " 800" + delay, 120);
    EXPECT_EQ(r.status, 0) << r.output;
    const std::string own = r.output.substr(0, r.output.find('\n'));
    EXPECT_NE(own.find("lost=0"), std::string::npos) << own;
    return far_end.mean_x_cycle_us();
  };
  // Other guests and builds on the same machine move single figures by a
  // fifth: three rounds, each program in turn, and the medians.
  constexpr int kRounds = 3;
  std::vector<double> kv360_us, c_us, delayed_us, ratios;
  for (int round = 0; round < kRounds; ++round) {
    double us = 0;
    kv360_run(us);
    if (::testing::Test::HasFatalFailure()) return;
    kv360_us.push_back(us);
    c_us.push_back(c_run(""));
    delayed_us.push_back(c_run(" 100"));
    ratios.push_back(delayed_us.back() > 0 ? us / delayed_us.back() : 0.0);
  }
  if (*c.trigger != '\0' && std::string(c.trigger) != "1") {
    ASSERT_EQ(g.run("umount " + trig).status, 0);
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double kv = median(kv360_us), bare = median(c_us), delayed = median(delayed_us);
  std::string rounds;
  for (const double r : ratios) rounds += " " + std::to_string(r).substr(0, 4) + "x";
  std::printf(
      "[ figures ] %s%s%s: kv360 %.0f us per echoed character, one-thread C %.0f us: %.2fx; "
      "C with the 0.1 ms send delay %.0f us: %.2fx (medians of %d rounds; kv360 against the "
      "delayed C by round:%s)\n",
      c.device, *c.trigger != '\0' ? ", receive trigger " : "", c.trigger, kv, bare,
      bare > 0 ? kv / bare : 0.0, delayed, delayed > 0 ? kv / delayed : 0.0, kRounds,
      rounds.c_str());
}

TEST_F(GuestTest, EchoCycleOfKv360AgainstAOneThreadProgram) {
  for (const EchoBenchCase& c :
       {EchoBenchCase{"ttyS1", "1"}, EchoBenchCase{"ttyUSB0", ""}, EchoBenchCase{"ttyS1", "8"}}) {
    SCOPED_TRACE(std::string(c.device) + " " + c.trigger);
    echo_bench(g(), c);
    if (HasFatalFailure()) return;
  }
}

// The last `n` shares (the program's last moments, when it waited), at most
// 20 % each: a program that spins takes all of a core.
void expect_idle_at_the_end(const std::vector<int>& samples, size_t n, const char* name) {
  ASSERT_GE(samples.size(), n) << name;
  std::string shown;
  for (int s : samples) shown += std::to_string(s) + " ";
  std::printf("%s CPU %% per half second: %s\n", name, shown.c_str());
  for (size_t i = samples.size() - n; i < samples.size(); ++i) {
    EXPECT_LE(samples[i], 20) << name << ": " << shown;
  }
}

// PORTVUE watches ttyUSB0 (PORTVUE.CFG, COM2) while the far end streams; the
// adapter is pulled out: the monitor goes on on SECOURS1.CFG's ttyS1 (COM1)
// with two tones, and shows what ttyS1 then receives. The adapter plugged back
// is what the next test starts on.
TEST_F(GuestTest, PortvueGoesOnOnItsFallbackWhenTheAdapterIsPulled) {
  again_if_qemu_ends([&] {
    auto& t = g().console();
    const std::string modes = console_modes(g());
    ASSERT_EQ(g().run("cpuwatch portvue").status, 0);
    g().type("COM2=/dev/ttyUSB0 COM1=/dev/ttyS1 portvue");
    FarEndStream usb(g().usb_fd(), "ABCDEFGHIJKLMNOPQRSTUVWXYZ", 200);
    ASSERT_TRUE(t.wait_for([&] { return flat(t).find("4B 4C 4D ") != std::string::npos; }, 30))
        << t.screen_text();
    const size_t bells_before = bells(t);
    FarEndStream uart(g().uart_fd(), "0123456789", 100);
    const auto pulled = SteadyClock::now();
    unplug(g());
    const std::regex fallback_bytes("(3[0-9] ){3}");
    ASSERT_TRUE(t.wait_for(
        [&] {
          const std::string s = flat(t);
          return std::regex_search(s, fallback_bytes);
        },
        20))
        << t.screen_text();
    const double recovered = seconds_since(pulled);
    std::printf("[ figures ] portvue: %.2f s from device_del to the fallback's bytes shown\n",
                recovered);
    EXPECT_LT(recovered, 5.0);
    EXPECT_EQ(bells(t, 0) - bells_before, 2u) << t.screen_text();
    // The grid goes on with what ttyS1 receives: twice a screen that changed.
    for (int i = 0; i < 2; ++i) {
      const std::string before = flat(t);
      ASSERT_TRUE(t.wait_for(
          [&] {
            const std::string now = flat(t);
            return now != before && std::regex_search(now, fallback_bytes);
          },
          10))
          << t.screen_text();
    }
    uart.stop();
    usb.stop();
    t.wait_for([] { return false; }, 1.5);  // the monitor waiting on a quiet line
    t.send_keys("\x1b");
    EXPECT_EQ(g().wait_status(10), 0) << t.screen_text();
    expect_idle_at_the_end(cpu_samples(g(), "portvue"), 2, "portvue");
    EXPECT_EQ(console_modes(g()), modes);
    plug(g());
  });
}

// KV360 waits for the acknowledgement of a motion order (the card never
// sends it) when the adapter is pulled out: error 57 on the screen, the key
// prompt, no spinning meanwhile, and status 57 after the key.
TEST_F(GuestTest, Kv360EndsWith57WhenTheAdapterIsPulledMidOrder) {
  again_if_qemu_ends([&] {
    auto& t = g().console();
    e2e::TempDir dir;
    const std::string log = dir.path() + "/card.log";
    Card card(g().usb_far_end(), log, {"--no-ack"});
    const std::string modes = console_modes(g());
    ASSERT_EQ(g().run("printf 'ARR\\r\\nAHG100G250\\r\\n' >/tmp/m.dat").status, 0);
    ASSERT_EQ(g().run("cpuwatch kv360").status, 0);
    g().type("COM2=/dev/ttyUSB0 COM1=/dev/none kv360");
    ASSERT_TRUE(t.wait_text(25, kKeyPrompt, 30)) << t.screen_text();
    t.send_keys(" ");
    ASSERT_TRUE(t.wait_text(25, e2e::session::kFilePrompt, 10)) << t.screen_text();
    t.send_keys("/tmp/m.dat\r");
    ASSERT_TRUE(
        t.wait_for([&] { return file_text(log).find("A  HG 100 G 250") != std::string::npos; }, 30))
        << t.screen_text();
    const auto pulled = SteadyClock::now();
    unplug(g());
    ASSERT_TRUE(t.wait_for([&] { return flat(t).find(kErrorHeading) != std::string::npos; }, 20))
        << t.screen_text();
    std::printf("[ figures ] kv360: error shown %.2f s after device_del\n", seconds_since(pulled));
    const std::string screen = flat(t);
    EXPECT_NE(screen.find(kErrorHeading + " 57 "), std::string::npos) << t.screen_text();
    EXPECT_NE(t.row_text(25).find(kKeyPrompt), std::string::npos) << t.screen_text();
    t.wait_for([] { return false; }, 1.5);  // the key wait
    t.send_keys("k");
    EXPECT_EQ(g().wait_status(10), 57) << t.screen_text();
    expect_idle_at_the_end(cpu_samples(g(), "kv360"), 2, "kv360");
    EXPECT_EQ(console_modes(g()), modes);
    plug(g());
  });
}

// A real break on the line PORTVUE watches (ttyS2; SECOURS1.CFG names the
// same line): the driver marks it in-band (PARMRK), the read reports the line
// error, the monitor recovers on the same line with two tones, and the grid
// goes on with what the line then receives.
TEST_F(GuestTest, PortvueRecoversFromABreakOnItsLine) {
  auto& t = g().console();
  const std::string breaks_before = g().run("grep '^2:' /proc/tty/driver/serial").output;
  ASSERT_EQ(g().run("export PORTVUE_LOG=/tmp/break.log").status, 0);
  g().type("COM2=/dev/ttyS2 COM1=/dev/ttyS2 portvue");
  FarEndStream line(g().break_line_fd(), "abcdefghijklmnopqrstuvwxyz", 100);
  ASSERT_TRUE(t.wait_for([&] { return flat(t).find("6B 6C 6D ") != std::string::npos; }, 30))
      << t.screen_text();
  const size_t bells_before = bells(t);
  g().send_break();
  ASSERT_TRUE(t.wait_for([&] { return bells(t) >= bells_before + 2; }, 10)) << t.screen_text();
  for (int i = 0; i < 2; ++i) {
    const std::string before = flat(t);
    ASSERT_TRUE(t.wait_for(
        [&] {
          const std::string now = flat(t);
          return now != before && now.find("6B 6C 6D ") != std::string::npos;
        },
        10))
        << t.screen_text();
  }
  line.stop();
  t.send_keys("\x1b");
  EXPECT_EQ(g().wait_status(10), 0) << t.screen_text();
  EXPECT_EQ(bells(t) - bells_before, 2u);
  const std::string breaks = g().run("grep '^2:' /proc/tty/driver/serial").output;
  std::printf("ttyS2 before: %safter: %s", breaks_before.c_str(), breaks.c_str());
  EXPECT_NE(breaks.find("brk:1"), std::string::npos) << breaks;
  // The capture file names the line error as the cause of the recovery.
  const std::string log = g().run("unset PORTVUE_LOG; grep error /tmp/break.log").output;
  EXPECT_NE(log.find("line error: error 57"), std::string::npos) << log;
  EXPECT_NE(log.find("recovery: error 57"), std::string::npos) << log;
}

// The 8250's loopback mode (set by kv360-guest-probe hold) gives the modem
// lines a far end QEMU does not: CTS follows RTS and DSR follows DTR. KV360
// on ttyS1 in loopback reads its own start-up letters back as their echoes
// and sends "A" after "A" (no "?" comes); the host then has the helper drop
// RTS (CTS goes off) or DTR (DSR goes off): the send waiting for that line
// ends with error 24 after the line's time-out, 1 s for both in KV360's fixed
// settings, and the close after the key does not wait for the held bytes.
// CD cannot be tried this way: in loopback it follows OUT2, which the PC
// 8250 driver holds on (it gates the UART's interrupt), and KV360 does not
// watch CD.
struct HeldLineCase {
  const char* dropped;  // the line the helper drops
  const char* seen;     // the modem line that goes off with it
};

TEST_F(GuestTest, Kv360EndsWith24WhenTheUartsLoopbackDropsAWatchedLine) {
  for (const HeldLineCase& c : {HeldLineCase{"rts", "cts=0"}, HeldLineCase{"dtr", "dsr=0"}}) {
    SCOPED_TRACE(c.dropped);
    auto& t = g().console();
    const std::string modes = console_modes(g());
    const auto held = g().run(std::string("kv360-guest-probe hold /dev/ttyS1 /dev/ttyS2 ") +
                              c.dropped + " >/tmp/hold.out; cat /tmp/hold.out");
    ASSERT_EQ(held.status, 0) << held.output;
    std::string pid = held.output.substr(held.output.find("pid=") + 4);
    pid = pid.substr(0, pid.find('\n'));
    ASSERT_EQ(g().run("printf 'ARR\\r\\n' >/tmp/h.dat").status, 0);
    g().type("COM2=/dev/ttyS1 COM1=/dev/none kv360");
    ASSERT_TRUE(t.wait_text(25, kKeyPrompt, 30)) << t.screen_text();
    t.send_keys(" ");
    ASSERT_TRUE(t.wait_text(25, e2e::session::kFilePrompt, 10)) << t.screen_text();
    t.send_keys("/tmp/h.dat\r");
    // The start-up exchange going round: "A" after "A" on the screen.
    ASSERT_TRUE(t.wait_for([&] { return flat(t).find("AAAA") != std::string::npos; }, 30))
        << t.screen_text();
    const char trigger = 'x';
    ASSERT_EQ(write(g().break_line_fd(), &trigger, 1), 1);
    const auto dropped = SteadyClock::now();
    ASSERT_TRUE(t.wait_for([&] { return flat(t).find(kErrorHeading) != std::string::npos; }, 20))
        << t.screen_text();
    const double ended = seconds_since(dropped);
    // The number follows the heading in a write of its own: read once the
    // key prompt is there.
    ASSERT_TRUE(t.wait_text(25, kKeyPrompt, 10)) << t.screen_text();
    EXPECT_NE(flat(t).find(kErrorHeading + " 24 "), std::string::npos) << t.screen_text();
    const auto key = SteadyClock::now();
    t.send_keys("k");
    const auto status = g().wait_status(10);
    const double closed = seconds_since(key);
    EXPECT_EQ(status, 24) << t.screen_text();
    std::printf(
        "[ figures ] kv360 on ttyS1 in loopback, %s dropped: error 24 %.2f s after, "
        "ended %.2f s after the key\n",
        c.dropped, ended, closed);
    // The 1 s time-out, plus the guest's time to see the trigger byte.
    EXPECT_GE(ended, 0.9);
    EXPECT_LT(ended, 3.0);
    EXPECT_LT(closed, 3.0);
    std::string stop = "kill " + pid;
    stop += "; while kill -0 " + pid;
    stop += " 2>/dev/null; do usleep 20000; done; cat /tmp/hold.out";
    const auto report = g().run(stop);
    std::printf("%s", report.output.c_str());
    // The helper gone, the UART is out of its loopback: the next user of
    // ttyS1 reads its far end again.
    EXPECT_NE(report.output.find(c.seen), std::string::npos) << report.output;
    EXPECT_EQ(console_modes(g()), modes);
  }
}

// Writes `bytes` on a far end at `rate` bytes per second (16 at a time, each
// block when the rate has it due), from a thread of its own; done() once all
// are written.
class PacedWriter {
 public:
  PacedWriter(int fd, std::string bytes, double rate)
      : fd_(fd), bytes_(std::move(bytes)), rate_(rate), thread_([this] { run(); }) {}
  ~PacedWriter() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool done() const { return done_; }

 private:
  void run() {
    const auto start = SteadyClock::now();
    for (size_t at = 0; at < bytes_.size() && !stop_;) {
      const auto due = start + std::chrono::microseconds(
                                   static_cast<long long>(static_cast<double>(at) * 1e6 / rate_));
      {
        std::unique_lock lock(mu_);
        if (cv_.wait_until(lock, due, [&] { return stop_.load(); })) return;
      }
      const size_t n = std::min<size_t>(16, bytes_.size() - at);
      const ssize_t put = write(fd_, bytes_.data() + at, n);
      if (put > 0) {
        at += static_cast<size_t>(put);
      } else {
        pollfd p{fd_, POLLOUT, 0};
        poll(&p, 1, 10);
      }
    }
    done_ = true;
  }
  int fd_;
  std::string bytes_;
  double rate_;
  std::atomic<bool> stop_{false}, done_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
};

// The MD5 of `text` as md5sum prints it (the guest's busybox computes the
// same over its capture).
std::string md5_of(const std::string& text) {
  e2e::TempDir dir;
  const std::string path = dir.path() + "/text";
  std::ofstream(path, std::ios::binary) << text;
  std::string out(32, '\0');
  FILE* p = popen(("md5sum < " + path).c_str(), "r");
  if (p == nullptr) return "";
  const size_t got = fread(out.data(), 1, out.size(), p);
  pclose(p);
  out.resize(got);
  return out;
}

// Each byte's hex digits on a line of their own: what the guest's awk makes
// of a capture file's RX lines (rxdigest in the guest).
std::string hex_lines(std::string_view bytes) {
  std::string out;
  for (unsigned char b : bytes) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X\n", b);
    out += buf;
  }
  return out;
}

// The paced stream's size: 40 KB (21 s) unless KV360_GUEST_STREAM_BYTES
// asks for more, as for a megabyte (9 minutes), which is too long for CI.
size_t stream_bytes() {
  const char* asked = std::getenv("KV360_GUEST_STREAM_BYTES");
  const long n = asked != nullptr ? std::strtol(asked, nullptr, 10) : 0;
  return n > 100 ? static_cast<size_t>(n) : 40000;
}

// PORTVUE watches ttyUSB0 at 19200 while the far end sends random bytes
// paced at the line's 1920 bytes per second (stream_bytes). Every byte
// reaches the capture file in order, the grid's last two rows hold the last
// bytes, and nothing overflows or recovers.
TEST_F(GuestTest, PortvueKeepsUpWithAPaced19200StreamOnTheUsbAdapter) {
  auto& t = g().console();
  std::mt19937 random(19200);
  std::string bytes;
  const size_t size = stream_bytes();
  while (bytes.size() < size || bytes.size() % 18 != 7) {
    bytes += static_cast<char>(random() & 0xFF);
  }
  ASSERT_EQ(g().run("mkdir -p /tmp/fl; cd /tmp/fl; cp /root/SECOURS1.CFG .; "
                    "echo COM2:19200,N,8,1,CS0,DS0,CD0,OP0 >PORTVUE.CFG")
                .status,
            0);
  ASSERT_EQ(g().run("cpuwatch portvue").status, 0);
  g().type("PORTVUE_LOG=/tmp/fl.log COM2=/dev/ttyUSB0 COM1=/dev/ttyS1 portvue");
  ASSERT_TRUE(t.wait_text(25, "APPUYER SUR [Ech]", 30)) << t.screen_text();
  const size_t bells_before = bells(t);
  const auto start = SteadyClock::now();
  PacedWriter line(g().usb_fd(), bytes, 1920);
  ASSERT_TRUE(
      t.wait_for([&] { return line.done(); }, 20 + static_cast<double>(bytes.size()) / 1920));
  const double sent_s = seconds_since(start);
  const size_t last_row = bytes.size() / 18 * 18;
  ASSERT_TRUE(t.wait_for(
      [&] { return t.cells_text(23, 3, 21) == e2e::session::hex_cells(bytes.substr(last_row)); },
      10))
      << t.screen_text();
  EXPECT_EQ(t.cells_text(22, 3, 54), e2e::session::hex_cells(bytes.substr(last_row - 18, 18)));
  std::string signs;
  for (unsigned char b : bytes.substr(last_row - 18, 18)) signs += e2e::session::sign_of(b);
  EXPECT_EQ(t.cells_text(22, 58, 18), signs);
  EXPECT_EQ(bells(t) - bells_before, 0u) << t.screen_text();
  t.send_keys("\x1b");
  EXPECT_EQ(g().wait_status(10), 0) << t.screen_text();
  ASSERT_EQ(g().run("cd /root").status, 0);
  std::vector<int> cpu = cpu_samples(g(), "portvue");
  long sum = 0;
  for (int c : cpu) sum += c;
  std::printf(
      "[ figures ] portvue, %zu bytes paced at 1920/s on ttyUSB0 in %.1f s: "
      "CPU %.1f %% on average over %zu half seconds\n",
      bytes.size(), sent_s,
      cpu.empty() ? 0.0 : static_cast<double>(sum) / static_cast<double>(cpu.size()), cpu.size());
  // The capture: exactly the stream (the count and the digest), and no EV
  // line but the end.
  const auto digest = g().run("rxdigest /tmp/fl.log " + std::to_string(bytes.size()),
                              20 + static_cast<double>(bytes.size()) / 20000);
  EXPECT_EQ(digest.output,
            std::to_string(bytes.size()) + "\n" + md5_of(hex_lines(bytes)) + "  -\n");
  const auto events = g().run("grep ' EV ' /tmp/fl.log; rm /tmp/fl.log");
  EXPECT_EQ(events.output.find("overflow"), std::string::npos) << events.output;
  EXPECT_EQ(events.output.find("recovery"), std::string::npos) << events.output;
  EXPECT_EQ(events.output.find("error"), std::string::npos) << events.output;
  EXPECT_NE(events.output.find("end: Esc"), std::string::npos) << events.output;
}

// The monitor back on the adapter (the replugs helper's "r"): a byte of its
// own sent on the adapter's far end, again each half second (what comes
// before the monitor has set the line up is flushed), and once the grid
// shows it (the opening done) the helper is told to count, then waited for
// ("a").
bool counted_on_the_adapter(guest::Guest& g, uint8_t marker) {
  auto& t = g.console();
  if (!wait_byte(g.uart_fd(), 'r', 20)) return false;
  const std::string cell = e2e::session::hex_cells(std::string(1, static_cast<char>(marker)));
  const auto shown = [&] { return flat(t).find(cell) != std::string::npos; };
  for (int tries = 0; !shown(); ++tries) {
    if (tries == 20 || write(g.usb_fd(), &marker, 1) != 1) return false;
    t.wait_for(shown, 0.5);
  }
  const char go = 'g';
  if (write(g.uart_fd(), &go, 1) != 1) return false;
  return wait_byte(g.uart_fd(), 'a', 10);
}

// The adapter pulled out and plugged back kReplugs times while PORTVUE runs:
// each pull is a recovery onto ttyS2 (SECOURS1.CFG, rewritten in the guest by
// the replugs helper), each break then sent on ttyS2 a recovery back onto
// the adapter. Two tones each time, the same descriptors and threads every
// time the monitor is back on the adapter and shows what it receives there,
// Esc ends it.
TEST_F(GuestTest, PortvueSurvivesTheAdapterPulledAndPluggedBackRepeatedly) {
  again_if_qemu_ends([&] {
    constexpr int kReplugs = 20;
    auto& t = g().console();
    drain(g().uart_fd());
    ASSERT_EQ(
        g().run("mkdir -p /tmp/fl; cd /tmp/fl; echo COM2:9600,N,8,1,CS0,DS0,CD0,OP0 >PORTVUE.CFG")
            .status,
        0);
    ASSERT_EQ(g().run("replugs").status, 0);
    g().type("COM2=/dev/ttyUSB0 COM1=/dev/ttyS2 portvue");
    // A byte of each pass's own, none of which the lines send otherwise.
    ASSERT_TRUE(counted_on_the_adapter(g(), 0xA0)) << t.screen_text();
    const size_t bells_at_start = bells(t);
    const auto start = SteadyClock::now();
    for (int i = 0; i < kReplugs; ++i) {
      const size_t bells_before = bells(t);
      unplug(g());
      ASSERT_TRUE(t.wait_for([&] { return bells(t) >= bells_before + 2; }, 10))
          << "pull " << i << "\n"
          << t.screen_text();
      ASSERT_NE(g().qmp(kPlug).find("\"return\""), std::string::npos);
      ASSERT_TRUE(wait_byte(g().uart_fd(), 'b', 20)) << "plug " << i << "\n" << t.screen_text();
      g().send_break();
      ASSERT_TRUE(t.wait_for([&] { return bells(t) >= bells_before + 4; }, 10))
          << "break " << i << "\n"
          << t.screen_text();
      ASSERT_TRUE(counted_on_the_adapter(g(), static_cast<uint8_t>(0xA1 + i)))
          << "back " << i << "\n"
          << t.screen_text();
    }
    const double took = seconds_since(start);
    t.send_keys("\x1b");
    EXPECT_EQ(g().wait_status(10), 0) << t.screen_text();
    EXPECT_EQ(bells(t) - bells_at_start, 4u * kReplugs) << t.screen_text();
    ASSERT_EQ(g().run("cd /root").status, 0);
    const std::string counts = g().run("cat /tmp/replug.counts").output;
    std::printf(
        "[ figures ] portvue: %d pulls and plugs in %.1f s; descriptors and threads on "
        "the adapter each time:\n%s",
        kReplugs, took, counts.c_str());
    // Each count is taken once the monitor shows what the adapter receives,
    // its opening done: the first, at the start, is the reference.
    std::vector<std::string> seen;
    std::istringstream lines(counts);
    for (std::string line; std::getline(lines, line);) seen.push_back(line);
    ASSERT_EQ(seen.size(), static_cast<size_t>(kReplugs) + 1) << counts;
    for (size_t i = 1; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i], seen[0]) << "back on the adapter the " << i << "th time";
    }
  });
}

// PORTVUE, tio and picocom in turn on ttyUSB0 at 19200, each while the far
// end sends the same 6 s of letters at the line's 1920 bytes per second: the
// CPU time each takes, printed with the ratio (a figure, not a check).
TEST_F(GuestTest, PortvueCpuBesideTioAndPicocomAtAPaced19200Line) {
  auto& t = g().console();
  struct Program {
    const char* name;
    std::string line;
    const char* quit;
    double cpu_s = 0;
  };
  std::vector<Program> programs = {
      {"portvue", "COM2=/dev/ttyUSB0 COM1=/dev/ttyS1 portvue", "\x1b"},
      {"tio", "tio -b 19200 /dev/ttyUSB0", "\x14q"},
      {"picocom", "picocom -q -b 19200 /dev/ttyUSB0", "\x01\x18"},
  };
  std::string letters;
  for (int i = 0; i < 6 * 1920; ++i) letters += static_cast<char>('A' + i % 26);
  ASSERT_EQ(g().run("mkdir -p /tmp/fl; cd /tmp/fl; cp /root/SECOURS1.CFG .; "
                    "echo COM2:19200,N,8,1,CS0,DS0,CD0,OP0 >PORTVUE.CFG")
                .status,
            0);
  ASSERT_EQ(g().run("M=$(stty -g)").status, 0);  // the console's modes, given back after each
  for (Program& p : programs) {
    ASSERT_EQ(g().run(std::string("cpuwatch ") + p.name).status, 0);
    g().type(p.line);
    t.wait_for([] { return false; }, 1.5);  // the program opening its line
    {
      PacedWriter line(g().usb_fd(), letters, 1920);
      ASSERT_TRUE(t.wait_for([&] { return line.done(); }, 20)) << p.name;
    }
    t.wait_for([] { return false; }, 0.5);  // the last bytes shown
    t.send_keys(p.quit);
    EXPECT_TRUE(g().wait_status(10).has_value()) << p.name << "\n" << t.screen_text();
    ASSERT_EQ(g().run("stty $M").status, 0) << p.name << "\n" << t.screen_text();
    for (int share : cpu_samples(g(), p.name)) p.cpu_s += share / 100.0 * 0.5;
  }
  ASSERT_EQ(g().run("cd /root; clear").status, 0);
  std::printf(
      "[ figures ] CPU time for %zu bytes at 1920 bytes/s on ttyUSB0: portvue %.2f s, tio %.2f s, "
      "picocom %.2f s; portvue / tio %.2f, portvue / picocom %.2f\n",
      letters.size(), programs[0].cpu_s, programs[1].cpu_s, programs[2].cpu_s,
      programs[1].cpu_s > 0 ? programs[0].cpu_s / programs[1].cpu_s : 0.0,
      programs[2].cpu_s > 0 ? programs[0].cpu_s / programs[2].cpu_s : 0.0);
}

}  // namespace
