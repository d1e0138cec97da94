// End-to-end tests of what a port binding may name and of a line whose far
// end reads nothing: the real programs in an 80x25 pty, pty pairs as ports.
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
