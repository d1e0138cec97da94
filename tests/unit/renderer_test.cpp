#include "console/renderer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "console/cp850.h"
#include "console/cursor_shape.h"
#include "console/host/terminfo_table.h"
#include "console/screen_model.h"

namespace console {
namespace {

using Shape = CursorShape;

// The text a terminal would print: the frame with its CSI sequences and the
// bell removed. Any other byte below 32, or DEL, would be a cell byte that
// leaked through raw.
std::string printed(const std::string& frame, bool* raw_byte) {
  std::string text;
  *raw_byte = false;
  for (size_t i = 0; i < frame.size(); ++i) {
    const unsigned char b = static_cast<unsigned char>(frame[i]);
    if (b == 0x1b && i + 1 < frame.size() && frame[i + 1] == '[') {
      i += 2;
      while (i < frame.size() && !(frame[i] >= 0x40 && frame[i] <= 0x7e)) ++i;
      continue;
    }
    if (b < 0x20 || b == 0x7f) {
      *raw_byte = true;
      continue;
    }
    text.push_back(static_cast<char>(b));
  }
  return text;
}

struct RendererTest : ::testing::Test {
  ScreenModel model;
  Renderer renderer{EscapeTable::xterm()};

  std::string frame(Shape cursor = Shape::hidden) {
    std::string out;
    renderer.frame(model, cursor, out);
    return out;
  }
  // The first frame clears and paints everything; the tests look at what
  // comes after it.
  void SetUp() override { frame(); }
};

TEST_F(RendererTest, OneChangedCellSendsOneAddressAndOneGlyph) {
  model.move_cursor(5, 10);
  model.write_text("A");
  EXPECT_EQ(frame(), "\x1b[5;10HA");
  EXPECT_EQ(frame(), "");  // nothing changed: nothing sent
}

TEST_F(RendererTest, NearbyChangesRewriteTheGapInsteadOfAddressing) {
  model.move_cursor(3, 1);
  model.write_text("a");
  model.move_cursor(3, 4);
  model.write_text("b");
  // Two unchanged blanks between them are cheaper than a second address.
  EXPECT_EQ(frame(), "\x1b[3;1Ha  b");
}

TEST_F(RendererTest, EveryNonControlByteIsShownAsItsGlyph) {
  std::string all;
  for (int b = 0; b < 256; ++b)
    if (b != 7 && !(b >= 9 && b <= 13) && !(b >= 28 && b <= 31))
      all.push_back(static_cast<char>(b));
  model.write_text(all);  // wraps over four rows
  bool raw = false;
  const std::string text = printed(frame(), &raw);
  EXPECT_FALSE(raw);
  struct Case {
    uint8_t byte;
    const char* utf8;
  } cases[] = {
      {1, "\u263A"},    {8, "\u25D8"},    {14, "\u266B"},   {27, "\u2190"},   {127, "\u2302"},
      {0x82, "\u00E9"}, {0xC9, "\u2554"}, {0xFE, "\u25A0"}, {0xFF, "\u00A0"},
  };
  for (const Case& c : cases) EXPECT_NE(text.find(c.utf8), std::string::npos) << int(c.byte);
  // Byte 0 is a blank cell, not a NUL on the wire.
  model.move_cursor(25, 1);
  model.write_text(std::string(1, '\0'));
  EXPECT_EQ(frame(), "\x1b[25;1H ");
}

TEST_F(RendererTest, PcColoursMapOntoTheAnsiPalette) {
  struct Case {
    int fg, bg;
    const char* sgr;
  } cases[] = {
      {1, 0, "\x1b[34m"},   // PC blue is ANSI 4
      {4, 0, "\x1b[31m"},   // PC red is ANSI 1
      {6, 0, "\x1b[33m"},   // brown
      {14, 0, "\x1b[93m"},  // yellow: bright brown
      {9, 0, "\x1b[94m"},   // light blue
      {7, 1, "\x1b[44m"},   // blue background
      {7, 6, "\x1b[43m"},   // brown background
      {7, 9, "\x1b[44m"},   // backgrounds 8-15 are 0-7
  };
  for (const Case& c : cases) {
    model.set_color(c.fg, c.bg);
    model.move_cursor(2, 1);
    model.write_text("X");
    const std::string out = frame();
    EXPECT_NE(out.find(c.sgr), std::string::npos) << c.fg << " on " << c.bg << ": " << out;
    model.set_color(7, 0);
    model.move_cursor(2, 1);
    model.write_text("X");
    frame();
  }
}

TEST_F(RendererTest, BlinkNeedsAResetToEnd) {
  model.set_color(16 + 15, 1);
  model.move_cursor(2, 1);
  model.write_text("B");
  EXPECT_EQ(frame(), "\x1b[2;1H\x1b[97m\x1b[44m\x1b[5mB");
  model.set_color(15, 1);
  model.write_text("n");
  EXPECT_EQ(frame(), "\x1b[m\x1b[97m\x1b[44mn");
}

TEST_F(RendererTest, BeepRingsTheBellAndMovesNothing) {
  model.write_text("\x07");
  EXPECT_EQ(frame(), "\x07");
}

TEST_F(RendererTest, CursorIsShownOnlyWhenAskedWithItsShape) {
  model.move_cursor(25, 1);
  model.write_text(std::string(80, 'x'));  // pending wrap: column 81
  frame();
  EXPECT_EQ(frame(Shape::underline), "\x1b[25;80H\x1b[4 q\x1b[?25h");
  EXPECT_EQ(frame(Shape::block), "\x1b[2 q\x1b[?25h");
  EXPECT_EQ(frame(Shape::block), "");
  EXPECT_EQ(frame(Shape::hidden), "\x1b[?25l");
}

TEST_F(RendererTest, SmallTerminalGetsTheNoticeAndWhatFits) {
  model.move_cursor(1, 1);
  model.write_text("TITLE");
  model.move_cursor(24, 1);
  model.write_text("last");
  renderer.set_size(23, 80);
  bool raw = false;
  const std::string text = printed(frame(), &raw);
  EXPECT_EQ(text.rfind("Terminal trop petit : 80x24 requis", 0), 0u) << text;
  EXPECT_EQ(text.find("TITLE"), std::string::npos);
  EXPECT_EQ(text.find("last"), std::string::npos) << "row 24 does not fit in 23 rows";
  // Back to 80x25: everything again, the title included.
  renderer.set_size(25, 80);
  EXPECT_NE(printed(frame(), &raw).find("TITLE"), std::string::npos);
}

// ------------------------------------------------------- scroll replay

// Just enough of a terminal to play back what the renderer sends with the
// xterm table and the terminfo entries below: addressing, column moves, the
// scroll region, SU, carriage returns and line feeds (bce: new rows take the
// current background; `onlcr`: a tty that turns each line feed into CR LF),
// SGR colours, bold and blink; charset switches and modes are ignored.
class MiniTerminal {
 public:
  struct Pen {
    int fg = -1, bg = -1;  // -1: the terminal's default colour
    bool blink = false;
    bool bold = false;
    bool operator==(const Pen&) const = default;
  };
  struct Glyph {
    std::string text = " ";
    Pen pen;
  };

