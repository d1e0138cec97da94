#include "console/host/terminal.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "console/clock.h"
#include "console/cp850.h"
#include "console/errors.h"
#include "console/events.h"
#include "console/screen.h"
#include "unit/pty_child.h"

namespace console::host {
namespace {

using Shape = Screen::CursorShape;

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


TEST_F(RendererTest, RestoreLeavesTheLastScreenWhole) {
  model.move_cursor(10, 5);
  renderer.set_size(25, 80);
  EXPECT_EQ(renderer.restore_sequence(model), "\x1b[m\x1b[?25h\x1b[10;1H\n");
  renderer.set_size(40, 100);
  EXPECT_EQ(renderer.restore_sequence(model), "\x1b[m\x1b[?25h\x1b[26;1H");
}

// ------------------------------------------------------- scroll replay

// Just enough of a terminal to play back what the renderer sends with the
// xterm table: addressing, column moves, the scroll region, SU and line
// feeds (bce: new rows take the current background), SGR colours and blink.
class MiniTerminal {
 public:
  struct Pen {
    int fg = -1, bg = -1;  // -1: the terminal's default colour
    bool blink = false;
    bool operator==(const Pen&) const = default;
  };
  struct Glyph {
    std::string text = " ";
    Pen pen;
  };

  MiniTerminal(int rows, int columns)
      : rows_(rows), columns_(columns), cells_(rows, std::vector<Glyph>(columns)),
        bottom_(rows) {}

