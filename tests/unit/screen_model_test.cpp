// The pure screen model: character rule, item rule, line ends and scrolling,
// clears, the view window, the cursor, the colour and the change marks.
#include "console/screen_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "console/errors.h"
#include "unit/screen_rows.h"

namespace console {
namespace {

using console::test::padded;
using console::test::row_text;

// Fills every row with a marker text "Rnn" so that scrolls are visible.
void fill_rows(ScreenModel& m) {
  // Opens the window to rows 1-25 first, because move_cursor refuses a row above the window: with
  // a window of 2-24, row 1 could not be filled. The wide window stays in force afterwards, so a
  // test that needs another one sets it after this call.
  m.reset_view();
  for (int r = 1; r <= 25; ++r) {
    m.move_cursor(r, 1);
    // Adding 100 and dropping the first digit gives two digits with a leading zero: row 7 becomes
    // "107", then "07", then "R07". Three bytes from column 1 never reach column 80, so filling
    // row 25 does not scroll.
    std::string t = "R" + std::to_string(100 + r).substr(1);
    m.write_text(t);
  }
}

// The text fill_rows leaves in row r, padded for comparison with row_text. Both must build the
// same string. After one scroll of a window, a row r inside it is expected to hold marker(r + 1).
std::string marker(int r) { return padded("R" + std::to_string(100 + r).substr(1)); }

// A cursor position counted from 1. Column 81 is a real value here: it means column 80 has been
// written and the line end is still pending until the next byte.
struct Pos {
  int row, col;
  bool operator==(const Pos&) const = default;
};
// Lets GoogleTest print a position when a comparison fails. It is found by argument-dependent
// lookup, so it has to stay in the namespace of Pos.
std::ostream& operator<<(std::ostream& os, const Pos& p) {
  return os << "(" << p.row << "," << p.col << ")";
}
Pos cursor(const ScreenModel& m) { return {m.cursor_row(), m.cursor_column()}; }

// Runs f and returns the number of the RunError it raises, or 0 if it returns normally. An
// exception of another type is not caught and fails the test that called it.
int refusal_code(const std::function<void()>& f) {
  try {
    f();
  } catch (const RunError& e) {
    return e.code();
  }
  return 0;
}

// ------------------------------------------------------------ start state

TEST(ScreenModelStart, BlankCellsWhiteOnBlackWindow1To24) {
  ScreenModel m;
  for (int r = 1; r <= 25; ++r) {
    EXPECT_EQ(row_text(m, r), padded("")) << r;
    // ASSERT stops at the first wrong cell; EXPECT could report up to 2000 of them, 25 rows of 80.
    for (int c = 1; c <= 80; ++c) ASSERT_EQ(m.cell(r, c).attr, 0x07);
  }
  EXPECT_EQ(cursor(m), (Pos{1, 1}));
  EXPECT_EQ(m.view_top(), 1);
  EXPECT_EQ(m.view_bottom(), 24);
  EXPECT_EQ(m.foreground(), 7);
  EXPECT_EQ(m.background(), 0);
  EXPECT_EQ(m.attribute(), 0x07);
  // Row r is bit r - 1 of the mask, so (1u << 25) - 1 sets bits 0 to 24 for rows 1 to 25. Taking
  // the marks also clears them, which is why the second call gives 0.
  EXPECT_EQ(m.take_dirty_rows(), (1u << 25) - 1);  // the first frame draws all
  EXPECT_EQ(m.take_dirty_rows(), 0u);
}

// ------------------------------------------------------- character rule

TEST(ScreenModelChar, PrintableBytesBelow32ShowTheirGlyph) {
  // 0-6, 8 and 14-27 are printable; byte 8 does not move the cursor back.
  std::string printable;
  // The bytes are pushed one at a time because the set starts with byte 0, which would end a plain
  // string literal. In all there are 7 + 1 + 14 + 2 = 24 bytes, so the cursor ends in column 25.
  for (int b = 0; b <= 6; ++b) printable.push_back(static_cast<char>(b));
  printable.push_back('\x08');
  for (int b = 14; b <= 27; ++b) printable.push_back(static_cast<char>(b));
  printable += "\x7f\xff";
  ScreenModel m;
  m.write_text(printable);
  EXPECT_EQ(row_text(m, 1), padded(printable));
  EXPECT_EQ(cursor(m), (Pos{1, static_cast<int>(printable.size()) + 1}));
  EXPECT_EQ(m.take_beeps(), 0);
}

TEST(ScreenModelChar, BellBeepsAndDoesNotMove) {
  ScreenModel m;
  // The literal is split before the c because a hex escape takes in all hex digits that follow:
  // "\x07c" would be read as one escape, not as a bell and a letter.
  m.write_text(
      "ab\x07\x07"
      "c");
  EXPECT_EQ(row_text(m, 1), padded("abc"));
  EXPECT_EQ(m.take_beeps(), 2);
  // Taking the beeps resets their count, so a caller sounds each one once.
  EXPECT_EQ(m.take_beeps(), 0);
}

TEST(ScreenModelChar, CrAndLfAreBothOneLineEnd) {
  ScreenModel m;
  // The 8 bytes fit in row 1, so the item rule adds no line end of its own and the two row changes
  // come from CR and LF alone.
  m.write_text("ab\rcd\nef");
  EXPECT_EQ(row_text(m, 1), padded("ab"));
  EXPECT_EQ(row_text(m, 2), padded("cd"));
  EXPECT_EQ(row_text(m, 3), padded("ef"));
  EXPECT_EQ(cursor(m), (Pos{3, 3}));
}

TEST(ScreenModelChar, ColumnEightyLeavesPendingWrapWithoutScroll) {
  ScreenModel m;
  m.move_cursor(24, 80);
  // A new model has all its rows marked. Without this call the check for row 24 alone would see
  // those marks too.
  m.take_dirty_rows();
  m.put_char('X');
  EXPECT_EQ(cursor(m), (Pos{24, 81}));
  EXPECT_EQ(m.cell(24, 80).ch, 'X');
  EXPECT_EQ(m.take_dirty_rows(), 1u << 23);  // only row 24 changed
  // The pending line end is carried out before Y is written. Row 24 is the bottom of the starting
  // window 1-24, so rows 1-24 move up, X arrives in row 23, and Y goes to column 1 of the blank
  // row 24.
  m.put_char('Y');                           // wraps: the window scrolls
  EXPECT_EQ(cursor(m), (Pos{24, 2}));
  EXPECT_EQ(row_text(m, 23), padded(std::string(79, ' ') + "X"));
  EXPECT_EQ(row_text(m, 24), padded("Y"));
}

// Controls at the window edges: cursor results for the window 2-24.
TEST(ScreenModelChar, CursorControlsAtWindowEdges) {
  // Tab stops are 9, 17 and so on up to 73, then the pending column 81. From 81 a tab ends the
  // line first and writes 8 blanks, hence column 9. A left move from 81 lands on 79, as if from
  // column 80. Row 25 below the window is special: up goes to the window's bottom row, 10 for a
  // window of 2-10, while left from column 1 moves only if row 24 is in the window.
  struct Case {
    const char* name;
    int top, bottom;
    Pos from;
    uint8_t byte;
    Pos to;
  } cases[] = {
      {"right mid", 2, 24, {10, 5}, 28, {10, 6}},
      {"right from 80 into next row", 2, 24, {10, 80}, 28, {11, 1}},
      {"right from 80 on bottom stays", 2, 24, {24, 80}, 28, {24, 80}},
      {"right from 80 on row 25 stays", 2, 24, {25, 80}, 28, {25, 80}},
      {"right from pending 81 into next row", 2, 24, {10, 81}, 28, {11, 1}},
      {"right from pending 81 on bottom stays", 2, 24, {24, 81}, 28, {24, 81}},
      {"left mid", 2, 24, {10, 5}, 29, {10, 4}},
      {"left from 1 into previous row", 2, 24, {10, 1}, 29, {9, 80}},
      {"left from 1 on top stays", 2, 24, {2, 1}, 29, {2, 1}},
      {"left from 1 on row 25 to row 24", 2, 24, {25, 1}, 29, {24, 80}},
      {"left from 1 on row 25, row 24 outside", 2, 10, {25, 1}, 29, {25, 1}},
      {"left from pending 81", 2, 24, {10, 81}, 29, {10, 79}},
      {"up mid", 2, 24, {10, 5}, 30, {9, 5}},
      {"up on top stays", 2, 24, {2, 5}, 30, {2, 5}},
      {"up from row 25 outside window", 2, 24, {25, 5}, 30, {24, 5}},
      {"up from row 25, window 2-10", 2, 10, {25, 5}, 30, {10, 5}},
      {"up from row 25 inside window", 1, 25, {25, 5}, 30, {24, 5}},
      {"down mid", 2, 24, {10, 5}, 31, {11, 5}},
      {"down on bottom stays", 2, 24, {24, 5}, 31, {24, 5}},
      {"down on row 25 stays", 2, 24, {25, 5}, 31, {25, 5}},
      {"down on row 25 inside window stays", 1, 25, {25, 5}, 31, {25, 5}},
      {"11 to top row", 2, 24, {20, 33}, 11, {2, 1}},
      {"11 from row 25", 5, 12, {25, 33}, 11, {5, 1}},
      {"tab from 1", 2, 24, {10, 1}, 9, {10, 9}},
      {"tab from 8", 2, 24, {10, 8}, 9, {10, 9}},
      {"tab from 9 (at least one blank)", 2, 24, {10, 9}, 9, {10, 17}},
      {"tab from 73 to pending 81", 2, 24, {10, 73}, 9, {10, 81}},
      {"tab from 80 to pending 81", 2, 24, {10, 80}, 9, {10, 81}},
      {"tab from pending 81 wraps", 2, 24, {10, 81}, 9, {11, 9}},
      {"tab from pending 81 on bottom scrolls", 2, 24, {24, 81}, 9, {24, 9}},
      {"tab from pending 81 on row 25", 2, 24, {25, 81}, 9, {24, 9}},
  };
  for (const Case& c : cases) {
    ScreenModel m;
    // The window comes before the cursor, since set_view moves the cursor to the window's top left
    // corner.
    m.set_view(c.top, c.bottom);
    // move_cursor refuses column 81, so the pending state is reached the way a program reaches it,
    // by writing a character in column 80.
    if (c.from.col == 81) {
      m.move_cursor(c.from.row, 80);
      m.put_char('.');
    } else {
      m.move_cursor(c.from.row, c.from.col);
    }
    ASSERT_EQ(cursor(m), c.from) << c.name;
    // put_char applies the character rule alone. write_text would first compare the item's length
    // with the room left, which is 0 at column 81, and end the line before the control byte acts.
    m.put_char(c.byte);
    EXPECT_EQ(cursor(m), c.to) << c.name;
  }
}

TEST(ScreenModelChar, CursorControlsNeverScrollOrChangeCells) {
  ScreenModel m;
  fill_rows(m);
  m.set_view(2, 24);
  m.move_cursor(24, 80);
  m.take_dirty_rows();
  // Byte by byte: as one item the 6 bytes would not fit in the room of 1
  // and the item rule would end the line first.
  for (uint8_t b : {28, 31, 31, 29, 30, 11}) m.put_char(b);
  // The steps from (24,80): 28 and both 31s stay put on the bottom row, 29 goes to (24,79), 30 to
  // (23,79) and 11 to the window's top left corner, (2,1).
  EXPECT_EQ(cursor(m), (Pos{2, 1}));
  EXPECT_EQ(m.take_dirty_rows(), 0u);
  for (int r = 1; r <= 25; ++r) EXPECT_EQ(row_text(m, r), marker(r)) << r;
}

TEST(ScreenModelChar, TabWritesBlanksInTheCurrentAttribute) {
  ScreenModel m;
  m.write_text("abc");
  m.set_color(14, 1);
  m.put_char(9);
  EXPECT_EQ(row_text(m, 1), padded("abc"));
  // The blanks look like the cells they replace, so only the attribute shows that the tab wrote
  // them: background 1 and foreground 14 give 0x1E. Column 9 is where the cursor stops and is not
  // written.
  for (int c = 4; c <= 8; ++c) EXPECT_EQ(m.cell(1, c).attr, 0x1E) << c;
  EXPECT_EQ(m.cell(1, 9).attr, 0x07);
}

TEST(ScreenModelChar, FormFeedClears) {
  ScreenModel m;
  fill_rows(m);
  m.set_view(2, 24);
  m.move_cursor(10, 10);
  m.put_char(12);
  EXPECT_EQ(cursor(m), (Pos{2, 1}));
  EXPECT_EQ(row_text(m, 1), marker(1));
  // The clear covers the window 2-24 and also row 25, which lies outside it. Row 1 above the
  // window keeps its marker.
  for (int r = 2; r <= 25; ++r) EXPECT_EQ(row_text(m, r), padded("")) << r;
}

// ---------------------------------------------------- line end, scrolling

TEST(ScreenModelScroll, WriteText80AtRow25Window2To24ThenOneMoreByte) {
  ScreenModel m;
  fill_rows(m);
  m.set_view(2, 24);
  m.move_cursor(25, 1);
  const std::string bar(80, '=');
  m.write_text(bar);
  EXPECT_EQ(cursor(m), (Pos{25, 81}));
  for (int r = 1; r <= 24; ++r) EXPECT_EQ(row_text(m, r), marker(r)) << r;  // nothing scrolled
  EXPECT_EQ(row_text(m, 25), bar);

  // The line end left pending on row 25 is carried out now. Row 25 is below the window, so the
  // window 2-24 scrolls once and the cursor enters its bottom row, where Z is written. Rows 1 and
  // 25 do not take part.
  m.write_text("Z");
  EXPECT_EQ(cursor(m), (Pos{24, 2}));
  EXPECT_EQ(row_text(m, 1), marker(1));
  for (int r = 2; r <= 23; ++r) EXPECT_EQ(row_text(m, r), marker(r + 1)) << r;
  EXPECT_EQ(row_text(m, 24), padded("Z"));
  EXPECT_EQ(row_text(m, 25), bar);
}

TEST(ScreenModelScroll, WriteText80OnWindowBottomStaysPending) {
  ScreenModel m;
  fill_rows(m);
  m.set_view(2, 24);
  m.move_cursor(24, 1);
  m.write_text(std::string(80, '#'));
  EXPECT_EQ(cursor(m), (Pos{24, 81}));
  EXPECT_EQ(row_text(m, 23), marker(23));
  // The pending line end exists only as column 81. Leaving out the row keeps row 24, and the new
  // column replaces 81, so the line end is dropped. The next two bytes then overwrite columns 5
  // and 6.
  m.move_cursor(std::nullopt, 5);  // moving first: no scroll afterwards
  m.write_text("ab");
  EXPECT_EQ(row_text(m, 24), "####ab" + std::string(74, '#'));
  EXPECT_EQ(row_text(m, 23), marker(23));
}

TEST(ScreenModelScroll, WriteLineOnRow25Window2To24) {
  ScreenModel m;
  fill_rows(m);
  m.set_view(2, 24);
  m.move_cursor(25, 1);
  // The text itself stays on row 25. Only the line end after it scrolls the window 2-24, which
  // loses the marker of row 2 and gets a blank row 24 for the cursor.
  m.write_line("last");
  EXPECT_EQ(cursor(m), (Pos{24, 1}));
  EXPECT_EQ(row_text(m, 1), marker(1));
  for (int r = 2; r <= 23; ++r) EXPECT_EQ(row_text(m, r), marker(r + 1)) << r;
  EXPECT_EQ(row_text(m, 24), padded(""));
  EXPECT_EQ(row_text(m, 25), padded("last"));
}

TEST(ScreenModelScroll, WriteLineOnRow25AfterResetViewScrollsAll25) {
  ScreenModel m;
  fill_rows(m);
  m.reset_view();
  m.move_cursor(25, 1);
  m.write_line("last");
  EXPECT_EQ(cursor(m), (Pos{25, 1}));
  // With row 25 inside the window the written text scrolls along with the rest. Row 24 therefore
  // gets "last" rather than a marker, and the loop stops at 23.
  for (int r = 1; r <= 23; ++r) EXPECT_EQ(row_text(m, r), marker(r + 1)) << r;
  EXPECT_EQ(row_text(m, 24), padded("last"));
  EXPECT_EQ(row_text(m, 25), padded(""));
}

TEST(ScreenModelScroll, ScrollBringsInBlankRowInCurrentAttribute) {
  ScreenModel m;
  m.set_view(3, 5);
  m.move_cursor(5, 1);
  m.set_color(15, 4);
  m.take_dirty_rows();
  m.line_end();
  // A scroll marks each row of the window, even rows 3 and 4, whose text was blank before and
  // after. Bits 2 to 4 are rows 3 to 5.
  EXPECT_EQ(m.take_dirty_rows(), (1u << 2) | (1u << 3) | (1u << 4));  // rows 3-5
  for (int c = 1; c <= 80; ++c) ASSERT_EQ(m.cell(5, c).attr, 0x4F);
  // Row 4 now holds the old row 5, which moved up with its attribute 0x07. Only the row brought in
  // at the bottom takes the current colour, 4 on the high digit and 15 on the low one: 0x4F.
  EXPECT_EQ(m.cell(4, 1).attr, 0x07);
  EXPECT_EQ(m.cell(6, 1).attr, 0x07);
}

TEST(ScreenModelScroll, SingleRowWindowIsBlanked) {
  ScreenModel m;
  fill_rows(m);
  // A window of one row has nothing to move up, so a line end there just blanks the row. The
  // neighbours 6 and 8 show that the scroll stays inside its window.
  m.set_view(7, 7);
  m.write_text("abc");
  m.line_end();
  EXPECT_EQ(cursor(m), (Pos{7, 1}));
  EXPECT_EQ(row_text(m, 6), marker(6));
  EXPECT_EQ(row_text(m, 7), padded(""));
  EXPECT_EQ(row_text(m, 8), marker(8));
}

TEST(ScreenModelScroll, LineEndMovesDownInsideWindow) {
  ScreenModel m;
  m.set_view(2, 24);
  m.move_cursor(10, 40);
  m.line_end();
  EXPECT_EQ(cursor(m), (Pos{11, 1}));
}

// --------------------------------------------------------------- items

// A sequence of write_text items from a start column: where the last item
// lands and the row texts it leaves.
TEST(ScreenModelItems, ItemRule) {
  // The room at column c is 81 - c. An item longer than the room ends the line first, unless the
  // cursor is already in column 1. So 100 bytes from column 1 fill row 1 and 20 cells of row 2,
  // ending at (2,21). From column 5 the room is 76, so the same item starts on row 2 and ends at
  // (3,21), leaving row 1 blank.
  struct Case {
    const char* name;
    int start_col;
    std::vector<std::string> items;
    Pos end;
    std::string row1, row2;
  } cases[] = {
      {"52 then 30 bytes",
       1,
       {std::string(52, 'a'), std::string(30, 'b')},
       {2, 31},
       padded(std::string(52, 'a')),
       padded(std::string(30, 'b'))},
      {"52 then 28 bytes fit",
       1,
       {std::string(52, 'a'), std::string(28, 'b')},
       {1, 81},
       std::string(52, 'a') + std::string(28, 'b'),
       padded("")},
      {"79 bytes at column 2 fit",
       2,
       {std::string(79, 'c')},
       {1, 81},
       " " + std::string(79, 'c'),
       padded("")},
      {"80 bytes at column 2 go to the next row",
       2,
       {std::string(80, 'd')},
       {2, 81},
       padded(""),
       std::string(80, 'd')},
      {"100 bytes from column 1 wrap inside",
       1,
       {std::string(100, 'e')},
       {2, 21},
       std::string(80, 'e'),
       padded(std::string(20, 'e'))},
      {"100 bytes from column 5 start a new row",
       5,
       {std::string(100, 'f')},
       {3, 21},
       padded(""),
       std::string(80, 'f')},
      {"empty item writes nothing", 5, {""}, {1, 5}, padded(""), padded("")},
      {"one byte when pending wraps",
       1,
       {std::string(80, 'g'), "h"},
       {2, 2},
       std::string(80, 'g'),
       padded("h")},
  };
  for (const Case& c : cases) {
    ScreenModel m;
    m.move_cursor(1, c.start_col);
    // The items go to one model in turn, so the cursor left by one item decides the room for the
    // next: after 52 bytes the room is 28.
    for (const std::string& item : c.items) m.write_text(item);
    EXPECT_EQ(cursor(m), c.end) << c.name;
    EXPECT_EQ(row_text(m, 1), c.row1) << c.name;
    EXPECT_EQ(row_text(m, 2), c.row2) << c.name;
  }
}

TEST(ScreenModelItems, WriteLine80BytesAdvancesExactlyOneRow) {
  ScreenModel m;
  m.move_cursor(3, 1);
  // The 80 bytes leave the cursor pending in column 81. The line end of write_line uses up that
  // pending state; were the two counted separately, the cursor would reach row 5.
  m.write_line(std::string(80, 'x'));
  EXPECT_EQ(cursor(m), (Pos{4, 1}));
  EXPECT_EQ(row_text(m, 3), std::string(80, 'x'));
  EXPECT_EQ(row_text(m, 4), padded(""));

  // On the window's bottom row: exactly one scroll.
  ScreenModel n;
  fill_rows(n);
  n.set_view(2, 24);
  n.move_cursor(24, 1);
  n.write_line(std::string(80, 'y'));
  EXPECT_EQ(cursor(n), (Pos{24, 1}));
  // The written text replaced marker 24 before the scroll. One scroll puts marker 23 in row 22 and
  // the text in row 23; a second would put the text in row 22.
  EXPECT_EQ(row_text(n, 22), marker(23));
  EXPECT_EQ(row_text(n, 23), std::string(80, 'y'));
  EXPECT_EQ(row_text(n, 24), padded(""));
}

TEST(ScreenModelItems, EmptyWriteLineOnlyEndsTheLine) {
  ScreenModel m;
  m.move_cursor(5, 30);
  m.take_dirty_rows();
  m.write_line("");
  EXPECT_EQ(cursor(m), (Pos{6, 1}));
  // A line end above the window's bottom row only moves the cursor. No cell changes, so no row is
  // marked.
  EXPECT_EQ(m.take_dirty_rows(), 0u);
}

TEST(ScreenModelItems, ControlBytesCountInTheItemLength) {
  ScreenModel m;
  m.set_view(2, 24);
  m.move_cursor(10, 80);
  m.write_text("\x1e\x1e");  // 2 bytes, room 1: line end, then up twice
  // The line end goes to (11,1) and the two up moves to (10,1) and (9,1). If control bytes did not
  // count as length, there would be no line end and the cursor would finish at (8,80).
  EXPECT_EQ(cursor(m), (Pos{9, 1}));
}

TEST(ScreenModelItems, ControlsInsideAnItemGoThroughTheCharacterRule) {
  ScreenModel m;
  // CR and LF are not taken as a pair: each is a full line end, so row 2 stays empty between the
  // two texts.
  m.write_text("ab\r\ncd");
  EXPECT_EQ(row_text(m, 1), padded("ab"));
  EXPECT_EQ(row_text(m, 2), padded(""));
  EXPECT_EQ(row_text(m, 3), padded("cd"));
}

// ------------------------------------------------------------- numbers

TEST(ScreenModelNumbers, WriteNumber) {
  // Each case calls through a lambda so that the number keeps its own type: 16-bit, 32-bit or
  // single. A number is shown with a blank or a minus in front and a blank behind, without a zero
  // before the point. " 70000 " is 7 bytes, so the cursor ends in column 8. The flag adds a line
  // end.
  struct Case {
    const char* name;
    std::function<void(ScreenModel&)> write;
    std::string row;
    Pos end;
  } cases[] = {
      {"int 0", [](ScreenModel& m) { m.write_number(int16_t{0}, false); }, " 0 ", {1, 4}},
      {"int 5", [](ScreenModel& m) { m.write_number(int16_t{5}, false); }, " 5 ", {1, 4}},
      {"int -1", [](ScreenModel& m) { m.write_number(int16_t{-1}, false); }, "-1 ", {1, 4}},
      {"long -1", [](ScreenModel& m) { m.write_number(int32_t{-1}, false); }, "-1 ", {1, 4}},
      {"long 70000",
       [](ScreenModel& m) { m.write_number(int32_t{70000}, false); },
       " 70000 ",
       {1, 8}},
      {"single 0.05", [](ScreenModel& m) { m.write_number(0.05f, false); }, " .05 ", {1, 6}},
      {"single -2.5", [](ScreenModel& m) { m.write_number(-2.5f, false); }, "-2.5 ", {1, 6}},
      {"int 0 with line end",
       [](ScreenModel& m) { m.write_number(int16_t{0}, true); },
       " 0 ",
       {2, 1}},
  };
  for (const Case& c : cases) {
    ScreenModel m;
    c.write(m);
    EXPECT_EQ(row_text(m, 1), padded(c.row)) << c.name;
    EXPECT_EQ(cursor(m), c.end) << c.name;
  }
}

TEST(ScreenModelNumbers, NumberIsOneItem) {
  ScreenModel m;
  m.move_cursor(1, 77);  // " 123 " is 5 bytes, room 4: next row
  m.write_number(int16_t{123}, false);
  EXPECT_EQ(row_text(m, 1), padded(""));
  EXPECT_EQ(row_text(m, 2), padded(" 123 "));
  m.move_cursor(3, 76);  // room 5: fits, ends pending
  m.write_number(int16_t{123}, false);
  // The room at column 76 is 81 - 76 = 5. The blank after the number is part of the item and fills
  // column 80, which leaves the line end pending.
  EXPECT_EQ(row_text(m, 3), padded(std::string(75, ' ') + " 123 "));
  EXPECT_EQ(cursor(m), (Pos{3, 81}));
}

// --------------------------------------------------------------- tab_to

TEST(ScreenModelTab, TabTo) {
  // A column below 1 counts as 1, and one above 80 starts over after each 80: 81 is 1, 100 is 20,
  // and 80 stays 80. If the cursor is already past the target, the line ends first and the blanks
  // start on the next row. From the pending column 81 this happens for each target.
  struct Case {
    const char* name;
    int from_col;  // 81 = pending
    int column;
    Pos end;
    int row1_blanks_written;  // blanks written on the start row
  } cases[] = {
      {"20 at column 1", 1, 20, {5, 20}, 19},
      {"20 at column 20", 20, 20, {5, 20}, 0},
      {"20 at column 30 ends the line", 30, 20, {6, 20}, 0},
      {"0 taken as 1", 10, 0, {6, 1}, 0},
      {"-7 taken as 1", 10, -7, {6, 1}, 0},
      {"81 is column 1", 10, 81, {6, 1}, 0},
      {"100 is column 20", 1, 100, {5, 20}, 19},
      {"80 at column 1", 1, 80, {5, 80}, 79},
      {"80 from pending", 81, 80, {6, 80}, 0},
      {"1 from pending", 81, 1, {6, 1}, 0},
  };
  for (const Case& c : cases) {
    ScreenModel m;
    m.move_cursor(5, 1);
    // The dots make blanks visible on row 5, which is the start row here. Writing all 80 also
    // leaves the cursor pending, and the cases that start from 81 use it as it is.
    m.write_text(std::string(80, '.'));
    if (c.from_col != 81) m.move_cursor(5, c.from_col);
    m.tab_to(c.column);
    EXPECT_EQ(cursor(m), c.end) << c.name;
    if (c.row1_blanks_written > 0) {
      EXPECT_EQ(row_text(m, 5), std::string(static_cast<std::size_t>(c.row1_blanks_written), ' ') +
                                    std::string(80 - c.row1_blanks_written, '.'))
          << c.name;
    }
    // Blanks on row 6 cannot be told from untouched cells by their text. The dots show that row 5
    // was left alone when the line ended first.
    if (c.end.row == 6) {
      EXPECT_EQ(row_text(m, 6), padded("")) << c.name;
      EXPECT_EQ(row_text(m, 5), std::string(80, '.')) << c.name;
    }
  }
}

TEST(ScreenModelTab, TabTo20AtColumn30WritesNineteenBlanksOnTheNextRow) {
  ScreenModel m;
  m.set_color(0, 7);
  m.move_cursor(1, 30);
  m.tab_to(20);
  EXPECT_EQ(cursor(m), (Pos{2, 20}));
  // Here the colour, 7 on the high digit and 0 on the low one, proves that the 19 blanks were
  // written. Column 20, where the cursor stops, keeps 0x07.
  for (int c = 1; c <= 19; ++c) EXPECT_EQ(m.cell(2, c).attr, 0x70) << c;
  EXPECT_EQ(m.cell(2, 20).attr, 0x07);
}

// ------------------------------------------------------------- clearing

TEST(ScreenModelClear, ClearWithWindow2To24KeepsRow1) {
  ScreenModel m;
  fill_rows(m);
  m.set_view(2, 24);
  m.set_color(7, 1);
  m.take_dirty_rows();
  m.clear();
  EXPECT_EQ(cursor(m), (Pos{2, 1}));
  EXPECT_EQ(row_text(m, 1), marker(1));
  EXPECT_EQ(m.cell(1, 1).attr, 0x07);
  for (int r = 2; r <= 25; ++r) {
    EXPECT_EQ(row_text(m, r), padded("")) << r;
    EXPECT_EQ(m.cell(r, 80).attr, 0x17) << r;
  }
  // The mask of all 25 rows without bit 0, which is row 1, the one row that clear leaves alone
  // with this window.
  EXPECT_EQ(m.take_dirty_rows(), ((1u << 25) - 1) & ~1u);
}

TEST(ScreenModelClear, ClearRowsTable) {
  struct Case {
    const char* name;
    int top, bottom;
    bool view_only;
    // Lists rows to check, not each row that is kept. For the window 5-10 rows 13 to 23 are in
    // neither check.
    std::vector<int> kept;
  } cases[] = {
      {"clear 5-10", 5, 10, false, {1, 2, 3, 4, 11, 12, 24}},
      {"clear_view 5-10 keeps row 25", 5, 10, true, {1, 4, 11, 24, 25}},
      {"clear_view 1-25", 1, 25, true, {}},
      {"clear_view 2-24 keeps 1 and 25", 2, 24, true, {1, 25}},
  };
  for (const Case& c : cases) {
    ScreenModel m;
    fill_rows(m);
    m.set_view(c.top, c.bottom);
    // Puts the cursor away from the window's top left corner, so the check after the clear shows
    // that it was moved there.
    m.move_cursor(c.bottom, 9);
    if (c.view_only) {
      m.clear_view();
    } else {
      m.clear();
    }
    EXPECT_EQ(cursor(m), (Pos{c.top, 1})) << c.name;
    for (int r = 1; r <= 25; ++r) {
      const bool kept = std::find(c.kept.begin(), c.kept.end(), r) != c.kept.end();
      // The window is blanked by both calls; row 25 outside it only by clear, while clear_view
      // leaves it as it was.
      const bool blanked = (r >= c.top && r <= c.bottom) || (!c.view_only && r == 25);
      if (kept) {
        EXPECT_EQ(row_text(m, r), marker(r)) << c.name << " row " << r;
      }
      if (blanked) {
        EXPECT_EQ(row_text(m, r), padded("")) << c.name << " row " << r;
      }
    }
  }
}

// ----------------------------------------------------- window and cursor

TEST(ScreenModelView, SetViewValidAndRefused) {
  struct Case {
    int top, bottom;
    bool valid;
  } cases[] = {
      {24, 25, true}, {1, 25, true}, {25, 25, true}, {1, 1, true},   {2, 24, true},
      {0, 5, false},  {5, 4, false}, {2, 26, false}, {-1, 3, false}, {26, 26, false},
  };
  // Each case starts from window 3-20 and the cursor at (10,19), four bytes after column 15. A
  // refused window must leave all of that unchanged, so set_view may not store one bound before
  // both are checked.
  for (const Case& c : cases) {
    ScreenModel m;
    m.set_view(3, 20);
    m.move_cursor(10, 15);
    m.write_text("keep");
    m.take_dirty_rows();
    const int code = refusal_code([&] { m.set_view(c.top, c.bottom); });
    if (c.valid) {
      EXPECT_EQ(code, 0) << c.top << "," << c.bottom;
      EXPECT_EQ(m.view_top(), c.top);
      EXPECT_EQ(m.view_bottom(), c.bottom);
      // An accepted window takes the cursor to its first row and column 1, even where the old
      // position would still lie inside it.
      EXPECT_EQ(cursor(m), (Pos{c.top, 1}));
    } else {
      EXPECT_EQ(code, 5) << c.top << "," << c.bottom;
      EXPECT_EQ(m.view_top(), 3);
      EXPECT_EQ(m.view_bottom(), 20);
      EXPECT_EQ(cursor(m), (Pos{10, 19}));
    }
    EXPECT_EQ(m.take_dirty_rows(), 0u);  // no cell changes either way
    EXPECT_EQ(row_text(m, 10), padded(std::string(14, ' ') + "keep"));
  }
}

TEST(ScreenModelView, ResetViewIs1To25) {
  ScreenModel m;
  m.set_view(4, 9);
  m.move_cursor(7, 7);
  m.reset_view();
  EXPECT_EQ(m.view_top(), 1);
  // The bottom is 25 here, not the 24 of a new model, so after reset_view row 25 scrolls with the
  // rest.
  EXPECT_EQ(m.view_bottom(), 25);
  EXPECT_EQ(cursor(m), (Pos{1, 1}));
}

TEST(ScreenModelCursor, MoveCursorWithWindow2To24) {
  struct Case {
    // A value left out keeps the current one, so with the cursor at (12,34) a column of 40 alone
    // gives (12,40). A given row must be in the window or be 25, and a given column must be 1 to
    // 80. One bad value refuses the whole move, even if the other is left out.
    std::optional<int> row, col;
    bool valid;
    Pos to;
  } cases[] = {
      {1, 1, false, {}},
      {25, 1, true, {25, 1}},
      {24, 81, false, {}},
      {0, 1, false, {}},
      {2, 1, true, {2, 1}},
      {24, 80, true, {24, 80}},
      {26, 1, false, {}},
      {256, 1, false, {}},
      {-1, 1, false, {}},
      {10, 0, false, {}},
      {10, 256, false, {}},
      {10, -3, false, {}},
      {std::nullopt, 40, true, {12, 40}},
      {20, std::nullopt, true, {20, 34}},
      {std::nullopt, std::nullopt, true, {12, 34}},
      {std::nullopt, 0, false, {}},
      {1, std::nullopt, false, {}},
      {25, 80, true, {25, 80}},
  };
  for (const Case& c : cases) {
    ScreenModel m;
    m.set_view(2, 24);
    m.move_cursor(12, 34);
    const int code = refusal_code([&] { m.move_cursor(c.row, c.col); });
    // In the failure text -99 marks a value that was left out; no case passes it as a real one.
    const std::string name =
        std::to_string(c.row.value_or(-99)) + "," + std::to_string(c.col.value_or(-99));
    if (c.valid) {
      EXPECT_EQ(code, 0) << name;
      EXPECT_EQ(cursor(m), c.to) << name;
    } else {
      EXPECT_EQ(code, 5) << name;
      EXPECT_EQ(cursor(m), (Pos{12, 34})) << name;
    }
  }
}

TEST(ScreenModelCursor, RowsBelowASmallWindowOtherThan25AreRefused) {
  ScreenModel m;
  // Row 25 is the only row outside the window that can be reached. Rows 11 to 24 below this window
  // are refused just like row 4 above it.
  m.set_view(5, 10);
  EXPECT_EQ(refusal_code([&] { m.move_cursor(11, 1); }), 5);
  EXPECT_EQ(refusal_code([&] { m.move_cursor(24, 1); }), 5);
  EXPECT_EQ(refusal_code([&] { m.move_cursor(4, 1); }), 5);
  EXPECT_EQ(refusal_code([&] { m.move_cursor(25, 1); }), 0);
  EXPECT_EQ(refusal_code([&] { m.move_cursor(10, 1); }), 0);
  EXPECT_EQ(refusal_code([&] { m.move_cursor(5, 1); }), 0);
}

// --------------------------------------------------------------- colour

TEST(ScreenModelColor, AttributeFromColourNumbers) {
  // The attribute is the background modulo 8 in bits 4 to 6, the foreground modulo 16 in the low
  // four bits, and 0x80 for a foreground of 16 or more. For 30 on 2 that is 0x80 + 0x20 + 0x0E =
  // 0xAE. The model still reports the numbers as given: background 9 reads back as 9 though it
  // draws as 1. A value left out keeps the current one, 7 or 0 at the start.
  struct Case {
    std::optional<int> fg, bg;
    int want_fg, want_bg;
    uint8_t attr;
  } cases[] = {
      {7, 1, 7, 1, 0x17},
      {0, 7, 0, 7, 0x70},
      {15, std::nullopt, 15, 0, 0x0F},
      {std::nullopt, 4, 7, 4, 0x47},
      {16, 0, 16, 0, 0x80},  // blink, black
      {23, 1, 23, 1, 0x97},  // blink white on blue
      {31, 0, 31, 0, 0x8F},  // blink bright white
      {30, 2, 30, 2, 0xAE},  // blink yellow on green
      {7, 9, 7, 9, 0x17},    // background modulo 8
      {12, 15, 12, 15, 0x7C},
  };
  for (const Case& c : cases) {
    ScreenModel m;
    m.set_color(c.fg, c.bg);
    EXPECT_EQ(m.foreground(), c.want_fg);
    EXPECT_EQ(m.background(), c.want_bg);
    EXPECT_EQ(m.attribute(), c.attr) << c.fg.value_or(-1) << "/" << c.bg.value_or(-1);
    m.write_text("a");
    EXPECT_EQ(m.cell(1, 1).attr, c.attr);
  }
}

TEST(ScreenModelColor, BlinkForegrounds16To31) {
  for (int fg = 16; fg <= 31; ++fg) {
    ScreenModel m;
    m.set_color(fg, 3);
    EXPECT_EQ(m.attribute(), 0x80 | 0x30 | (fg - 16)) << fg;
  }
  for (int fg = 0; fg <= 15; ++fg) {
    ScreenModel m;
    m.set_color(fg, 3);
    EXPECT_EQ(m.attribute(), 0x30 | fg) << fg;
  }
}

TEST(ScreenModelColor, Refusals) {
  // Leaving out both values is refused here, unlike in move_cursor. The pair 7 and 300 has a good
  // foreground and a bad background: neither may be stored, so 14 on 1 must remain.
  struct Case {
    std::optional<int> fg, bg;
  } cases[] = {
      {std::nullopt, std::nullopt}, {32, 0},  {0, 16}, {-1, 0}, {0, -1}, {32, std::nullopt},
      {std::nullopt, 16},           {7, 300},
  };
  for (const Case& c : cases) {
    ScreenModel m;
    m.set_color(14, 1);
    EXPECT_EQ(refusal_code([&] { m.set_color(c.fg, c.bg); }), 5)
        << c.fg.value_or(-99) << "/" << c.bg.value_or(-99);
    EXPECT_EQ(m.foreground(), 14);
    EXPECT_EQ(m.background(), 1);
    EXPECT_EQ(m.attribute(), 0x1E);
  }
}

TEST(ScreenModelColor, BarOf79CellsKeepsColumn80) {
  ScreenModel m;
  m.set_view(2, 24);
  m.set_color(14, 1);
  m.move_cursor(25, 1);
  m.write_text(std::string(80, '-'));  // column 80 gets 1Eh
  m.set_color(0, 7);
  m.move_cursor(25, 1);
  // One byte short of the full row: the cursor stops on column 80 with no line end pending, and
  // the old cell there keeps its dash and its 0x1E.
  m.write_text(std::string(79, ' '));
  EXPECT_EQ(cursor(m), (Pos{25, 80}));
  EXPECT_EQ(row_text(m, 25), std::string(79, ' ') + "-");
  for (int c = 1; c <= 79; ++c) EXPECT_EQ(m.cell(25, c).attr, 0x70) << c;
  EXPECT_EQ(m.cell(25, 80).attr, 0x1E);
  // A scroll would have brought in a bottom row in the current colour. The untouched 0x07 shows
  // that writing all of row 25 did not scroll the window.
  EXPECT_EQ(m.cell(24, 1).attr, 0x07);
}

TEST(ScreenModelColor, CellsAlreadyWrittenKeepTheirAttribute) {
  ScreenModel m;
  m.write_text("a");
  m.set_color(12, 0);
  m.write_text("b");
  EXPECT_EQ(m.cell(1, 1).attr, 0x07);
  EXPECT_EQ(m.cell(1, 2).attr, 0x0C);
}

// ---------------------------------------------------------- change marks

TEST(ScreenModelMarks, EveryCellChangeMarksItsRow) {
  ScreenModel m;
  // Takes the marks a new model starts with, so that the checks below see only the changes made
  // here.
  m.take_dirty_rows();
  m.move_cursor(3, 79);
  EXPECT_EQ(m.peek_dirty_rows(), 0u);
  m.write_text("abc");  // wraps item to row 4 (3 > room 2)
  // Only row 4, bit 3, is marked: the line end that comes first leaves the rest of row 3
  // unwritten.
  EXPECT_EQ(m.take_dirty_rows(), 1u << 3);
  m.move_cursor(7, 80);
  m.write_text("x");
  m.write_text("y");  // pending wrap to row 8
  EXPECT_EQ(m.take_dirty_rows(), (1u << 6) | (1u << 7));
  m.beep();
  m.put_char(7);
  // The direct call and the bell byte add to the same count, and neither marks a row.
  EXPECT_EQ(m.take_beeps(), 2);
  EXPECT_EQ(m.take_dirty_rows(), 0u);
}

}  // namespace
}  // namespace console