  MiniTerminal(int rows, int columns, bool onlcr = false)
      : rows_(rows),
        columns_(columns),
        onlcr_(onlcr),
        cells_(rows, std::vector<Glyph>(columns)),
        bottom_(rows) {}

  void play(const std::string& out) {
    for (size_t i = 0; i < out.size();) {
      const unsigned char b = static_cast<unsigned char>(out[i]);
      if (b == 0x1b && i + 1 < out.size() && out[i + 1] != '[') {
        i += out[i + 1] == '(' || out[i + 1] == ')' ? 3 : 2;  // a charset, ESC 7 / 8
      } else if (b == 0x0e || b == 0x0f || b == 0x07) {
        ++i;  // SO / SI: the charsets of sgr0; BEL
      } else if (b == '\r') {
        column_ = 1;
        ++i;
      } else if (b == 0x1b) {
        ASSERT_LT(i + 1, out.size());
        size_t j = i + 2;
        while (j < out.size() && !(out[j] >= 0x40 && out[j] <= 0x7e)) ++j;
        ASSERT_LT(j, out.size());
        csi(out.substr(i + 2, j - i - 2), out[j]);
        i = j + 1;
      } else if (b == '\n') {
        if (onlcr_) column_ = 1;
        if (row_ == bottom_)
          scroll_up(1);
        else if (row_ < rows_)
          ++row_;
        ++i;
      } else {
        ASSERT_GE(b, 0x20) << "raw control byte " << int(b);
        size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        if (column_ > columns_) {  // pending wrap
          column_ = 1;
          if (row_ == bottom_)
            scroll_up(1);
          else if (row_ < rows_)
            ++row_;
        }
        cells_[row_ - 1][column_ - 1] = Glyph{out.substr(i, n), pen_};
        ++column_;
        i += n;
      }
    }
  }

