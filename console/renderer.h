// The renderer: how the 80x25 screen model reaches a Linux terminal as
// escape strings, made from terminfo or from xterm's own.
//
// Principles of operation
// - The Renderer keeps a copy of the last frame it sent and, for the rows
//   the model marks dirty, sends only the cells that differ. Every cell is
//   shown as its code page 850 glyph in the locale's codeset (Charset:
//   UTF-8, or an 8-bit codeset with ASCII stand-ins), so no cell byte ever
//   reaches the terminal raw: a 7 stored in a cell shows its bullet glyph, while a 7
//   written through the character rule is a beep that the model counts and
//   the renderer turns into the bell. The escape strings are given to it
//   (escape_table.h): the host's from terminfo, or xterm's own; the Renderer
//   itself never touches terminfo or a file descriptor, so it is tested on
//   strings. An 8-colour terminal gets the bright foregrounds as bold with
//   the base colour; one without colours gets attributes in their place
//   (bold, reverse, blink).
// - No alternate screen: the last screen stays in the terminal after the
//   program ends. The first frame clears the terminal once, since the model
//   cannot know what was there.
// - A scroll of the model's window is replayed as a scroll of the same rows
//   of the terminal (scroll region, then line feeds), and the copy of the last
//   frame is shifted with it, so a line end on the window's bottom row costs
//   the new row's cells instead of the whole window. The rows below row 25 and
//   the columns past 80 are never written: a scroll region spans whole rows,
//   so on a wider terminal the fill is the terminal's default (attributes off).
// - The scroll region stays set between frames: a monitor's window scrolls
//   a row every few frames, and setting the region costs more than the
//   scroll. Nothing else the renderer sends depends on it (cells are written
//   by address, never by a wrap or a line feed elsewhere); a full repaint and
//   the restore string set the whole terminal again.
// - Rows that a frame's last scroll moves are drawn before it, where they
//   are then: the cursor is left on the region's bottom row, where one line
//   feed (cr, ind) is the whole scroll.
// - A terminal of 80x24, the default of most terminal windows, shows rows
//   2-25: the title bar is left out and every prompt, on row 25, stays in
//   sight. A smaller one gets a plain notice on its first row and the part
//   of rows 2-25 that fits; a resize repaints everything. The terminal's last
//   row is never written in a way that scrolls it.
// - The restore string leaves the shell prompt a line of its own without
//   scrolling the last screen (prompt_place), and puts back the terminal's
//   default cursor shape only if a frame changed it.
//
// Where the frames go, and when, is the tty's business (host/terminal.h).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "console/cp850.h"
#include "console/cursor_shape.h"
#include "console/escape_table.h"
#include "console/screen_model.h"

namespace console {

// PC colour number to ANSI palette index: the PC puts blue at 1 and red at 4,
// ANSI the other way round.
int ansi_foreground(int pc_foreground);  // 0-15
int ansi_background(int pc_background);  // 0-7

class Renderer {
 public:
  // `charset`: what each cell's glyph is sent as (the locale's codeset).
  explicit Renderer(EscapeTable table, const Charset& charset = Charset());

  // Size of the terminal in cells; smaller than 80x25 switches to the notice.
  void set_size(int rows, int columns);
  // Below 80x24: the notice. At 80x24 the title bar (row 1) is left out.
  bool too_small() const { return rows_ < ScreenModel::kRows - 1 || columns_ < ScreenModel::kCols; }
  int hidden_rows() const { return hidden_rows_; }
  // The next frame clears the terminal and repaints every cell.
  void invalidate() { full_ = true; }

  // Appends to `out` what brings the terminal from the last frame sent to the
  // model's state, with the cursor shown as `cursor` at the model's cursor.
  // Consumes the model's dirty rows and beeps.
  void frame(ScreenModel& model, CursorShape cursor, std::string& out);

