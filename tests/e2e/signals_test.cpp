// How each program leaves the terminal to the shell that started it, by a
// key or by a signal: the shell's prompt on a line of its own below the last
// screen, and the cursor in the shape the user had.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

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
using e2e::session::kResetHeading;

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

// ----------------------------------------------------------------------
// The last screen at every way out. Nothing of it scrolls and the shell's
// prompt gets a row to itself: the row below the screen in a taller
// terminal; else the cursor's row when the program ended at column 1 of a
// blank row; else the terminal's last row, cleared. At 80x24 the terminal
// shows the program's rows 2-25, one row up.

// The window sizes every way out is tried at.
constexpr int kWindowRows[] = {25, 24, 30};

// The terminal row that shows the program's row 25 (its prompts).
int bottom_row(int rows) { return rows == 24 ? 24 : 25; }

std::vector<std::string> snapshot(Terminal& t) {
  std::vector<std::string> rows;
  for (int row = 1; row <= 25; ++row) rows.push_back(t.row_text(row));
  return rows;
}

// Rows 1 to `last` of a snapshot, one line each.
std::string rows_up_to(const std::vector<std::string>& rows, int last) {
  std::string out;
  for (int row = 1; row <= last; ++row) out += rows[static_cast<size_t>(row - 1)] + "\n";
  return out;
}

// After the end: terminal rows 1 to `kept_to` show what `before` showed,
// row `prompt` is blank and holds the cursor at its column 1.
void expect_last_screen(Terminal& t, const std::vector<std::string>& before, int kept_to,
                        int prompt) {
  EXPECT_EQ(rows_up_to(snapshot(t), kept_to), rows_up_to(before, kept_to)) << "rows moved";
  EXPECT_EQ(t.cursor(), std::make_pair(prompt, 1)) << t.screen_text();
  EXPECT_TRUE(row_blank(t, prompt)) << t.screen_text();
}

// KV360 at its last key prompt after a short run (`file` as fin.dat).
struct Kv360Run {
  TempDir dir;
  PortPair com2;
  std::unique_ptr<EchoCard> card;
  std::unique_ptr<Terminal> t;

  Kv360Run(int rows, const std::string& file) {
    dir.write("fin.dat", file);
    card = std::make_unique<EchoCard>(com2, EchoCard::Script{});
    e2e::Options o = e2e::session::kv360_options(dir, com2.path());
    o.rows = rows;
    t = std::make_unique<Terminal>(o);
  }
  // The help page's key, then `name` at the file prompt.
  bool answer(int rows, const std::string& name) {
    const int bottom = bottom_row(rows);
    if (!t->wait_text(bottom, kKeyPrompt)) return false;
    t->send_keys(" ");
    if (!t->wait_text(bottom, kFilePrompt)) return false;
    t->send_keys(name);
    return t->wait_text(bottom, kFilePrompt + name);
  }
};

// The final key after the end of the file: the prompt it answered is the
// bottom row, which the shell gets (at 80x25 and 80x24 the end used to
// scroll the whole screen up by one row there).
TEST(LastScreen, KvFinalKey) {
  for (int rows : kWindowRows) {
    SCOPED_TRACE(std::to_string(rows) + " rows");
    Kv360Run run(rows, "'un commentaire\r\n");
    ASSERT_TRUE(run.answer(rows, "fin.dat")) << run.t->screen_text();
    Terminal& t = *run.t;
    t.send_keys("\r");
    ASSERT_TRUE(t.wait_for([&] { return row_of(t, kEndBanner) != 0; })) << t.screen_text();
    ASSERT_TRUE(t.wait_text(bottom_row(rows), kKeyPrompt)) << t.screen_text();
    const std::vector<std::string> before = snapshot(t);
    t.send_keys(" ");
    ASSERT_EQ(t.wait_exit(10), 0);
    expect_last_screen(t, before, bottom_row(rows) - 1, rows > 25 ? 26 : bottom_row(rows));
    if (rows == 25) {
      // The file prompt changed the cursor's shape; the end puts the
      // terminal's own back, last.
      const std::string shapes = shapes_sent(t);
      EXPECT_NE(shapes.find("[4]"), std::string::npos) << shapes;
      EXPECT_TRUE(shapes.ends_with("[0]")) << shapes;
    }
  }
}

// Esc between entries: the card is reset, and the key after its reset ends
// the run as the final key does.
TEST(LastScreen, KvEscDuringTheRun) {
  std::string file = "'debut\r\n";
  for (int i = 0; i < 600; ++i) file += "T1\r\n";  // a minute of short pauses
  for (int rows : kWindowRows) {
    SCOPED_TRACE(std::to_string(rows) + " rows");
    Kv360Run run(rows, file);
    ASSERT_TRUE(run.answer(rows, "fin.dat")) << run.t->screen_text();
    Terminal& t = *run.t;
    t.send_keys("\r");
    ASSERT_TRUE(t.wait_for([&] { return row_of(t, "debut") != 0; })) << t.screen_text();
    t.send_keys("\x1b");
    ASSERT_TRUE(t.wait_for([&] { return row_of(t, kResetHeading) != 0; })) << t.screen_text();
    ASSERT_TRUE(t.wait_text(bottom_row(rows), kKeyPrompt)) << t.screen_text();
    const std::vector<std::string> before = snapshot(t);
    t.send_keys(" ");
    ASSERT_EQ(t.wait_exit(10), 0);
    expect_last_screen(t, before, bottom_row(rows) - 1, rows > 25 ? 26 : bottom_row(rows));
  }
}

