/*
 * Runs commands through run_shell and checks the screen rows, cursor, current directory and error
 * codes they leave. The fixture builds a small drive C, and the tests read the result back from
 * the shared Screen model. The current directory, the environment and Screen belong to the whole
 * process, so SetUp and TearDown must bracket each test, and two of these tests cannot run at once
 * in one process.
 */
#include "console/shell.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "console/errors.h"
#include "console/screen.h"
#include "console/shell_builtins.h"

namespace console {
namespace {

namespace fs = std::filesystem;

std::string row_text(int row) {
  std::string s;
  for (int c = 1; c <= ScreenModel::kCols; ++c)
    s += static_cast<char>(Screen::model().cell(row, c).ch);
  // On a blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the result is empty.
  return s.substr(0, s.find_last_not_of(' ') + 1);
}

// Gives 0 when no RunError is thrown; other exceptions pass through and fail the test.
int error_of(std::string_view command) {
  try {
    run_shell(command);
  } catch (const RunError& e) {
    return e.code();
  }
  return 0;
}

// A drive C in a temporary directory; the screen with its view window on
// rows 2-24, as the runner has it when it lists its files.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time out of each other's directories.
    drive_ = fs::temp_directory_path() / ("shell_test_" + std::to_string(::getpid()));
    // A directory whose name matches *.dat, so the listing has one to show in brackets.
    fs::create_directories(drive_ / "work" / "sub.dat");
    fs::create_directories(drive_ / "atelier8" / "zk_bin");
    old_cwd_ = fs::current_path();
    fs::current_path(drive_ / "work");
    ::setenv("DRIVE_C", drive_.c_str(), 1);
    ::setenv("COMSPEC", "/bin/sh", 1);
    Screen::reset_view();
    Screen::clear();
    Screen::set_view(2, 24);
  }
  void TearDown() override {
    // Leave the tree before it is deleted, since the current directory lies inside it.
    fs::current_path(old_cwd_);
    fs::remove_all(drive_);
    ::unsetenv("DRIVE_C");
    ::unsetenv("COMSPEC");
    Screen::reset_view();
  }
  void file(const std::string& name, std::size_t size) {
    // The temporary stream closes at the end of the statement, so the full size is on disk before
    // a listing reads it.
    std::ofstream(drive_ / "work" / name) << std::string(size, 'x');
  }
  fs::path drive_, old_cwd_;
};

TEST_F(ShellTest, WideListingOfMatchingEntries) {
  file("a.dat", 1000);
  file("B.DAT", 234);
  file("c.txt", 5);
  file("notes.data", 5);
  file(".hidden.dat", 5);
  file("a-rather-long-host-name.dat", 0);
  run_shell("Dir *.dat /W");
  EXPECT_EQ(row_text(2), "");
  EXPECT_EQ(row_text(3), " Le volume dans l'unit\x82 C n'a pas de nom");
  EXPECT_EQ(row_text(4).substr(0, 34), " Le num\x82ro de s\x82rie du volume est ");
  // The serial number itself is not compared, only its length: four digits, a dash and four digits
  // make 9.
  EXPECT_EQ(row_text(4).size(), 34u + 9u);
  EXPECT_EQ(row_text(5), "");
  EXPECT_EQ(row_text(6), " R\x82pertoire de C:\\WORK");
  EXPECT_EQ(row_text(7), "");
  // Names sit in columns of 16. The first has 27 characters and takes two, so A.DAT starts at
  // column 33.
  EXPECT_EQ(row_text(8),
            "A-RATHER-LONG-HOST-NAME.DAT     A.DAT           B.DAT           [SUB.DAT]");
  // The directory counts among the 4 entries; the bytes are 1000 + 234 + 0.
  EXPECT_EQ(row_text(9), "       4 fichier(s)          1 234 octets");
  EXPECT_EQ(row_text(10).substr(row_text(10).size() - 14), " octets libres");
  EXPECT_EQ(Screen::model().cursor_row(), 11);
  EXPECT_EQ(Screen::model().cursor_column(), 1);
}