  const Glyph& at(int row, int column) const { return cells_[row - 1][column - 1]; }
  std::pair<int, int> cursor() const { return {row_, column_}; }

 private:
  void csi(const std::string& params, char final) {
    if (!params.empty() && (params[0] == '?' || params.back() == ' ')) return;  // modes, shapes
    std::vector<int> p;
    std::string num;
    for (char c : params + ";") {
      if (c == ';') {
        p.push_back(num.empty() ? -1 : std::stoi(num));
        num.clear();
      } else {
        num += c;
      }
    }
    const auto arg = [&](size_t k, int fallback) {
      return k < p.size() && p[k] > 0 ? p[k] : fallback;
    };
    switch (final) {
      case 'H':
        row_ = arg(0, 1);
        column_ = arg(1, 1);
        break;
      case 'G':
        column_ = arg(0, 1);
        break;
      case 'C':
        column_ = std::min(columns_, std::min(column_, columns_) + arg(0, 1));
        break;
      case 'D':
        column_ = std::max(1, std::min(column_, columns_) - arg(0, 1));
        break;
      case 'r':
        top_ = arg(0, 1);
        bottom_ = arg(1, rows_);
        row_ = column_ = 1;
        break;
      case 'S':
        scroll_up(arg(0, 1));
        break;
      case 'h':
      case 'l':
        break;  // modes (tmux's cursor visibility)
      case 'J':
        for (auto& r : cells_) r.assign(columns_, Glyph{" ", pen_});
        break;
      case 'K':
        for (int c = std::min(column_, columns_); c <= columns_; ++c)
          cells_[row_ - 1][c - 1] = Glyph{" ", pen_};
        break;
      case 'm':
        for (int v : p) {
          if (v <= 0)
            pen_ = Pen{};
          else if (v == 1)
            pen_.bold = true;
          else if (v == 7)
            ;  // reverse: what a terminal without colours shows, checked by glyph only
          else if (v == 5)
            pen_.blink = true;
          else if (v >= 30 && v <= 37)
            pen_.fg = v - 30;
          else if (v >= 90 && v <= 97)
            pen_.fg = v - 90 + 8;
          else if (v >= 40 && v <= 47)
            pen_.bg = v - 40;
          else
            ADD_FAILURE() << "SGR " << v;
        }
        break;
      default:
        ADD_FAILURE() << "unexpected CSI " << params << final;
    }
  }
  void scroll_up(int n) {
    for (int k = 0; k < n; ++k) {
      for (int r = top_; r < bottom_; ++r) cells_[r - 1] = cells_[r];
      cells_[bottom_ - 1].assign(columns_, Glyph{" ", Pen{-1, pen_.bg, false, false}});
    }
  }