// The error report and its key: the screen is cleared below the title bar,
// and the failed run's line on standard error takes the first row of the
// cleared window, where the shell's prompt goes.
TEST(LastScreen, KvReport) {
  for (int rows : kWindowRows) {
    SCOPED_TRACE(std::to_string(rows) + " rows");
    Kv360Run run(rows, "");
    ASSERT_TRUE(run.answer(rows, "absent.dat")) << run.t->screen_text();
    Terminal& t = *run.t;
    t.send_keys("\r");
    ASSERT_TRUE(t.wait_for([&] { return row_of(t, e2e::session::kErrorHeading + " 53 ") != 0; }))
        << t.screen_text();
    ASSERT_TRUE(t.wait_text(bottom_row(rows), kKeyPrompt)) << t.screen_text();
    const std::vector<std::string> before = snapshot(t);
    t.send_keys(" ");
    ASSERT_EQ(t.wait_exit(10), 53);
    // The title bar stays where it is shown; the window below it is clear
    // but for the line on standard error.
    const int kept = rows == 24 ? 0 : 1;
    const int said = rows > 25 ? 26 : kept + 1;
    ASSERT_TRUE(t.wait_text(said, "kv360: error 53: ")) << t.screen_text();
    for (int row = 1; row <= kept; ++row)
      EXPECT_EQ(t.row_text(row), before[static_cast<size_t>(row - 1)]) << t.screen_text();
    for (int row = kept + 1; row <= bottom_row(rows); ++row) {
      if (row == said) continue;
      EXPECT_TRUE(row_blank(t, row)) << "row " << row << "\n" << t.screen_text();
    }
    EXPECT_EQ(t.cursor(), std::make_pair(said + 1, 1)) << t.screen_text();
  }
}

// A signal at the file prompt, the cursor behind the typed name on the
// bottom row: every row above stays, the bottom row goes to the shell with
// nothing of the prompt left after the shell's own.
TEST(LastScreen, KvSignalAtTheFilePrompt) {
  for (int rows : kWindowRows) {
    SCOPED_TRACE(std::to_string(rows) + " rows");
    Kv360Run run(rows, "");
    ASSERT_TRUE(run.answer(rows, "abc")) << run.t->screen_text();
    Terminal& t = *run.t;
    const std::vector<std::string> before = snapshot(t);
    ASSERT_EQ(::kill(t.pid(), SIGTERM), 0);
    ASSERT_EQ(t.wait_exit(10), 0);
    // A taller terminal keeps even the prompt row, typed name and all.
    expect_last_screen(t, before, rows > 25 ? 25 : bottom_row(rows) - 1,
                       rows > 25 ? 26 : bottom_row(rows));
    EXPECT_TRUE(shapes_sent(t).ends_with("[0]")) << shapes_sent(t);
  }
}

// PORTVUE with one byte in its grid, ended by `end`.
void portvue_ends(int rows, const std::function<void(Terminal&)>& end, int kept_to, int prompt) {
  TempDir dir;
  PortPair com1, com2;
  dir.write("PORTVUE.CFG", "COM2:9600,N,8,1\r\n");
  dir.write("SECOURS1.CFG", "COM1:9600,N,8,1\r\n");
  e2e::Options o = e2e::session::portvue_options(dir, com1.path(), com2.path());
  o.rows = rows;
  e2e::session::watch_opening(com2);
  Terminal t(o);
  ASSERT_TRUE(e2e::session::wait_opened(t, com2)) << t.screen_text();
  ASSERT_TRUE(t.wait_text(bottom_row(rows), "APPUYER SUR [Ech]")) << t.screen_text();
  com2.send("A");
  ASSERT_TRUE(t.wait_text(rows == 24 ? 3 : 4, "41 ")) << t.screen_text();
  const std::vector<std::string> before = snapshot(t);
  end(t);
  ASSERT_EQ(t.wait_exit(10), 0);
  expect_last_screen(t, before, kept_to, prompt);
}

// Esc clears PORTVUE's rows 24 and 25 and leaves the cursor at the start of
// row 24: the shell's prompt goes there.
TEST(LastScreen, PortvueEsc) {
  for (int rows : kWindowRows) {
    SCOPED_TRACE(std::to_string(rows) + " rows");
    const int cleared = bottom_row(rows) - 1;  // the program's row 24
    portvue_ends(
        rows, [](Terminal& t) { t.send_keys("\x1b"); }, cleared - 1, rows > 25 ? 26 : cleared);
  }
}

// A signal with the cursor in the grid, behind the byte's sign: the grid
// and the rows above stay; the help line, the bottom row, goes to the shell.
TEST(LastScreen, PortvueSignal) {
  for (int rows : kWindowRows) {
    SCOPED_TRACE(std::to_string(rows) + " rows");
    portvue_ends(
        rows, [](Terminal& t) { ASSERT_EQ(::kill(t.pid(), SIGTERM), 0); },
        rows > 25 ? 25 : bottom_row(rows) - 1, rows > 25 ? 26 : bottom_row(rows));
  }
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