TEST_F(ShellTest, ListingRowsAndNoMatch) {
  std::vector<DirEntry> entries;
  for (const char* n : {"f1.dat", "f2.dat", "f3.dat", "f4.dat", "f5.dat", "f6.dat"})
    entries.push_back({n, false, 1});
  // At 94 characters this name is wider than the 80-column screen; it gets a line of its own,
  // uncut.
  entries.push_back({std::string(90, 'l') + ".dat", false, 1});
  const std::vector<std::string> lines = wide_listing(entries, "C:\\", {0x12345678, 1234567});
  // Six heading lines, three of names (five names fill 5 x 16 = 80 columns), then two of totals.
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[2], " Le num\x82ro de s\x82rie du volume est 1234-5678");
  EXPECT_EQ(lines[6], "F1.DAT          F2.DAT          F3.DAT          F4.DAT          F5.DAT");
  EXPECT_EQ(lines[7], "F6.DAT");
  EXPECT_EQ(lines[8], std::string(90, 'L') + ".DAT");
  EXPECT_EQ(lines[10], "                         1 234 567 octets libres");

  run_shell("dir *.xyz /w");
  // The headings still take rows 2 to 7; the message replaces the names and no totals follow.
  EXPECT_EQ(row_text(8), "Fichier introuvable");
  EXPECT_EQ(row_text(9), "");
}

TEST_F(ShellTest, ChangeDirectory) {
  run_shell("CD C:\\ATELIER8\\ZK_BIN");
  EXPECT_TRUE(fs::equivalent(fs::current_path(), drive_ / "atelier8" / "zk_bin"));
  run_shell("cd");
  EXPECT_EQ(row_text(2), "C:\\ATELIER8\\ZK_BIN");
  run_shell("CD C:\\NOWHERE");
  EXPECT_EQ(row_text(3), "R\x82pertoire non valide");
  EXPECT_TRUE(fs::equivalent(fs::current_path(), drive_ / "atelier8" / "zk_bin"));
  run_shell("cd..");
  EXPECT_TRUE(fs::equivalent(fs::current_path(), drive_ / "atelier8"));
  run_shell("CD \\WORK\\SUB.DAT");
  EXPECT_TRUE(fs::equivalent(fs::current_path(), drive_ / "atelier8")) << "no drive: a host path";
  run_shell("CD ZK_BIN");
  EXPECT_TRUE(fs::equivalent(fs::current_path(), drive_ / "atelier8" / "zk_bin"));
  // Three commands printed a line each, on rows 2 to 4: the bare cd and the two refused changes. A
  // successful change prints nothing.
  EXPECT_EQ(Screen::model().cursor_row(), 5);
}

TEST_F(ShellTest, InterpreterOutputAtTheCursor) {
  Screen::move_cursor(10, 1);
  Screen::write_text("ab");
  // The doubled backslashes leave the octal escapes for the shell's printf, which emits an SGR
  // sequence and a UTF-8 e acute; the screen gets byte 82 hex.
  run_shell("echo hello; printf '\\033[1mcaf\\303\\251\\n'");
  EXPECT_EQ(row_text(10), "abhello");
  EXPECT_EQ(row_text(11), "caf\x82");
  // The output already ended its line, so no second line end is added; "printf hi" below does get
  // one.
  EXPECT_EQ(Screen::model().cursor_row(), 12);
  EXPECT_EQ(Screen::model().cursor_column(), 1);

  // Left on row 25, below the window: one line end brings the cursor to the
  // window's bottom row and scrolls the window.
  Screen::move_cursor(24, 1);
  Screen::write_text("last");
  Screen::move_cursor(25, 1);
  run_shell("printf hi");
  EXPECT_EQ(row_text(25), "hi");
  EXPECT_EQ(row_text(23), "last");
  EXPECT_EQ(Screen::model().cursor_row(), 24);
  EXPECT_EQ(Screen::model().cursor_column(), 1);
}

TEST_F(ShellTest, LengthLimitAndStartFailures) {
  const std::string touch = "touch marker";
  // The trailing blanks only add length: 12 characters plus 113 make 125, one too many. The absent
  // marker shows that the command was refused before it ran, while 124 still passes.
  EXPECT_EQ(error_of(touch + std::string(125 - touch.size(), ' ')), 5);
  EXPECT_FALSE(fs::exists("marker"));
  EXPECT_EQ(error_of(touch + std::string(124 - touch.size(), ' ')), 0);
  EXPECT_TRUE(fs::exists("marker"));

  ::setenv("COMSPEC", (drive_ / "no-such-interpreter").c_str(), 1);
  // An interpreter that cannot be started gives the same code 5 as a command that is too long.
  EXPECT_EQ(error_of("echo x"), 5);
  EXPECT_EQ(error_of("Dir *.dat /W"), 0) << "the built-in commands need no interpreter";
}

}  // namespace
}  // namespace console
