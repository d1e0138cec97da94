// End-to-end tests of what a port binding may name, of a line whose far end
// reads nothing, of the port shared with minicom through its lock file, and
// of the port given back as found: the real programs in an 80x25 pty, pty
// pairs as ports, minicom in a pty of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "console/port_lock.h"
#include "e2e/harness.h"
#include "e2e/session.h"

namespace {

using e2e::session::flat;
using e2e::session::kErrorHeading;
using e2e::session::kPressKey;
using e2e::session::wait_screen;

using e2e::PortPair;
using e2e::TempDir;
using e2e::Terminal;
using e2e::session::kKeyPrompt;
using e2e::session::wait_opened;
using e2e::session::watch_opening;

constexpr const char* kMinicom = "/usr/bin/minicom";

// minicom on `port` with a private set-up (HOME in `dir`, no colours), as a
// technician would start it; it writes LCK..pts_N as it takes the port.
e2e::Options minicom_options(const TempDir& dir, const PortPair& port) {
  e2e::Options o;
  o.program = kMinicom;
  o.args = {"-D", port.path(), "-c", "off"};
  o.env["HOME"] = dir.path();
  return o;
}

bool has_minicom() {
  if (access(kMinicom, X_OK) == 0) return true;
  ADD_FAILURE() << kMinicom << " is missing: scripts/install-deps.sh installs it";
  return false;
}

// The line settings of the port as any program opening it finds them.
termios settings_of(const PortPair& port) {
  termios t{};
  const int fd = ::open(port.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(tcgetattr(fd, &t), 0);
  ::close(fd);
  return t;
}

// What an earlier program left on the port: 38400, no PARMRK (a 0xFF comes
// as itself), CR to LF on input, XON/XOFF.
termios set_earlier_settings(const PortPair& port) {
  termios t = settings_of(port);
  cfsetspeed(&t, B38400);
  t.c_iflag = (t.c_iflag & ~static_cast<tcflag_t>(PARMRK)) | ICRNL | IXON;
  t.c_cflag &= ~static_cast<tcflag_t>(CLOCAL | HUPCL);
  const int fd = ::open(port.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
  ::close(fd);
  return settings_of(port);
}

bool same_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && cfgetospeed(&a) == cfgetospeed(&b) &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

bool lock_exists(const PortPair& port) { return std::filesystem::exists(port.lock_file()); }

// KV360 bound to its own terminal: refused with 70 before the start-up
// letters could reach the screen; a key ends the program.
TEST(Ports, OwnTerminalIsRefused) {
  TempDir dir;
  e2e::Options o = e2e::session::kv360_options(dir, "/dev/tty");
  Terminal t(o);
  ASSERT_TRUE(t.wait_text(25, kKeyPrompt)) << t.screen_text();
  t.send_keys(" ");
  ASSERT_TRUE(wait_screen(t, kErrorHeading + " 70 ")) << t.screen_text();
  EXPECT_EQ(t.raw_output().find("AAA"), std::string::npos);
  ASSERT_TRUE(t.wait_text(25, kKeyPrompt));
  t.send_keys("k");
  EXPECT_EQ(t.wait_exit(5), 70);
}

// PORTVUE's keys go to a far end that reads nothing: once the line has taken
// all it can, the send fails after the CTS time-out and the recovery opens
// SECOURS1.CFG's port (two beeps); Esc still ends the monitor.
TEST(Ports, FarEndThatReadsNothingLeadsToTheRecovery) {
  TempDir dir;
  PortPair com1, com2;
  dir.write("PORTVUE.CFG", "COM2:19200,N,8,1,CS300\r\n");
  dir.write("SECOURS1.CFG", "COM1:19200,N,8,1\r\n");
  watch_opening(com2);
  Terminal t(e2e::session::portvue_options(dir, com1.path(), com2.path()));
  ASSERT_TRUE(wait_opened(t, com2)) << t.screen_text();
  watch_opening(com1);
  // More than the pty and the transmit buffer hold together.
  for (int i = 0; i < 8; ++i) {
    t.send_keys(std::string(8192, 'k'));
    t.pump(10);
  }
  ASSERT_TRUE(wait_opened(t, com1, 20)) << t.screen_text();
  ASSERT_TRUE(t.wait_for([&] { return e2e::session::bells(t) >= 2; }, 10));
  // The keys still typed go to COM1, whose far end reads them meanwhile.
  t.wait_for(
      [&] {
        com1.received();
        return false;
      },
      0.5);
  t.send_keys("\x1b");
  EXPECT_EQ(t.wait_exit(20), 0);
}

// An empty first line in SECOURS1.CFG names no device: the report gives 52,
// not the message of a refused file name.
TEST(Ports, EmptyFallbackLineIsReportedAs52) {
  TempDir dir;
  PortPair com1, com2;
  dir.write("SECOURS1.CFG", "\r\nCOM1:9600,N,8,1\r\n");
  Terminal t(e2e::session::portvue_options(dir, com1.path(), com2.path()));
  ASSERT_TRUE(wait_screen(t, kPressKey)) << t.screen_text();
  EXPECT_NE(flat(t).find("Nom ou numéro de fichier incorrect dans ligne"), std::string::npos)
      << t.screen_text();
  EXPECT_EQ(e2e::session::keys_until_exit(t), 52);
}

// minicom holds the port: KV360 is refused with 70 as for a port another
// program of ours holds, its line on standard error names minicom's PID and
// lock file, and that file is left as it was.
TEST(Ports, PortThatMinicomHoldsIsRefused) {
  if (!has_minicom()) return;
  TempDir dir;
  PortPair com2;
  Terminal minicom(minicom_options(dir, com2));
  ASSERT_TRUE(minicom.wait_for([&] { return lock_exists(com2); })) << minicom.screen_text();
  const std::string minicoms = e2e::session::file_text(com2.lock_file());
  EXPECT_EQ(minicoms, console::port_lock::file_text(minicom.pid()));

  e2e::Options o = e2e::session::kv360_options(dir, com2.path());
  o.stderr_path = dir.path() + "/stderr";
  Terminal t(o);
  ASSERT_TRUE(t.wait_text(25, kKeyPrompt)) << t.screen_text();
  t.send_keys(" ");
  ASSERT_TRUE(wait_screen(t, kErrorHeading + " 70 ")) << t.screen_text();
  EXPECT_EQ(e2e::session::keys_until_exit(t), 70);
  EXPECT_EQ(e2e::session::file_text(o.stderr_path),
            "kv360: error 70: Accès refusé: COM2=" + com2.path() + ": locked by process " +
                std::to_string(minicom.pid()) + " (" + com2.lock_file() + ")\n");
  EXPECT_EQ(e2e::session::file_text(com2.lock_file()), minicoms);
  EXPECT_TRUE(minicom.running());
  // minicom's own end takes seconds (it hangs up the line); it is killed, and
  // its file goes with the pty.
}

// PORTVUE holds the port with its lock file: minicom says the device is
// locked and ends, and every byte of the line still reaches PORTVUE.
TEST(Ports, MinicomRefusesThePortPortvueHolds) {
  if (!has_minicom()) return;
  TempDir dir;
  PortPair com1, com2;
  dir.write("PORTVUE.CFG", "COM2:9600,N,8,1\r\n");
  watch_opening(com2);
  Terminal t(e2e::session::portvue_options(dir, com1.path(), com2.path()));
  ASSERT_TRUE(wait_opened(t, com2)) << t.screen_text();
  EXPECT_EQ(e2e::session::file_text(com2.lock_file()), console::port_lock::file_text(t.pid()));

  Terminal minicom(minicom_options(dir, com2));
  EXPECT_TRUE(minicom.wait_text(1, "Device " + com2.path() + " is locked."))
      << minicom.screen_text();
  EXPECT_EQ(minicom.wait_exit(5), 1);
  com2.send("ABCDEFGHIJKLMNOPQR");
  EXPECT_TRUE(t.wait_text(4, e2e::session::hex_cells("ABCDEFGHIJKLMNOPQR") + " ABCDEFGHIJKLMNOPQR"))
      << t.screen_text();
  t.send_keys("\x1b");
  EXPECT_TRUE(t.wait_exit(10).has_value());
  EXPECT_FALSE(lock_exists(com2)) << "the lock file outlived the program";
}

// The port's settings as the programs found them (38400, no PARMRK: what
// the next program reads 0xFF by) are there again after each way out: the
// monitor's Esc, SIGTERM and a crash through the signal handlers, KV360's
// error end.
TEST(Ports, PortGivenBackAsFoundAtEveryWayOut) {
  struct Way {
    const char* name;
    std::function<void(Terminal&)> end;
    bool kv360;
  } ways[] = {
      {"PORTVUE, Esc", [](Terminal& t) { t.send_keys("\x1b"); }, false},
      {"PORTVUE, SIGTERM", [](Terminal& t) { kill(t.pid(), SIGTERM); }, false},
      {"PORTVUE, SIGABRT (a crash)", [](Terminal& t) { kill(t.pid(), SIGABRT); }, false},
      {"KV360, a report",
       [](Terminal& t) {
         e2e::session::answer_prompt(t, "nosuch.dat");
         ASSERT_TRUE(wait_screen(t, kErrorHeading + " 53 ")) << t.screen_text();
         e2e::session::keys_until_exit(t);
       },
       true},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    TempDir dir;
    PortPair com1, com2;
    const termios found = set_earlier_settings(com2);
    dir.write("PORTVUE.CFG", "COM2:9600,N,8,1\r\n");
    watch_opening(com2);
    std::optional<e2e::session::EchoCard> card;
    Terminal t(way.kv360 ? e2e::session::kv360_options(dir, com2.path())
                         : e2e::session::portvue_options(dir, com1.path(), com2.path()));
    if (way.kv360) {
      card.emplace(com2, e2e::session::EchoCard::Script{});
    } else {
      ASSERT_TRUE(wait_opened(t, com2)) << t.screen_text();
      const termios in_use = settings_of(com2);
      EXPECT_FALSE(same_settings(in_use, found)) << "the monitor did not set the line";
    }
    way.end(t);
    ASSERT_TRUE(t.wait_exit(10).has_value());
    const termios after = settings_of(com2);
    EXPECT_TRUE(same_settings(after, found))
        << "speed " << cfgetospeed(&after) << ", iflag " << std::oct << after.c_iflag << " for "
        << found.c_iflag << ", cflag " << after.c_cflag << " for " << found.c_cflag;
    EXPECT_FALSE(lock_exists(com2));
  }
}

// A holder killed outright leaves its lock file; the next start finds its
// process gone and takes the port, and its own end removes the file.
TEST(Ports, LockFileOfAKilledHolderIsReplaced) {
  TempDir dir;
  PortPair com1, com2;
  dir.write("PORTVUE.CFG", "COM2:9600,N,8,1\r\n");
  pid_t killed = -1;
  {
    watch_opening(com2);
    Terminal t(e2e::session::portvue_options(dir, com1.path(), com2.path()));
    ASSERT_TRUE(wait_opened(t, com2)) << t.screen_text();
    killed = t.pid();
  }  // SIGKILL
  ASSERT_EQ(e2e::session::file_text(com2.lock_file()), console::port_lock::file_text(killed));
  watch_opening(com2);
  Terminal t(e2e::session::portvue_options(dir, com1.path(), com2.path()));
  ASSERT_TRUE(wait_opened(t, com2)) << t.screen_text();
  EXPECT_EQ(e2e::session::file_text(com2.lock_file()), console::port_lock::file_text(t.pid()));
  t.send_keys("\x1b");
  EXPECT_TRUE(t.wait_exit(10).has_value());
  EXPECT_FALSE(lock_exists(com2));
}

}  // namespace
