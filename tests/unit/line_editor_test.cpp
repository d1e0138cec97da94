// The line editor's keys on the line and on the screen rows, and the
// text-field rule applied to the accepted line.
#include "console/line_editor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit/screen_rows.h"

namespace console {
namespace {

// Built from a list of two chars because a plain literal would end at its leading zero. Codes
// above 127 may turn negative as char; pc() goes through uint8_t to get the number back, so
// ext(134) arrives as 134.
std::string ext(int code) { return std::string{'\0', static_cast<char>(code)}; }

// The key whose PC form the script writes: one byte, or 0 and a scan code.
Key pc(std::string_view bytes) {
  // Both the length and the zero are tested, so a single zero byte counts as a character. The
  // string must not be empty, since its first byte is read either way.
  if (bytes.size() == 2 && bytes[0] == '\0') return Key::extended(static_cast<uint8_t>(bytes[1]));
  return Key::character(static_cast<uint8_t>(bytes[0]));
}

// Key names used in the scripts below.
const std::string kHome = ext(71), kEnd = ext(79), kLeft = ext(75), kRight = ext(77);
const std::string kUp = ext(72), kDown = ext(80), kIns = ext(82), kDel = ext(83);
const std::string kCtrlLeft = ext(115), kCtrlRight = ext(116), kCtrlEnd = ext(117);
// kBs and kEnter are the same bytes as "\x08" and "\x0d", so the Ctrl-H and Ctrl-M scripts send
// the very same keys as Backspace and Enter.
const std::string kF1 = ext(59), kEsc = "\x1b", kBs = "\b", kTab = "\t", kEnter = "\r";

using console::test::padded;
using console::test::row_text;

// A key script: one-character strings are typed as themselves.
using Script = std::vector<std::string>;
Script typed(std::string_view text) {
  Script s;
  for (char c : text) s.emplace_back(1, c);
  return s;
}
// The left script is taken by value and extended, so the operands themselves stay unchanged and
// scripts can be chained.
Script operator+(Script a, const Script& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Only the result of the last key is returned, so a key that ends the edit belongs at the end of
// the script. An empty script gives editing.
LineEditor::Result run(LineEditor& e, const Script& keys) {
  LineEditor::Result r = LineEditor::Result::editing;
  for (const std::string& k : keys) r = e.key(pc(k));
  return r;
}

TEST(LineEditor, KeysOnTheLine) {
  // The position counts from 0 and equals the line length when the cursor stands after the text.
  // Two traces: Ctrl-K goes to 0, X overtypes the a and Ctrl-N goes to the end, giving "Xbc" at 3.
  // With "abc", Home, Right, Ins and Del leave "ac" at 1, and X is then inserted, not overtyped,
  // giving "aXc" at 2.
  struct Case {
    const char* name;
    Script keys;
    std::string line;
    size_t position;
  } cases[] = {
      {"typing", typed("abc"), "abc", 3},
      {"overtype", typed("abcd") + Script{kHome} + typed("XY"), "XYcd", 2},
      {"insert", typed("abcd") + Script{kHome, kIns} + typed("XY"), "XYabcd", 2},
      {"Ctrl-R is Ins", typed("abcd") + Script{kHome, "\x12"} + typed("X"), "Xabcd", 1},
      {"backspace", typed("abcd") + Script{kLeft, kBs}, "abd", 2},
      {"Ctrl-H", typed("abcd") + Script{kLeft, "\x08"}, "abd", 2},
      {"backspace at 0 eats the byte under the cursor", typed("abc") + Script{kHome, kBs}, "bc", 0},
      {"del", typed("abc") + Script{kHome, kDel}, "bc", 0},
      {"del at the end", typed("abc") + Script{kDel}, "abc", 3},
      {"right at the end appends a blank", typed("ab") + Script{kRight}, "ab ", 3},
      {"Ctrl-backslash is Right", typed("ab") + Script{kHome, "\x1c"} + typed("X"), "aX", 2},
      {"Ctrl-] is Left", typed("ab") + Script{"\x1d"} + typed("X"), "aX", 2},
      {"left at 0", typed("ab") + Script{kHome, kLeft}, "ab", 0},
      {"home / end", typed("abc") + Script{kHome, kEnd}, "abc", 3},
      {"Ctrl-K / Ctrl-N", typed("abc") + Script{"\x0b"} + typed("X") + Script{"\x0e"}, "Xbc", 3},
      {"Ctrl-End", typed("abcdef") + Script{kHome, kRight, kRight, kCtrlEnd}, "ab", 2},
      {"Ctrl-E", typed("abcdef") + Script{kLeft, "\x05"}, "abcde", 5},
      {"esc erases", typed("abc") + Script{kEsc}, "", 0},
      {"Ctrl-U erases", typed("abc") + Script{"\x15"} + typed("d"), "d", 1},
      {"tab to 8", typed("ab") + Script{kTab}, "ab      ", 8},
      {"tab at 8 puts 8", typed("abcdefgh") + Script{"\t"}, "abcdefgh        ", 16},
      {"tab overtypes", typed("abcdefghij") + Script{kHome, kTab}, "        ij", 8},
      {"Ctrl-A puts its byte", typed("a") + Script{"\x01"}, "a\x01", 2},
      {"accented byte", Script{"\x82"} + typed("t\x82"), "\x82t\x82", 3},
      // Moves return to overtype mode, editing keys keep the mode.
      {"left ends insert", typed("ab") + Script{kIns, kLeft} + typed("X"), "aX", 2},
      {"end ends insert", typed("ab") + Script{kHome, kIns, kEnd, kHome} + typed("X"), "Xb", 1},
      {"backspace keeps insert", typed("abc") + Script{kHome, kRight, kIns, kDel} + typed("X"),
       "aXc", 2},
      {"beep keeps insert", typed("ab") + Script{kHome, kIns, kUp} + typed("X"), "Xab", 1},
      // Keys without effect on the line.
      {"Ctrl-J", typed("ab") + Script{"\n"}, "ab", 2},
      {"Ctrl-T", typed("ab") + Script{"\x14"}, "ab", 2},
      {"F1", typed("ab") + Script{kF1, ext(134), ext(84)}, "ab", 2},
      {"up", typed("ab") + Script{kUp}, "ab", 2},
  };
  for (const Case& c : cases) {
    // A new screen and editor for each case, so neither text nor insert mode carries over.
    ScreenModel screen;
    LineEditor e(screen);
    EXPECT_EQ(run(e, c.keys), LineEditor::Result::editing) << c.name;
    EXPECT_EQ(e.line(), c.line) << c.name;
    EXPECT_EQ(e.position(), c.position) << c.name;
  }
}

TEST(LineEditor, WordMoves) {
  // Words are runs of letters and digits: '-' and blanks part them.
  const std::string text = "abc  de9-ghi ";
  // The words begin at 0, 5 and 9 and the text is 13 long. From the end, Ctrl-Left stops at 9, 5
  // and 0 and then stays at 0; from the start, Ctrl-Right stops at 5, 9 and finally 13, after the
  // last blank.
  struct Case {
    Script keys;
    size_t position;
  } cases[] = {
      {{kCtrlLeft}, 9},
      {{kCtrlLeft, kCtrlLeft}, 5},
      {{kCtrlLeft, kCtrlLeft, kCtrlLeft}, 0},
      {{kCtrlLeft, kCtrlLeft, kCtrlLeft, kCtrlLeft}, 0},
      {{kHome, kCtrlRight}, 5},
      {{kHome, kCtrlRight, kCtrlRight}, 9},
      {{kHome, kCtrlRight, kCtrlRight, kCtrlRight}, 13},
      {{kHome, kRight, "\x06"}, 5},  // Ctrl-F
      {{"\x02"}, 9},                 // Ctrl-B
  };
  for (const Case& c : cases) {
    ScreenModel screen;
    LineEditor e(screen);
    // Ins goes before the moves so that the insert mode check below shows that a move has switched
    // it off.
    run(e, typed(text) + Script{kIns} + c.keys);
    EXPECT_EQ(e.position(), c.position) << testing::PrintToString(c.keys);
    EXPECT_FALSE(e.insert_mode());
  }
}

TEST(LineEditor, RefusedKeysBeepAndChangeNothing) {
  const Script beeping = {kUp,      kDown,   "\x1e", "\x1f",  ext(73),  ext(81),  ext(119), "\x0c",
                          ext(118), ext(15), ext(3), ext(30), ext(120), ext(104), "\x07"};
  for (const std::string& k : beeping) {
    ScreenModel screen;
    LineEditor e(screen);
    run(e, typed("ab"));
    // Reading the count also resets it, so what follows counts the refused key alone.
    screen.take_beeps();
    e.key(pc(k));
    EXPECT_EQ(screen.take_beeps(), 1) << testing::PrintToString(k);
    EXPECT_EQ(e.line(), "ab");
    EXPECT_EQ(row_text(screen, 1), padded("ab"));
  }
  // These keys are ignored without a sound, unlike the refused ones above.
  const Script silent = {kF1, ext(68), ext(133), ext(134), ext(84), ext(94), "\n", "\x14"};
  for (const std::string& k : silent) {
    ScreenModel screen;
    LineEditor e(screen);
    e.key(pc(k));
    EXPECT_EQ(screen.take_beeps(), 0) << testing::PrintToString(k);
  }
}

TEST(LineEditor, At255BytesGrowingKeysOnlyBeep) {
  ScreenModel screen;
  LineEditor e(screen);
  // Round brackets matter here: they repeat the key kMaxLength times, where braces would list
  // elements.
  run(e, Script(LineEditor::kMaxLength, "x"));
  ASSERT_EQ(e.line().size(), 255u);
  EXPECT_EQ(screen.take_beeps(), 0);

  struct Case {
    Script keys;
    int beeps;
  } cases[] = {
      {{"y"}, 1},     // the 256th character
      {{kRight}, 1},  // a blank appended
      {{kTab}, 1},       {{kHome, kIns, "y"}, 1},
      {{kHome, "y"}, 0},  // overtyping does not grow the line
  };
  for (const Case& c : cases) {
    // The copy has its own line and mode, so each case starts from the full line in overtype mode.
    // It still draws and beeps on the same screen, which is why the beeps are read from there
    // after each case.
    LineEditor f = e;
    run(f, c.keys);
    EXPECT_EQ(screen.take_beeps(), c.beeps) << testing::PrintToString(c.keys);
    EXPECT_EQ(f.line().size(), 255u);
  }

  // A tab that runs into the limit puts what fits, then beeps.
  ScreenModel s2;
  LineEditor g(s2);
  // From position 250 the next tab stop is 256, six blanks away. Five of them fit below the limit
  // of 255.
  run(g, Script(250, "x") + Script{kTab});
  EXPECT_EQ(g.line(), std::string(250, 'x') + "     ");
  EXPECT_EQ(s2.take_beeps(), 1);
}

class LineEditorScreen : public testing::Test {
 protected:
  // Writes a prompt at (row, 1), as the prompted line input does.
  LineEditor& prompt(int row, std::string_view text) {
    screen.move_cursor(row, 1);
    screen.write_text(text);
    // The editor is created last because the line begins where the cursor stands at that moment,
    // right after the prompt. A second call replaces the editor, so a reference from an earlier
    // call no longer stands for its old line.
    editor.emplace(screen);
    return *editor;
  }
  // Row and column count from 1. Column 81 means the row is full and the wrap is still pending:
  // the next character goes to the following row.
  std::pair<int, int> cursor() const { return {screen.cursor_row(), screen.cursor_column()}; }

  // Declared before the editor that draws on it, so it is also destroyed after it.
  ScreenModel screen;
  std::optional<LineEditor> editor;
};

TEST_F(LineEditorScreen, TextShowsAfterThePromptAndFollowsTheEdits) {
  LineEditor& e = prompt(3, "Nom ? ");
  // The prompt takes six columns, so the text starts in column 7 and the cursor ends in column 11.
  run(e, typed("abcd"));
  EXPECT_EQ(row_text(screen, 3), padded("Nom ? abcd"));
  EXPECT_EQ(cursor(), std::pair(3, 11));

  run(e, {kHome, kRight, kIns, "X"});
  EXPECT_EQ(row_text(screen, 3), padded("Nom ? aXbcd"));
  EXPECT_EQ(cursor(), std::pair(3, 9));

  // Removes b and c. The padded comparison also shows that the cells freed at the end of the row
  // are blanked.
  run(e, {kDel, kDel});
  EXPECT_EQ(row_text(screen, 3), padded("Nom ? aXd"));
  EXPECT_EQ(cursor(), std::pair(3, 9));

  run(e, {kEsc});
  EXPECT_EQ(row_text(screen, 3), padded("Nom ? "));
  EXPECT_EQ(cursor(), std::pair(3, 7));
}

TEST_F(LineEditorScreen, TypedTextTakesTheCurrentAttribute) {
  screen.set_color(14, 1);
  LineEditor& e = prompt(2, ">");
  run(e, typed("a") + Script{"\x01"});
  // The attribute holds the background in its high half and the foreground in its low half: 1 and
  // 14 give 0x1E.
  EXPECT_EQ(screen.cell(2, 2), (Cell{'a', 0x1E}));
  EXPECT_EQ(screen.cell(2, 3), (Cell{0x01, 0x1E}));  // shown as its glyph
}

TEST_F(LineEditorScreen, WrapsAtColumn80AndEditsAcrossTheWrap) {
  LineEditor& e = prompt(5, std::string(75, '-'));
  // The text starts in column 76, so five characters fit on row 5 and the other five go to row 6.
  run(e, typed("abcdefghij"));
  EXPECT_EQ(row_text(screen, 5), std::string(75, '-') + "abcde");
  EXPECT_EQ(row_text(screen, 6), padded("fghij"));
  EXPECT_EQ(cursor(), std::pair(6, 6));

  run(e, {kHome, kDel});  // the rest moves back over the wrap
  EXPECT_EQ(row_text(screen, 5), std::string(75, '-') + "bcdef");
  EXPECT_EQ(row_text(screen, 6), padded("ghij"));
  EXPECT_EQ(cursor(), std::pair(5, 76));

  // Four backspaces leave "bcdef", which exactly fills row 5. The cursor shows as column 81 there,
  // not as column 1 of row 6, yet the Z typed next lands on row 6.
  run(e, {kEnd, kBs, kBs, kBs, kBs});  // back to the first row: the cursor stays pending
  EXPECT_EQ(row_text(screen, 6), padded(""));
  EXPECT_EQ(cursor(), std::pair(5, 81));
  run(e, typed("Z"));
  EXPECT_EQ(row_text(screen, 6), padded("Z"));
}

TEST_F(LineEditorScreen, TextFillingTheRowLeavesThePendingWrap) {
  LineEditor& e = prompt(7, "");
  run(e, Script(80, "x"));
  EXPECT_EQ(cursor(), std::pair(7, 81));
  EXPECT_EQ(row_text(screen, 8), padded(""));
  run(e, typed("y"));
  EXPECT_EQ(cursor(), std::pair(8, 2));

  // A prompt that filled its row: the text starts on the next one.
  LineEditor& f = prompt(12, std::string(80, '-'));
  EXPECT_EQ(cursor(), std::pair(12, 81));
  run(f, typed("ab"));
  EXPECT_EQ(row_text(screen, 13), padded("ab"));
  // Erasing returns to the pending column 81 where the line began, not to the start of row 13
  // where its text was shown.
  run(f, {kEsc});
  EXPECT_EQ(row_text(screen, 13), padded(""));
  EXPECT_EQ(cursor(), std::pair(12, 81));
}

TEST_F(LineEditorScreen, WrapOnTheWindowBottomScrollsOnceOnly) {
  screen.move_cursor(10, 1);
  screen.write_text("mark");
  LineEditor& e = prompt(24, std::string(74, '-'));
  // Six characters fit after the prompt; the g needs a new row and scrolls the window by one. The
  // line's start moves up with it, from row 24 to 23, and later redraws have to count from there.
  run(e, typed("abcdefghij"));
  // The window scrolled: the prompt row is now 23, the marker on row 9.
  EXPECT_EQ(row_text(screen, 9), padded("mark"));
  EXPECT_EQ(row_text(screen, 23), std::string(74, '-') + "abcdef");
  EXPECT_EQ(row_text(screen, 24), padded("ghij"));

  // Editing at the start redraws in place, with no second scroll.
  run(e, {kHome, kIns, "X", "Y", kEnd, kBs});
  EXPECT_EQ(row_text(screen, 9), padded("mark"));
  EXPECT_EQ(row_text(screen, 23), std::string(74, '-') + "XYabcd");
  EXPECT_EQ(row_text(screen, 24), padded("efghi"));
  EXPECT_EQ(cursor(), std::pair(24, 6));

  // Both rows of the text are blanked, and the cursor returns to the shifted start, column 75 of
  // row 23.
  run(e, {kEsc});
  EXPECT_EQ(row_text(screen, 23), std::string(74, '-') + "      ");
  EXPECT_EQ(row_text(screen, 24), padded(""));
  EXPECT_EQ(cursor(), std::pair(23, 75));
}

TEST_F(LineEditorScreen, LineStartedOnRow25OutsideTheWindow) {
  // The window covers rows 2 to 24, which leaves row 25 outside it and untouched by its scrolling.
  screen.set_view(2, 24);
  screen.move_cursor(23, 1);
  screen.write_text("mark");
  LineEditor& e = prompt(25, std::string(78, '-'));
  run(e, typed("abcd"));  // the wrap goes to the window's bottom row and scrolls it
  EXPECT_EQ(row_text(screen, 25), std::string(78, '-') + "ab");
  EXPECT_EQ(row_text(screen, 24), padded("cd"));
  EXPECT_EQ(row_text(screen, 22), padded("mark"));
  // The line is now "Zbcd". Its second part stands above its first, on row 24, so a redraw cannot
  // take the next screen row for the continuation; the marker staying on row 22 shows that nothing
  // scrolled again.
  run(e, {kHome, kDel, kIns, "Z"});
  EXPECT_EQ(row_text(screen, 25), std::string(78, '-') + "Zb");
  EXPECT_EQ(row_text(screen, 24), padded("cd"));
  EXPECT_EQ(row_text(screen, 22), padded("mark"));
  EXPECT_EQ(cursor(), std::pair(25, 80));
}

TEST_F(LineEditorScreen, TextLongerThanAOneRowWindow) {
  screen.set_view(5, 5);
  LineEditor& e = prompt(5, "");
  // The first 80 characters scroll out of the single row, leaving the last 20 visible.
  run(e, Script(100, "x"));
  EXPECT_EQ(row_text(screen, 5), padded(std::string(20, 'x')));
  run(e, {kHome});  // its start has scrolled away: the cursor stays on the window
  EXPECT_EQ(cursor(), std::pair(5, 1));
  // Deletes the first character, which is no longer on the screen. The line shrinks to 99, so the
  // visible part shrinks to 19.
  run(e, {kDel});
  EXPECT_EQ(e.line().size(), 99u);
  EXPECT_EQ(row_text(screen, 5), padded(std::string(19, 'x')));
}

TEST_F(LineEditorScreen, EnterAcceptsAndEndsTheLineFromTheCursorRow) {
  LineEditor& e = prompt(3, "Nom ? ");
  // Enter is pressed with the cursor at 0, yet the whole line is accepted, insert mode ends and
  // the cursor goes to the start of the row below.
  EXPECT_EQ(run(e, typed("abc") + Script{kHome, kIns, kEnter}), LineEditor::Result::accepted);
  EXPECT_EQ(e.line(), "abc");
  EXPECT_FALSE(e.insert_mode());
  EXPECT_EQ(cursor(), std::pair(4, 1));
  // Ctrl-M is Enter.
  LineEditor& f = prompt(10, "");
  EXPECT_EQ(run(f, typed("x") + Script{"\x0d"}), LineEditor::Result::accepted);
  EXPECT_EQ(cursor(), std::pair(11, 1));
}

TEST_F(LineEditorScreen, CtrlCBreaksWithTheCursorAfterTheText) {
  LineEditor& e = prompt(3, "Nom ? ");
  // The break moves the cursor from the start to the end of the text, column 7 + 3 = 10, so that
  // what is written next follows the line and does not overwrite it.
  EXPECT_EQ(run(e, typed("abc") + Script{kHome, "\x03"}), LineEditor::Result::broken);
  EXPECT_EQ(e.position(), 3u);
  EXPECT_EQ(cursor(), std::pair(3, 10));
  screen.write_text("*Rupture*");
  EXPECT_EQ(row_text(screen, 3), padded("Nom ? abc*Rupture*"));
}

TEST(TakeTextField, FieldRules) {
  // The text is filled in even when the line is not valid; valid tells whether anything but blanks
  // follows the field. In "\"ab\" ," the blank after the quote is skipped, but the comma makes the
  // line invalid while the text is still "ab".
  struct Case {
    std::string_view line;
    std::string text;
    bool valid;
  } cases[] = {
      {"", "", true},
      {"   ", "", true},
      {"  abc  ", "abc", true},
      {"\t\nabc", "abc", true},
      {"abc\t", "abc\t", true},  // only blanks are trimmed from an unquoted field
      {"a b", "a b", true},
      {"\"a,b\"", "a,b", true},
      {"  \" a \"  ", " a ", true},
      {"\"abc", "abc", true},  // no closing quote: to the end of the line
      {"\"\"", "", true},
      {"a,b", "a", false},
      {"a,", "a", false},
      {",", "", false},
      {"\"ab\"x", "ab", false},
      {"\"ab\" ,", "ab", false},
      {"ab\"c\"", "ab\"c\"", true},  // a quote inside an unquoted field is a character
  };
  for (const Case& c : cases) {
    const TextField f = take_text_field(c.line);
    EXPECT_EQ(f.text, c.text) << testing::PrintToString(c.line);
    EXPECT_EQ(f.valid, c.valid) << testing::PrintToString(c.line);
  }
}

}  // namespace
}  // namespace console
