// The programs in the default window of most terminal emulators, 80x24: the
// title bar is left out and row 25, where every prompt stands, stays in sight.
#include <gtest/gtest.h>

#include <string>

#include "e2e/harness.h"
#include "e2e/session.h"

namespace {

using e2e::PortPair;
using e2e::TempDir;
using e2e::Terminal;

TEST(WindowSize, At80x24Kv360sPromptsAndTypedNameStayInSight) {
  TempDir dir;
  PortPair port;
  e2e::Options o = e2e::session::kv360_options(dir, port.path());
  o.rows = 24;
  Terminal t(o);
  ASSERT_TRUE(t.wait_text(24, e2e::session::kKeyPrompt)) << t.screen_text();
  EXPECT_EQ(t.row_text(1).find("GESTION DE MOTEUR"), std::string::npos) << "row 1 is left out";
  t.send_keys(" ");
  ASSERT_TRUE(t.wait_text(24, e2e::session::kFilePrompt)) << t.screen_text();
  t.send_keys("abc");
  ASSERT_TRUE(t.wait_text(24, e2e::session::kFilePrompt + "abc")) << t.screen_text();
  EXPECT_EQ(t.cursor().first, 24);
  t.send_keys("\x1b");  // the editor's erase
  ASSERT_TRUE(t.wait_for([&] { return t.row_text(24).find("abc") == std::string::npos; }))
      << t.screen_text();
  t.send_keys("\r");  // an empty name ends the program
  EXPECT_EQ(t.wait_exit(5), 0);
}

TEST(WindowSize, At80x24PortvuesHelpLineAndGridStayInSight) {
  TempDir dir;
  PortPair com1, com2;
  dir.write("PORTVUE.CFG", "COM2:9600,N,8,1\r\n");
  dir.write("SECOURS1.CFG", "COM1:9600,N,8,1\r\n");
  e2e::Options o = e2e::session::portvue_options(dir, com1.path(), com2.path());
  o.rows = 24;
  e2e::session::watch_opening(com2);
  Terminal t(o);
  ASSERT_TRUE(e2e::session::wait_opened(t, com2)) << t.screen_text();
  ASSERT_TRUE(t.wait_text(24, "APPUYER SUR [Ech]")) << t.screen_text();
  EXPECT_NE(t.row_text(1).find("LECTEUR du COM(X)"), std::string::npos) << t.screen_text();
  com2.send("A");
  ASSERT_TRUE(t.wait_text(3, "41 ")) << t.screen_text();  // grid row 4, one row up
  t.send_keys("\x1b");
  EXPECT_EQ(t.wait_exit(5), 0);
}

}  // namespace