  void play(const std::string& out) {
    for (size_t i = 0; i < out.size();) {
      const unsigned char b = static_cast<unsigned char>(out[i]);
      if (b == 0x1b) {
        ASSERT_LT(i + 1, out.size());
        ASSERT_EQ(out[i + 1], '[') << "only CSI sequences expected";
        size_t j = i + 2;
        while (j < out.size() && !(out[j] >= 0x40 && out[j] <= 0x7e)) ++j;
        ASSERT_LT(j, out.size());
        csi(out.substr(i + 2, j - i - 2), out[j]);
        i = j + 1;
      } else if (b == '\n') {
        if (row_ == bottom_)
          scroll_up(1);
        else if (row_ < rows_)
          ++row_;
        ++i;
      } else if (b == 0x07) {
        ++i;
      } else {
        ASSERT_GE(b, 0x20) << "raw control byte " << int(b);
        size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        if (column_ > columns_) {  // pending wrap
          column_ = 1;
          if (row_ == bottom_) scroll_up(1); else if (row_ < rows_) ++row_;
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
    const auto arg = [&](size_t k, int fallback) { return k < p.size() && p[k] > 0 ? p[k] : fallback; };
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
      case 'r':
        top_ = arg(0, 1);
        bottom_ = arg(1, rows_);
        row_ = column_ = 1;
        break;
      case 'S':
        scroll_up(arg(0, 1));
        break;
      case 'J':
        for (auto& r : cells_) r.assign(columns_, Glyph{" ", pen_});
        break;
      case 'K':
        for (int c = std::min(column_, columns_); c <= columns_; ++c)
          cells_[row_ - 1][c - 1] = Glyph{" ", pen_};
        break;
      case 'm':
        for (int v : p) {
          if (v <= 0) pen_ = Pen{};
          else if (v == 5) pen_.blink = true;
          else if (v >= 30 && v <= 37) pen_.fg = v - 30;
          else if (v >= 90 && v <= 97) pen_.fg = v - 90 + 8;
          else if (v >= 40 && v <= 47) pen_.bg = v - 40;
          else ADD_FAILURE() << "SGR " << v;
        }
        break;
      default:
        ADD_FAILURE() << "unexpected CSI " << params << final;
    }
  }
  void scroll_up(int n) {
    for (int k = 0; k < n; ++k) {
      for (int r = top_; r < bottom_; ++r) cells_[r - 1] = cells_[r];
      cells_[bottom_ - 1].assign(columns_, Glyph{" ", Pen{-1, pen_.bg, false}});
    }
  }

  int rows_, columns_;
  std::vector<std::vector<Glyph>> cells_;
  int row_ = 1, column_ = 1, top_ = 1, bottom_;
  Pen pen_;
};

// Every cell of the 80x25 area as the model has it; what lies outside it as
// the first clear left it.
void expect_terminal_shows(const MiniTerminal& t, const ScreenModel& m, int rows, int columns,
                           const std::string& where) {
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
      if (cell.ch == ' ') {
        ASSERT_EQ(g.pen.bg, ansi_background((cell.attr >> 4) & 7)) << where << " at " << r << "," << c;
      } else {
        const MiniTerminal::Pen want{ansi_foreground(cell.attr & 15), ansi_background((cell.attr >> 4) & 7),
                                     (cell.attr & 0x80) != 0};
        ASSERT_EQ(g.pen, want) << where << " at " << r << "," << c;
      }
    }
  }
}

// Random screens of both programs' kinds (a grid in a window that scrolls, a
// transcript, colour changes, windows set and moved, several scrolls per
// frame, more than the log holds) drawn frame by frame: whatever the
// terminal can do, and whatever its size, it must end up showing the model.
TEST(RendererScrolls, TheTerminalAlwaysShowsTheModel) {
  struct Case {
    const char* name;
    int rows, columns;
    void (*adjust)(EscapeTable&);
  } cases[] = {
      {"xterm 80x25", 25, 80, [](EscapeTable&) {}},
      {"taller and wider", 30, 100, [](EscapeTable&) {}},
      {"80x24: rows 2-25", 24, 80, [](EscapeTable&) {}},
      {"no indn: line feeds", 25, 80, [](EscapeTable& t) { t.scroll_up = {}; }},
      {"no bce", 25, 80, [](EscapeTable& t) { t.erase_uses_background = false; }},
      {"no csr", 25, 80, [](EscapeTable& t) { t.scroll_region = {}; }},
      {"no column moves", 25, 80,
       [](EscapeTable& t) {
         t.move_column = {};
         t.move_right = {};
       }},
  };
  for (const Case& c : cases) {
    EscapeTable table = EscapeTable::xterm();
    c.adjust(table);
    Renderer renderer(table);
    renderer.set_size(c.rows, c.columns);
    ScreenModel model;
    MiniTerminal term(c.rows, c.columns);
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
      expect_terminal_shows(term, model, c.rows, c.columns, std::string(c.name) + ", frame " + std::to_string(f));
      if (::testing::Test::HasFatalFailure()) return;
    }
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

TEST_F(RendererTest, AScrollOfTheWindowMovesTheRowsAndDrawsOnlyTheNewOne) {
  model.set_view(4, 23);
  for (int r = 4; r <= 23; ++r) {
    model.move_cursor(r, 3);
    model.write_text("row " + std::to_string(r));
  }
  frame();
  model.move_cursor(23, 1);
  model.write_line("");
  model.move_cursor(23, 3);
  model.write_text("new");
  // Region, one SU, the whole terminal again, then the new row's text.
  EXPECT_EQ(frame(), "\x1b[4;23r\x1b[1S\x1b[1;25r\x1b[23;3Hnew");
}

// ---------------------------------------------------------------- event wait

TEST(EventWait, BytesArrivingWakeTheWaitAndTheDeadlineEndsIt) {
  const double start = monotonic_seconds();
  std::thread reception([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    notify_bytes_arrived();
  });
  wait_for_event({.bytes = true}, start + 5);
  reception.join();
  const double woke = monotonic_seconds() - start;
  EXPECT_GE(woke, 0.025);
  EXPECT_LT(woke, 2.0);

  // A notice before the wait is not lost: the wait returns at once.
  notify_bytes_arrived();
  const double t0 = monotonic_seconds();
  wait_for_event({.bytes = true}, t0 + 5);
  EXPECT_LT(monotonic_seconds() - t0, 1.0);

  // Nothing comes: the wait lasts until the deadline, a fraction of a
  // millisecond included.
  for (double span : {0.0004, 0.02}) {
    const double t = monotonic_seconds();
    wait_for_event({.bytes = true}, t + span);
    EXPECT_GE(monotonic_seconds() - t, span);
  }
}

// ---------------------------------------------------------------- redirected

// Runs `body` in a child whose standard output is a pipe; returns what it wrote.
template <typename F>
std::string output_of_child(F body) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    body();
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

TEST(RedirectedOutput, IsAPlainTranscriptWithoutEscapes) {
  const std::string out = output_of_child([] {
    Screen::start();
    Screen::clear();
    Screen::set_color(0, 7);
    Screen::write_text("Caf\x82 \x01");
    Screen::write_line(" ok");
    Screen::write_number(int16_t{-3}, true);
    Screen::tab_to(5);
    Screen::write_line("x");
    Screen::write_text(std::string(79, 'a'));
    Screen::write_text("bc");  // does not fit: a line end first
    Screen::write_text("\x07");
    Screen::write_line(std::string(100, 'z'));  // wraps on the screen only
    Screen::stop();
  });
  EXPECT_EQ(out, "Caf\u00E9 \u263A ok\n-3 \n    x\n" + std::string(79, 'a') + "\nbc\n" +
                     std::string(100, 'z') + "\n");
}

// ---------------------------------------------------------------- on a pty

using test::read_until;

TEST(TerminalOnPty, RawKeysLoneEscAndTheTerminationSignal) {
  int master = -1;
  const pid_t pid = test::fork_on_pty(master);
  ASSERT_GE(pid, 0);
  if (pid == 0) test::echo_keys();
  std::string got;
  ASSERT_TRUE(read_until(master, got, "ready", 5));
  termios mode{};
  ASSERT_EQ(tcgetattr(master, &mode), 0);
  EXPECT_EQ(mode.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(mode.c_iflag & (ICRNL | IXON), 0u);

  // Ctrl-C is a key; a lone Esc comes out once its sequence time is over,
  // with nothing else typed to wake the wait.
  ASSERT_EQ(write(master, "\x03", 1), 1);
  EXPECT_TRUE(read_until(master, got, "<3.>", 5));
  ASSERT_EQ(write(master, "\x1b", 1), 1);
  EXPECT_TRUE(read_until(master, got, "<27.>", 5));

  const double sent = monotonic_seconds();
  kill(pid, SIGTERM);
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const double took = monotonic_seconds() - sent;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_LT(took, 0.5);
  read_until(master, got, "\x1b[?25h", 1);
  EXPECT_NE(got.find("\x1b[?25h"), std::string::npos) << "cursor shown again";
  ASSERT_EQ(tcgetattr(master, &mode), 0);
  EXPECT_NE(mode.c_lflag & ICANON, 0u) << "terminal modes given back";
  EXPECT_NE(mode.c_lflag & ECHO, 0u);
  close(master);
}

// KV360 pauses without watching keys, then polls once for Esc: an Esc typed
// during the pause must be a whole key by then, not a sequence just begun.
TEST(TerminalOnPty, EscTypedDuringAPauseIsCompleteWhenThePauseEnds) {
  int master = -1;
  const pid_t pid = test::fork_on_pty(master);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Screen::start();
    Screen::write_text("ready");
    Screen::flush();
    const double until = monotonic_seconds() + 0.5;
    while (monotonic_seconds() < until) wait_for_event({}, until);
    Screen::write_text(Screen::poll_key() == "\x1b" ? "<esc>" : "<none>");
    end_program();
  }
  std::string got;
  ASSERT_TRUE(read_until(master, got, "ready", 5));
  ASSERT_EQ(write(master, "\x1b", 1), 1);
  EXPECT_TRUE(read_until(master, got, "<", 5));
  read_until(master, got, ">", 1);
  EXPECT_NE(got.find("<esc>"), std::string::npos) << got.substr(got.find('<'));
  int status = -1;
  waitpid(pid, &status, 0);
  close(master);
}

TEST(TerminalOnPty, ResizeShowsTheNoticeThenRepaintsEverything) {
  int master = -1;
  winsize ws{};
  ws.ws_row = 25;
  ws.ws_col = 80;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Screen::start();
    Screen::write_text("ready");
    while (Screen::poll_key() != "q") wait_for_event({.keys = true}, std::nullopt);
    end_program();
  }
  std::string got;
  ASSERT_TRUE(read_until(master, got, "ready", 5));
  ws.ws_row = 20;
  ASSERT_EQ(ioctl(master, TIOCSWINSZ, &ws), 0);
  EXPECT_TRUE(read_until(master, got, "Terminal trop petit : 80x24 requis", 5));
  got.clear();
  ws.ws_row = 30;
  ASSERT_EQ(ioctl(master, TIOCSWINSZ, &ws), 0);
  EXPECT_TRUE(read_until(master, got, "ready", 5)) << "row 1 painted again";
  ASSERT_EQ(write(master, "q", 1), 1);
  int status = -1;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(master);
}

// Frames: a change made right after a frame waits for that frame's end, and
// the wait sends it then, whatever the program waits for: keys only, a far
// deadline, or bytes that never come.
TEST(FramesOnPty, AChangeRightAfterAFrameReachesTheTerminalWhileTheProgramWaits) {
  struct Case {
    const char* name;
    void (*wait)();
  } cases[] = {
      {"keys, no deadline", [] { wait_for_event({.keys = true}, std::nullopt); }},
      {"a far deadline", [] { wait_for_event({}, monotonic_seconds() + 30); }},
      {"batched bytes",
       [] { wait_for_event({.keys = true, .bytes = true, .bytes_batch = true}, std::nullopt); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int master = -1;
    winsize ws{};
    ws.ws_row = 25;
    ws.ws_col = 80;
    const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Screen::start();
      Screen::write_text("first");   // after a quiet spell: out at once
      Screen::write_text("-second");  // within the frame: held back
      for (;;) c.wait();
    }
    std::string got;
    EXPECT_TRUE(read_until(master, got, "-second", 5)) << got;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    close(master);
  }
}

// A batching wait on a quiet line is woken by the first byte at once; once
// bytes stream, it is not woken by a few while the next frame is not due,
// and is, at once, by a buffer a quarter full. The child reports whether each
// wait returned before the frame's time.
TEST(FramesOnPty, BatchedBytesWaitForTheFrameUnlessABufferFillsUp) {
  int master = -1;
  const pid_t pid = test::fork_on_pty(master);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Screen::start();
    const auto early = [](std::size_t stored) {
      Screen::write_text("x");
      Screen::flush();  // a frame: the next one is 16 ms away
      const double frame = Screen::next_frame_time();
      std::thread reception([stored] { notify_bytes_arrived(stored, 512); });
      wait_for_event({.keys = true, .bytes = true, .bytes_batch = true}, monotonic_seconds() + 5);
      const bool before = monotonic_seconds() < frame;
      reception.join();
      return before;
    };
    const bool quiet = early(1);
    const bool few = early(3);
    const bool quarter = early(128);
    Screen::write_text(std::string("<quiet ") + (quiet ? "early" : "held") + ", few " +
                       (few ? "early" : "held") + ", quarter " + (quarter ? "early" : "held") + ">");
    Screen::flush();
    for (;;) wait_for_event({.keys = true}, std::nullopt);
  }
  std::string got;
  EXPECT_TRUE(read_until(master, got, ">", 5)) << got;
  EXPECT_NE(got.find("<quiet early, few held, quarter early>"), std::string::npos) << got;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  close(master);
}

// A child on a pty running the prompted line input; returns the master.
pid_t prompt_child(int& master) {
  winsize ws{};
  ws.ws_row = 25;
  ws.ws_col = 80;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) {
    Screen::start();
    const std::string reply = Screen::prompt_text("Nom ? ");
    Screen::write_text("[" + reply + "]");
    end_program();
  }
  return pid;
}

int exit_status(pid_t pid) {
  int status = -1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PromptOnPty, RefusedFieldIsAskedAgainThenTheFieldComesBack) {
  int master = -1;
  const pid_t pid = prompt_child(master);
  ASSERT_GT(pid, 0);
  std::string got;
  ASSERT_TRUE(read_until(master, got, "Nom ? ", 5));
  // The cursor is an underline while the editor waits (overtype mode).
  EXPECT_TRUE(read_until(master, got, "\x1b[4 q", 5));
  ASSERT_EQ(write(master, "a,b\r", 4), 4);
  EXPECT_TRUE(read_until(master, got, "Recommencer depuis le d\u00E9but", 5));
  ASSERT_EQ(write(master, " \"x,y\" \r", 8), 8);
  EXPECT_TRUE(read_until(master, got, "[x,y]", 5));
  EXPECT_GT(got.rfind("Nom ?"), got.find("Recommencer"))
      << "asked again";  // its blank was blank already
  EXPECT_EQ(exit_status(pid), 0);
  close(master);
}

TEST(PromptOnPty, CtrlCIsTheBreakAndTheProgramEndsAfterAKey) {
  int master = -1;
  const pid_t pid = prompt_child(master);
  ASSERT_GT(pid, 0);
  std::string got;
  ASSERT_TRUE(read_until(master, got, "Nom ? ", 5));
  ASSERT_EQ(write(master, "abc\x03zz", 6), 6);  // keys after the break are dropped
  EXPECT_TRUE(read_until(master, got, "abc*Rupture*", 5));
  EXPECT_TRUE(read_until(master, got, "Appuyez sur une touche pour retourner au syst\u00E8me", 5));
  // Keys typed during the pause before the wait count as typed before.
  ASSERT_EQ(write(master, "q", 1), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_EQ(write(master, "k", 1), 1);
  EXPECT_EQ(exit_status(pid), 0);
  close(master);
}

}  // namespace
}  // namespace console::host

// ---------------------------------------------------------------- terminfo

// Last in the file: term.h names every capability as a macro.
#include <ncursesw/term.h>

namespace console::host {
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
  EscapeTable t = EscapeTable::from_terminfo();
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
       {{0, 7, "\x1b[7m"},                     // title bar: dark on light
        {7, 1, "\x1b[m\x0f"},                  // the body: plain
        {15, 1, "\x1b[1m"},                    // bright
        {14, 7, "\x1b[7m"},                   // yellow on grey: a bar, bold stays
        {11, 1, "\x1b[m\x0f\x1b[1m"},          // PORTVUE's typed keys
        {16 + 7, 1, "\x1b[m\x0f\x1b[5m"}}},   // blink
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
  EXPECT_NE(out.find("\xE9"), std::string::npos);  // é as ISO-8859-1's own
}

}  // namespace
}  // namespace console::host
