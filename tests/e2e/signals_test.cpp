// How each program leaves the terminal to the shell that started it, by a
// key or by a signal: the shell's prompt on a line of its own below the last
// screen, and the cursor in the shape the user had.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "e2e/harness.h"
#include "e2e/session.h"

namespace {

using e2e::PortPair;
using e2e::TempDir;
using e2e::Terminal;
using e2e::session::EchoCard;
using e2e::session::kEndBanner;
using e2e::session::kFilePrompt;
using e2e::session::kKeyPrompt;

int row_of(Terminal& t, const std::string& text) {
  for (int row = 1; row <= 25; ++row)
    if (t.row_text(row).find(text) != std::string::npos) return row;
  return 0;
}

bool row_blank(Terminal& t, int row) {
  return t.row_text(row).find_first_not_of(' ') == std::string::npos;
}

// Every cursor shape (DECSCUSR) the program sent, in order.
std::string shapes_sent(const Terminal& t) {
  static const std::regex kShape("\x1b\\[(\\d*) q");
  std::string shapes;
  const std::string& raw = t.raw_output();
  for (std::sregex_iterator it(raw.begin(), raw.end(), kShape), end; it != end; ++it)
    shapes += "[" + (*it)[1].str() + "]";
  return shapes;
}

// The end after KV360's last key, with the cursor left in the bottom right
// cell: the line end under the last row scrolls the screen by one row, and
// nothing else of it changes.
TEST(SignalsAtTheEnd, KvLastKeyLeavesTheLastRowToThePrompt) {
  TempDir dir;
  PortPair com2;
  dir.write("fin.dat", "'un commentaire\r\n");
  EchoCard card(com2, EchoCard::Script{});
  Terminal t(e2e::session::kv360_options(dir, com2.path()));
  e2e::session::answer_prompt(t, "fin.dat");
  ASSERT_TRUE(t.wait_for([&] { return row_of(t, kEndBanner) != 0; })) << t.screen_text();
  ASSERT_TRUE(t.wait_text(25, kKeyPrompt)) << t.screen_text();
  const int banner = row_of(t, kEndBanner);
  t.send_keys(" ");
  ASSERT_EQ(t.wait_exit(10), 0);
  EXPECT_EQ(t.cursor(), std::make_pair(25, 1));
  EXPECT_TRUE(row_blank(t, 25)) << t.row_text(25);
  EXPECT_EQ(row_of(t, kEndBanner), banner - 1) << t.screen_text();
  // The file prompt changed the cursor's shape; the end puts the terminal's
  // own back, last.
  const std::string shapes = shapes_sent(t);
  EXPECT_NE(shapes.find("[4]"), std::string::npos) << shapes;
  EXPECT_TRUE(shapes.ends_with("[0]")) << shapes;
}

// A signal at the file prompt: the prompt and the typed name stay as typed,
// the shell's prompt comes on the next line, not glued to the name.
TEST(SignalsAtTheEnd, SignalAtTheFilePromptKeepsTheTypedName) {
  TempDir dir;
  PortPair com2;
  EchoCard card(com2, EchoCard::Script{});
  Terminal t(e2e::session::kv360_options(dir, com2.path()));
  ASSERT_TRUE(t.wait_text(25, kKeyPrompt)) << t.screen_text();
  t.send_keys(" ");
  ASSERT_TRUE(t.wait_text(25, kFilePrompt)) << t.screen_text();
  t.send_keys("abc");
  ASSERT_TRUE(t.wait_text(25, kFilePrompt + "abc")) << t.screen_text();
  ASSERT_EQ(::kill(t.pid(), SIGTERM), 0);
  ASSERT_EQ(t.wait_exit(10), 0);
  EXPECT_EQ(t.cursor(), std::make_pair(25, 1));
  EXPECT_NE(t.row_text(24).find(kFilePrompt + "abc"), std::string::npos) << t.screen_text();
  EXPECT_TRUE(row_blank(t, 25)) << t.row_text(25);
  EXPECT_TRUE(shapes_sent(t).ends_with("[0]")) << shapes_sent(t);
}

// PORTVUE never changes the cursor's shape, so its end sends none: a bar or
// blinking cursor the user chose is left alone.
TEST(SignalsAtTheEnd, PortvueLeavesTheCursorShapeAlone) {
  TempDir dir;
  PortPair com1, com2;
  dir.write("PORTVUE.CFG", "COM2:9600,N,8,1\r\n");
  dir.write("SECOURS1.CFG", "COM1:9600,N,8,1\r\n");
  e2e::session::watch_opening(com2);
  Terminal t(e2e::session::portvue_options(dir, com1.path(), com2.path()));
  ASSERT_TRUE(e2e::session::wait_opened(t, com2)) << t.screen_text();
  ASSERT_TRUE(t.wait_text(25, "APPUYER SUR [Ech]")) << t.screen_text();
  t.send_keys("\x1b");
  ASSERT_EQ(t.wait_exit(10), 0);
  EXPECT_EQ(shapes_sent(t), "");
  EXPECT_EQ(t.cursor().second, 1);
}

}  // namespace