  // Where the shell's prompt goes when the program ends, so that no row of
  // the last screen moves and no text of it is left behind the prompt: row
  // 26 when the terminal has one; else the cursor's row when the cursor is
  // in column 1 of a blank row that the terminal shows; else the terminal's
  // last row, which is cleared first. Terminal rows, 1-based.
  struct PromptPlace {
    int row = 1;
    bool clear = false;
    bool operator==(const PromptPlace&) const = default;
  };
  PromptPlace prompt_place(const ScreenModel& model) const;
  // What gives the terminal back at the end: attributes off, the cursor
  // visible (in the terminal's default shape if a frame changed it), at
  // column 1 of prompt_place's row, cleared when it says so. Nothing in it
  // scrolls the terminal.
  std::string restore_sequence(const ScreenModel& model) const;
  // A frame has changed the cursor's shape (what restore_sequence undoes).
  bool cursor_styled() const { return cursor_styled_; }
  // The terminal's scroll region is not the whole terminal (what
  // restore_sequence then also undoes).
  bool region_set() const { return region_top_ != 0; }

  static constexpr std::string_view kTooSmallNotice = "Terminal trop petit : 80x24 requis";

 private:
  void set_attribute(uint8_t attr, std::string& out);
  void move_to(int row, int column, std::string& out);
  // The bytes that send the shown cells [from, to) of `row` again, when they
  // are all in the current attribute and no more than `limit`; else kNoWay.
  static constexpr size_t kNoWay = static_cast<size_t>(-1);
  size_t rewrite_cost(int row, int from, int to, size_t limit) const;
  void rewrite(int row, int from, int to, std::string& out) const;
  void put_cell(int row, int column, const Cell& cell, std::string& out);
  // The model's `row` on the terminal's row `at` (model rows both): the cells
  // that differ from what that row shows, or all of them (`whole`).
  void draw_row(const ScreenModel& model, int row, int at, bool whole, std::string& out);
  // Moves the terminal's rows as the model's scrolls did; returns the rows
  // whose cells the terminal no longer shows as shown_ says.
  // Rows of the model that the last scroll moves are drawn first, where
  // they are before it (see above), and taken out of `dirty`.
  uint32_t replay_scrolls(const ScreenModel& model, uint32_t& dirty,
                          const ScreenModel::ScrollLog& log, std::string& out);
  void scroll_rows(const ScreenModel::Scroll& s, std::string& out);
  // A scroll of several rows as one row's scroll each, the row that comes in
  // drawn on the bottom row in between (taken out of `dirty`).
  void scroll_in_steps(const ScreenModel& model, uint32_t& dirty, const ScreenModel::Scroll& s,
                       std::string& out);
  // The terminal's new rows after a scroll are known to show blanks in `fill`.
  bool scroll_fill_known(uint8_t fill) const;
  void draw_notice(std::string& out);
  // The escape strings of the moves, each made once: terminfo's formatting
  // costs more than the cells it moves to.
  const std::string& address(int row, int column);
  const std::string& column_move(int column);
  const std::string& right_move(int count);
  const std::string& left_move(int count);
  const std::string& region(int top, int bottom);  // csr, the model's rows
  const std::string& whole_region();               // csr, all of the terminal
  const std::string& scroll_by(int count);         // indn

  EscapeTable esc_;
  std::array<std::string, 256> glyph_;
  std::array<std::string, std::size_t{ScreenModel::kRows + 1} * ScreenModel::kCols>
      address_;  // "" = not yet
  std::array<std::string, ScreenModel::kCols> column_move_, right_move_, left_move_;
  std::array<std::string, std::size_t{ScreenModel::kRows} * ScreenModel::kRows> region_;
  std::array<std::string, ScreenModel::kRows> scroll_up_;
  std::string whole_region_;  // rows 1 to the terminal's last
  // The terminal's scroll region, terminal rows; 0 = the whole terminal.
  int region_top_ = 0, region_bottom_ = 0;
  std::array<std::array<Cell, ScreenModel::kCols>, ScreenModel::kRows> shown_{};
  int rows_ = ScreenModel::kRows, columns_ = ScreenModel::kCols;
  int hidden_rows_ = 0;  // model rows above the terminal's first (1 at 80x24)
  bool full_ = true;
  // What the terminal is known to be in; 0 / -1 = unknown.
  int at_row_ = 0, at_column_ = 0;
  int attr_ = -1;
  CursorShape cursor_ = CursorShape::block;  // unknown at start
  bool cursor_known_ = false;
  bool cursor_styled_ = false;  // a frame sent a shape or cvvis: the end undoes it
};

}  // namespace console
