// The USB adapter pulled out (QMP device_del) at the moments a program is in
// the calls a vanished device can meet: its open and set-up (USB control
// transfers on ftdi_sio), a long order being sent and echoed, and the close. Each ends with a
// numbered error or a recovery, soon (well inside the 5 s a USB control transfer may wait), without
// spinning, with the console's modes given back, and with the port free for the next start on the
// adapter plugged back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "guest/fixture.h"

namespace {

using namespace guest_test;  // NOLINT(google-build-using-namespace)

// Where KV360 is when the adapter goes, and what it may then end with.
struct Kv360Pull {
  const char* when;
  // Up to the pull, from the key prompt of KV360's help page; the moment of
  // the pull.
  std::function<SteadyClock::time_point(guest::Guest&, const Echoer&)> pull;
  std::vector<int> numbers;  // the errors it may show (none: it ends without one)
  int rounds = 1;
};

int shown_error(const std::string& screen) {
  const size_t at = screen.find(kErrorHeading);
  if (at == std::string::npos) return -1;
  return static_cast<int>(std::strtol(screen.c_str() + at + kErrorHeading.size(), nullptr, 10));
}

// The port free again: no lock file left beside it, no program holding it.
void expect_port_free(guest::Guest& g) {
  const auto locks = g.run("ls /var/lock /run/lock | grep -c USB");
  EXPECT_EQ(locks.output, "0\n");
  EXPECT_EQ(g.run("pidof kv360 || echo none").output, "none\n");
}

TEST_F(GuestTest, Kv360EndsWithANumberedErrorWhereverTheAdapterIsPulled) {
  again_if_qemu_ends([&] {
    auto& t = g().console();
    // Ten entries of 161 characters, each echoed: "B" (a plain order to card
    // B) and 160 "X"; and one short entry.
    ASSERT_EQ(g().run("x=XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX; x=$x$x$x$x").status, 0);
    ASSERT_EQ(g().run("for i in 0 1 2 3 4 5 6 7 8 9; do echo B$x; done >/tmp/long.dat").status, 0);
    ASSERT_EQ(g().run("echo BXX >/tmp/short.dat").status, 0);
    const auto at_file_prompt = [&](const char* file) {
      t.send_keys(" ");
      EXPECT_TRUE(t.wait_text(25, e2e::session::kFilePrompt, 10)) << t.screen_text();
      t.send_keys(std::string(file) + "\r");
    };
    const std::vector<Kv360Pull> cases = {
        // As soon as the port is opened (the probe's inotify watch tells): the
        // pull lands in the driver's open or before the first tcgetattr, which
        // then fails with EIO (68: the port is not there), or once the port is
        // set up (57 at the first send); tried a few times, since where it
        // lands varies.
        {"just after open(2)",
         [&](guest::Guest& g, const Echoer&) {
           t.send_keys(" ");
           EXPECT_TRUE(wait_byte(g.uart_fd(), 'o', 10)) << t.screen_text();
           const auto at = SteadyClock::now();
           unplug(g);
           EXPECT_TRUE(t.wait_for(
               [&] {
                 return flat(t).find(kErrorHeading) != std::string::npos ||
                        t.row_text(25).find(e2e::session::kFilePrompt) != std::string::npos;
               },
               10))
               << t.screen_text();
           if (flat(t).find(kErrorHeading) == std::string::npos) t.send_keys("/tmp/long.dat\r");
           return at;
         },
         {57, 68},
         3},
        // Mid-order: every character goes out after a look at CTS and DSR and
        // waits for its echo.
        {"mid-order",
         [&](guest::Guest& g, const Echoer& far) {
           at_file_prompt("/tmp/long.dat");
           EXPECT_TRUE(t.wait_for([&] { return far.seen() >= 200; }, 30)) << t.screen_text();
           const auto at = SteadyClock::now();
           unplug(g);
           return at;
         },
         {57}},
        // At the end of a run that went well: the key closes the port, which
        // drains what is left and gives the settings back.
        {"at the close",
         [&](guest::Guest& g, const Echoer&) {
           at_file_prompt("/tmp/short.dat");
           EXPECT_TRUE(t.wait_for(
               [&] {
                 return flat(t).find(kEndBanner) != std::string::npos &&
                        t.row_text(25).find(kKeyPrompt) != std::string::npos;
               },
               30))
               << t.screen_text();
           t.send_keys("k");
           const auto at = SteadyClock::now();
           unplug(g);
           return at;
         },
         {}},
    };
    ASSERT_EQ(g().run("o() { kv360-guest-probe opened $1 $2 20 & }").status, 0);
    for (const Kv360Pull& c : cases) {
      for (int round = 0; round < c.rounds; ++round) {
        SCOPED_TRACE(c.when);
        if (c.rounds > 1) {
          drain(g().uart_fd());
          const size_t from = t.raw_output().size();
          ASSERT_EQ(g().run("o /dev/ttyUSB0 /dev/ttyS1").status, 0);
          ASSERT_TRUE(t.wait_for(
              [&] { return t.raw_output().find("watching", from) != std::string::npos; }, 10));
        }
        const std::string modes = console_modes(g());
        ASSERT_EQ(g().run("cpuwatch kv360").status, 0);
        std::optional<int> status;
        double shown_s = 0;
        std::string said;  // what the console shows after the key: the failed run's line
        int number = -1;
        {
          Echoer far(g().usb_fd());
          g().type("COM2=/dev/ttyUSB0 COM1=/dev/none kv360");
          ASSERT_TRUE(t.wait_text(25, kKeyPrompt, 30)) << t.screen_text();
          const auto pulled = c.pull(g(), far);
          if (HasFatalFailure()) return;
          if (c.numbers.empty()) {
            status = g().wait_status(10);
            shown_s = seconds_since(pulled);
          } else {
            ASSERT_TRUE(t.wait_for(
                [&] {
                  return flat(t).find(kErrorHeading) != std::string::npos &&
                         t.row_text(25).find(kKeyPrompt) != std::string::npos;
                },
                20))
                << t.screen_text();
            shown_s = seconds_since(pulled);
            number = shown_error(flat(t));
            t.wait_for([] { return false; }, 1.5);  // the key wait, for the CPU shares
            const size_t ended_from = t.raw_output().size();
            t.send_keys("k");
            status = g().wait_status(10);
            said = t.raw_output().substr(ended_from);
            said = said.substr(0, said.find("=END="));
          }
        }
        std::printf(
            "[ figures ] kv360, adapter pulled %s: %s %d, %.2f s after device_del, status %d\n",
            c.when, number < 0 ? "no error" : "error", number, shown_s, status.value_or(-1));
        if (c.numbers.empty()) {
          EXPECT_EQ(status, 0) << t.screen_text();
        } else {
          EXPECT_NE(std::find(c.numbers.begin(), c.numbers.end(), number), c.numbers.end())
              << t.screen_text();
          EXPECT_EQ(status, number) << t.screen_text();
          // The failed run's line: a device that went away, not one that
          // never was a terminal.
          EXPECT_NE(said.find("kv360: error " + std::to_string(number)), std::string::npos) << said;
          EXPECT_EQ(said.find("not a terminal"), std::string::npos) << said;
          // Not the end of a USB control transfer's time-out (5 s).
          EXPECT_LT(shown_s, 4.0);
          const std::vector<int> cpu = cpu_samples(g(), "kv360");
          ASSERT_GE(cpu.size(), 2u);
          EXPECT_LE(cpu[cpu.size() - 2], 20);
          EXPECT_LE(cpu.back(), 20);
        }
        EXPECT_EQ(console_modes(g()), modes);
        plug(g());
        expect_port_free(g());
      }
    }
    // The adapter plugged back serves the next start as the first did.
    Echoer far(g().usb_fd());
    g().type("COM2=/dev/ttyUSB0 COM1=/dev/none kv360");
    ASSERT_TRUE(t.wait_text(25, kKeyPrompt, 30)) << t.screen_text();
    at_file_prompt("/tmp/short.dat");
    ASSERT_TRUE(t.wait_for([&] { return flat(t).find(kEndBanner) != std::string::npos; }, 30))
        << t.screen_text();
    ASSERT_TRUE(t.wait_text(25, kKeyPrompt, 10)) << t.screen_text();
    t.send_keys("k");
    EXPECT_EQ(g().wait_status(10), 0) << t.screen_text();
  });
}

// PORTVUE watching the adapter with every modem line looked at (CTS, DSR and
// CD, and DSR and CD at the opening), so each opening asks the adapter for
// them: the adapter pulled just after PORTVUE opens it, and mid-stream. Each
// time a recovery onto SECOURS1.CFG's ttyS1 (two tones, what ttyS1 receives
// in the grid), the capture naming the error, Esc ending it.
struct PortvuePull {
  const char* when;
  bool at_open;
};

TEST_F(GuestTest, PortvueGoesOnOnItsFallbackWhenTheWatchedAdapterIsPulled) {
  again_if_qemu_ends([&] {
    auto& t = g().console();
    ASSERT_EQ(g().run("mkdir -p /tmp/pw; cd /tmp/pw").status, 0);
    ASSERT_EQ(g().run("cp /root/SECOURS1.CFG .").status, 0);
    ASSERT_EQ(g().run("echo COM2:9600,N,8,1,CS1000,DS1000,CD1000,OP1000 >PORTVUE.CFG").status, 0);
    ASSERT_EQ(g().run("o() { kv360-guest-probe opened $1 $2 20 & }").status, 0);
    const std::regex fallback_bytes("(3[0-9] ){3}");
    for (const PortvuePull& c : {PortvuePull{"just after open(2)", true}, {"mid-stream", false}}) {
      SCOPED_TRACE(c.when);
      const std::string modes = console_modes(g());
      drain(g().uart_fd());
      if (c.at_open) {
        const size_t from = t.raw_output().size();
        ASSERT_EQ(g().run("o /dev/ttyUSB0 /dev/ttyS1").status, 0);
        ASSERT_TRUE(t.wait_for(
            [&] { return t.raw_output().find("watching", from) != std::string::npos; }, 10));
      }
      ASSERT_EQ(g().run("cpuwatch portvue").status, 0);
      const size_t bells_before = bells(t);
      g().type("PORTVUE_LOG=/tmp/pw.log COM2=/dev/ttyUSB0 COM1=/dev/ttyS1 portvue");
      SteadyClock::time_point pulled;
      {
        std::optional<FarEndStream> usb;
        if (c.at_open) {
          ASSERT_TRUE(wait_byte(g().uart_fd(), 'o', 20)) << t.screen_text();
        } else {
          usb.emplace(g().usb_fd(), "ABCDEFGHIJKLMNOPQRSTUVWXYZ", 200, FarEndStream::Full::skip);
          ASSERT_TRUE(
              t.wait_for([&] { return flat(t).find("4B 4C 4D ") != std::string::npos; }, 30))
              << t.screen_text();
        }
        pulled = SteadyClock::now();
        unplug(g());
      }
      double recovered = 0;
      {
        FarEndStream uart(g().uart_fd(), "0123456789", 100, FarEndStream::Full::skip);
        ASSERT_TRUE(t.wait_for(
            [&] {
              const std::string s = flat(t);
              return std::regex_search(s, fallback_bytes);
            },
            10))
            << t.screen_text();
        recovered = seconds_since(pulled);
      }
      EXPECT_EQ(bells(t) - bells_before, 2u) << t.screen_text();
      t.wait_for([] { return false; }, 1.5);  // the monitor on a quiet line, for the CPU shares
      t.send_keys("\x1b");
      EXPECT_EQ(g().wait_status(10), 0) << t.screen_text();
      const std::string log = g().run("grep -o 'recovery: error [0-9]*' /tmp/pw.log").output;
      std::printf(
          "[ figures ] portvue, watched adapter pulled %s: %s, fallback bytes shown %.2f s "
          "after device_del\n",
          c.when, log.substr(0, log.find('\n')).c_str(), recovered);
      EXPECT_TRUE(log == "recovery: error 57\n" || log == "recovery: error 68\n") << log;
      const std::vector<int> cpu = cpu_samples(g(), "portvue");
      ASSERT_GE(cpu.size(), 2u);
      EXPECT_LE(cpu[cpu.size() - 2], 20);
      EXPECT_LE(cpu.back(), 20);
      EXPECT_EQ(console_modes(g()), modes);
      ASSERT_EQ(g().run("rm /tmp/pw.log").status, 0);
      plug(g());
    }
    ASSERT_EQ(g().run("cd /root").status, 0);
  });
}

}  // namespace