  int rows_, columns_;
  bool onlcr_;
  std::vector<std::vector<Glyph>> cells_;
  int row_ = 1, column_ = 1, top_ = 1, bottom_;
  Pen pen_;
};

// Every cell of the 80x25 area as the model has it; what lies outside it as
// the first clear left it.
// `colours`: the pens too (bold with a base colour counts as its bright
// half), else the glyphs only.
void expect_terminal_shows(const MiniTerminal& t, const ScreenModel& m, int rows, int columns,
                           const std::string& where, bool colours = true) {
  // At 80x24 the terminal shows model rows 2-25.
  const int hidden = rows == ScreenModel::kRows - 1 ? 1 : 0;
  for (int r = 1; r <= rows; ++r) {
    for (int c = 1; c <= columns; ++c) {
      const MiniTerminal::Glyph& g = t.at(r, c);
      if (r + hidden > ScreenModel::kRows || c > ScreenModel::kCols) {
        ASSERT_EQ(g.text, " ") << where << " outside at " << r << "," << c;
        ASSERT_EQ(g.pen.bg, -1) << where << " outside at " << r << "," << c;
        continue;
      }
      const Cell& cell = m.cell(r + hidden, c);
      ASSERT_EQ(g.text, cp850_glyph_utf8(cell.ch)) << where << " at " << r << "," << c;
      if (!colours) continue;
      if (cell.ch == ' ') {
        ASSERT_EQ(g.pen.bg, ansi_background((cell.attr >> 4) & 7))
            << where << " at " << r << "," << c;
      } else {
        const int fg = g.pen.bold && g.pen.fg >= 0 && g.pen.fg < 8 ? g.pen.fg + 8 : g.pen.fg;
        ASSERT_EQ(fg, ansi_foreground(cell.attr & 15)) << where << " at " << r << "," << c;
        ASSERT_EQ(g.pen.bg, ansi_background((cell.attr >> 4) & 7))
            << where << " at " << r << "," << c;
        ASSERT_EQ(g.pen.blink, (cell.attr & 0x80) != 0) << where << " at " << r << "," << c;
      }
    }
  }
}

// Random screens of both programs' kinds (a grid in a window that scrolls, a
// transcript, colour changes, windows set and moved, several scrolls per
// frame, more than the log holds) drawn frame by frame: whatever the
// terminal can do, and whatever its size, it must end up showing the model.
void play_random_screens(const EscapeTable& table, int rows, int columns, bool onlcr, bool colours,
                         const std::string& name) {
  Renderer renderer(table);
  renderer.set_size(rows, columns);
  ScreenModel model;
  MiniTerminal term(rows, columns, onlcr);
  std::mt19937 random(25);
  const auto pick = [&](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(random);
  };
  for (int f = 0; f < 400; ++f) {
    const int ops = pick(0, 3) == 0 ? pick(20, 400) : pick(1, 12);
    for (int k = 0; k < ops; ++k) {
      switch (pick(0, 19)) {
        case 0:
          model.set_view(pick(1, 12), pick(13, 25));
          break;
        case 1:
          model.set_color(pick(0, 31), pick(0, 7));
          break;
        case 2:
          model.set_color(7, 0);
          break;
        case 3:
          if (pick(0, 9) == 0) model.clear_view();
          break;
        case 4:
        case 5:
          model.write_line("ligne " + std::to_string(f));
          break;
        default: {
          const int row = pick(model.view_top(), model.view_bottom());
          model.move_cursor(row, pick(1, 80));
          std::string text(static_cast<size_t>(pick(1, 6)), static_cast<char>(pick('A', 'Z')));
          if (pick(0, 4) == 0) text[0] = '\x82';  // a glyph of two bytes
          model.write_text(text);
        }
      }
    }
    std::string out;
    renderer.frame(model, f % 7 == 0 ? Shape::underline : Shape::hidden, out);
    term.play(out);
    expect_terminal_shows(term, model, rows, columns, name + ", frame " + std::to_string(f),
                          colours);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(RendererScrolls, TheTerminalAlwaysShowsTheModel) {
  struct Case {
    const char* name;
    int rows, columns;
    void (*adjust)(EscapeTable&);
    bool onlcr = false;
  } cases[] = {
      {"xterm 80x25", 25, 80, [](EscapeTable&) {}},
      {"a tty that sends LF as CR LF", 25, 80, [](EscapeTable&) {}, true},
      {"LF as CR LF, known", 25, 80, [](EscapeTable& t) { t.line_feed_returns = true; }, true},
      {"taller and wider", 30, 100, [](EscapeTable&) {}},
      {"80x24: rows 2-25", 24, 80, [](EscapeTable&) {}},
      {"no indn: line feeds", 25, 80, [](EscapeTable& t) { t.scroll_up = {}; }},
      {"no indn, 80x24, CR LF", 24, 80, [](EscapeTable& t) { t.scroll_up = {}; }, true},
      {"no cr", 25, 80, [](EscapeTable& t) { t.carriage_return.clear(); }},
      {"no bce", 25, 80, [](EscapeTable& t) { t.erase_uses_background = false; }},
      {"no csr", 25, 80, [](EscapeTable& t) { t.scroll_region = {}; }},
      {"no column moves", 25, 80,
       [](EscapeTable& t) {
         t.move_column = {};
         t.move_right = {};
         t.move_left = {};
       }},
      {"cuf and cub only", 25, 80, [](EscapeTable& t) { t.move_column = {}; }},
  };
  for (const Case& c : cases) {
    EscapeTable table = EscapeTable::xterm();
    c.adjust(table);
    play_random_screens(table, c.rows, c.columns, c.onlcr, true, c.name);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// 80x24: rows 2-25 one row up, so that row 25 and its prompt stay in sight;
// the title bar is what is left out, and the cursor on row 25 shows on 24.
TEST_F(RendererTest, At80x24TheTitleBarIsLeftOutAndRow25Shows) {
  model.move_cursor(1, 1);
  model.write_text("TITLE");
  model.move_cursor(2, 1);
  model.write_text("second");
  model.move_cursor(25, 1);
  model.write_text("Nom ? ");
  renderer.set_size(24, 80);
  MiniTerminal term(24, 80);
  term.play(frame(Shape::underline));
  EXPECT_EQ(term.at(1, 1).text, "s");
  EXPECT_EQ(term.at(24, 1).text, "N");
  for (int r = 1; r <= 24; ++r) EXPECT_NE(term.at(r, 1).text, "T") << "row " << r;
  EXPECT_EQ(term.cursor(), std::make_pair(24, 7));
}

// A grid in the window 4-23: a row ends, the window scrolls and the next
// row begins. The region is set once and kept; the end of the row is drawn
// before the scroll, so the cursor is on the bottom row when it comes.
TEST(RendererScrolls, TheWindowScrollsInPlaceWithTheRegionKept) {
  struct Case {
    const char* name;
    void (*adjust)(EscapeTable&);
    const char* first;   // the first scroll: the region, then the scroll
    const char* second;  // the next one
  } cases[] = {
      {"indn, then line feeds on the bottom row", [](EscapeTable&) {},
       "\x1b[4;23r\x1b[1S\x1b[23;3Hnew", " 41\r\n  42"},
      {"line feeds", [](EscapeTable& t) { t.scroll_up = {}; }, "\x1b[4;23r\x1b[23;1H\n  new",
       " 41\r\n  42"},
      {"line feeds sent as CR LF",
       [](EscapeTable& t) {
         t.scroll_up = {};
         t.line_feed_returns = true;
       },
       "\x1b[4;23r\x1b[23;1H\n  new", " 41\n  42"},
  };
  for (const Case& c : cases) {
    EscapeTable table = EscapeTable::xterm();
    c.adjust(table);
    Renderer renderer(table);
    ScreenModel model;
    std::string out;
    renderer.frame(model, Shape::hidden, out);
    model.set_view(4, 23);
    for (int r = 4; r <= 23; ++r) {
      model.move_cursor(r, 3);
      model.write_text("row " + std::to_string(r));
    }
    renderer.frame(model, Shape::hidden, out);
    model.move_cursor(23, 1);
    model.write_line("");
    model.move_cursor(23, 3);
    model.write_text("new");
    out.clear();
    renderer.frame(model, Shape::hidden, out);
    EXPECT_EQ(testing::PrintToString(out), testing::PrintToString(std::string(c.first))) << c.name;
    EXPECT_EQ(renderer.restore_sequence(model).rfind("\x1b[m\x1b[1;25r", 0), 0u)
        << c.name << ": the end gives the terminal its whole region back";
    model.write_text(" 41");
    model.move_cursor(23, 1);
    model.write_line("");
    model.move_cursor(23, 3);
    model.write_text("42");
    out.clear();
    renderer.frame(model, Shape::hidden, out);
    EXPECT_EQ(testing::PrintToString(out), testing::PrintToString(std::string(c.second))) << c.name;
    // A full repaint sets the whole terminal again before it clears.
    renderer.invalidate();
    out.clear();
    renderer.frame(model, Shape::hidden, out);
    EXPECT_EQ(out.rfind("\x1b[1;25r\x1b[m\x1b[H\x1b[2J", 0), 0u) << c.name;
    EXPECT_FALSE(renderer.region_set()) << c.name;
  }
}

// A monitor's grid in the window 4-23 on a tty that sends LF as CR LF: a
// frame that goes on where the last one stopped starts without a move, and
// one that finishes two rows scrolls each with a line feed, the row between
// drawn on the bottom row, instead of one scroll of two and an address for
// each of the two rows.
TEST(RendererScrolls, AStreamOnTheGridCostsItsCellsAndALineFeedPerRow) {
  EscapeTable table = EscapeTable::xterm();
  table.line_feed_returns = true;
  Renderer renderer(table);
  ScreenModel model;
  std::string out;
  renderer.frame(model, Shape::hidden, out);
  model.set_view(4, 23);
  const auto cell = [&](int column, const char* hex, int sign_column, const char* sign) {
    model.move_cursor(23, column);
    model.write_text(hex);
    model.move_cursor(23, sign_column);
    model.write_text(sign);
  };
  const auto line_end = [&] {
    model.move_cursor(23, 1);
    model.write_line("");
  };
  const auto next = [&] {
    out.clear();
    renderer.frame(model, Shape::hidden, out);
    return testing::PrintToString(out);
  };
  cell(3, "41 ", 58, "A");
  line_end();
  cell(3, "42 ", 58, "B");
  next();
  cell(6, "43 ", 59, "C");
  EXPECT_EQ(next(), testing::PrintToString(std::string("C\x1b[6G43")));
  cell(9, "44 ", 60, "D");
  line_end();
  cell(3, "45 ", 58, "E");
  line_end();
  cell(3, "46 ", 58, "F");
  // The blank before 44 is sent again: one byte, where a move takes four.
  EXPECT_EQ(next(),
            testing::PrintToString(std::string(" 44\x1b[60GD\n  45\x1b[58GE\n  46\x1b[58GF")));
}

}  // namespace
}  // namespace console

// ---------------------------------------------------------------- terminfo

// Last in the file: term.h names every capability as a macro.
#include <ncursesw/term.h>

namespace console {
namespace {

// What the renderer sends for cells in the given colours, side by side on
// row 2, after a first frame that left the terminal at grey on black.
struct Pen {
  int fg, bg;
  std::string sgr;  // before the cell's glyph
};

// The escape table of a terminfo entry, or nullopt when this system lacks it.
std::optional<EscapeTable> terminfo_table(const char* name) {
  int err = 0;
  if (setupterm(name, STDERR_FILENO, &err) != 0) return std::nullopt;  // OK
  EscapeTable t = host::terminfo_escape_table();
  del_curterm(cur_term);
  return t;
}

// 8-colour entries get the bright half as bold and the base colour (SGR
// 90-97 is not theirs to take); bold ends only with sgr0. 16 colours and
// more keep the colour itself. Without colours the attributes stand in:
// reverse for a background lighter than the foreground's base colour, bold
// for a bright foreground, blink kept.
TEST(TerminfoColours, BrightHalfAndMonochromeAttributes) {
  struct Case {
    const char* term;
    std::vector<Pen> pens;
  } cases[] = {
      {"xterm",
       {{14, 1, "\x1b[33m\x1b[44m\x1b[1m"},      // yellow: bold brown
        {11, 1, "\x1b[36m"},                     // light cyan: bold stays
        {7, 1, "\x1b(B\x1b[m\x1b[37m\x1b[44m"},  // bold off: sgr0, then the colours
        {16 + 15, 1, "\x1b[1m\x1b[5m"},          // white blinking: grey is sent already
        {0, 7, "\x1b(B\x1b[m\x1b[30m\x1b[47m"}}},
      {"linux", {{9, 0, "\x1b[34m\x1b[1m"}, {1, 0, "\x1b[m\x0f\x1b[34m\x1b[40m"}}},
      {"xterm-256color", {{14, 1, "\x1b[93m\x1b[44m"}, {7, 1, "\x1b[37m"}}},
      {"vt100",
       {{0, 7, "\x1b[7m"},                   // title bar: dark on light
        {7, 1, "\x1b[m\x0f"},                // the body: plain
        {15, 1, "\x1b[1m"},                  // bright
        {14, 7, "\x1b[7m"},                  // yellow on grey: a bar, bold stays
        {11, 1, "\x1b[m\x0f\x1b[1m"},        // PORTVUE's typed keys
        {16 + 7, 1, "\x1b[m\x0f\x1b[5m"}}},  // blink
      {"xterm-mono", {{0, 7, "\x1b[7m"}, {15, 0, "\x1b[m\x1b[1m"}, {16 + 7, 0, "\x1b[m"}}},
  };
  for (const Case& c : cases) {
    const std::optional<EscapeTable> table = terminfo_table(c.term);
    if (!table) {
      ADD_FAILURE() << "no terminfo entry " << c.term;
      continue;
    }
    Renderer renderer(*table);
    ScreenModel model;
    std::string out;
    renderer.frame(model, Shape::hidden, out);
    model.move_cursor(2, 1);
    std::string want = table->move(2, 1);
    for (size_t i = 0; i < c.pens.size(); ++i) {
      model.set_color(c.pens[i].fg, c.pens[i].bg);
      const char glyph = static_cast<char>('A' + i);
      model.write_text(std::string(1, glyph));
      want += c.pens[i].sgr + glyph;
    }
    out.clear();
    renderer.frame(model, Shape::hidden, out);
    EXPECT_EQ(testing::PrintToString(out), testing::PrintToString(want)) << c.term;
  }
}

// In an 8-bit codeset no byte 0x80-0x9F reaches the terminal: there it is
// a C1 control.
TEST(RendererCharset, AnEightBitTerminalGetsNoC1Byte) {
  Renderer renderer(EscapeTable::xterm(), Charset("ISO-8859-1"));
  ScreenModel model;
  std::string all;
  for (int b = 0; b < 256; ++b)
    if (b != 7 && !(b >= 9 && b <= 13) && !(b >= 28 && b <= 31))
      all.push_back(static_cast<char>(b));
  model.write_text(all);
  std::string out;
  renderer.frame(model, Shape::hidden, out);
  for (unsigned char b : out) ASSERT_FALSE(b >= 0x80 && b <= 0x9F) << int(b);
  EXPECT_NE(out.find('\xE9'), std::string::npos);  // é as ISO-8859-1's own
}

// The random screens again with the escape tables of the terminal entries
// people run the programs under, at 80x25 and 80x24, on a tty that turns
// line feeds into CR LF and on one that does not.
TEST(RendererScrolls, EveryTerminfoEntryShowsTheModel) {
  for (const char* name : {"xterm-256color", "screen", "tmux-256color", "linux", "vt100"}) {
    const std::optional<EscapeTable> table = terminfo_table(name);
    if (!table) {
      ADD_FAILURE() << "no terminfo entry " << name;
      continue;
    }
    for (const int height : {25, 24}) {
      for (const bool onlcr : {false, true}) {
        play_random_screens(
            *table, height, 80, onlcr, !table->monochrome,
            std::string(name) + (height == 24 ? " 80x24" : " 80x25") + (onlcr ? " CR LF" : ""));
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace console
