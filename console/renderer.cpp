// The renderer: colour mapping and the frame diff.
#include "console/renderer.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace console {

// ============================================================ colours

int ansi_foreground(int pc_foreground) {
  static constexpr int kMap[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  return kMap[pc_foreground % 8] + (pc_foreground >= 8 ? 8 : 0);
}

int ansi_background(int pc_background) { return ansi_foreground(pc_background % 8); }

// ============================================================ renderer

Renderer::Renderer(EscapeTable table, const Charset& charset) : esc_(std::move(table)) {
  for (int b = 0; b < 256; ++b) glyph_[b] = charset.glyph(static_cast<uint8_t>(b));
}

void Renderer::set_size(int rows, int columns) {
  if (rows != rows_ || columns != columns_) full_ = true;
  if (rows != rows_) whole_region_.clear();
  // 80x24, the default of most terminal windows: the title bar (row 1) is
  // left out, so that the last row, which holds every prompt, stays seen.
  const int hidden = rows == ScreenModel::kRows - 1 && columns >= ScreenModel::kCols ? 1 : 0;
  if (hidden != hidden_rows_) {
    hidden_rows_ = hidden;
    for (std::string& a : address_) a.clear();
    for (std::string& r : region_) r.clear();
  }
  rows_ = rows;
  columns_ = columns;
}

namespace {

enum Mode : int { kBlink = 1, kBold = 2, kReverse = 4 };

// PC colours 0-7 ranked by lightness (the luma of the PC palette): black,
// blue, red, magenta, green, brown, cyan, light grey.
constexpr int kLightness[8] = {0, 1, 4, 6, 2, 3, 5, 7};

// The attributes an attribute byte needs besides its colours. The bright
// half is bold, so reverse compares the foreground's base colour: yellow
// on light grey is a bar, as dark on light is.
int modes_of(const EscapeTable& esc, int attr) {
  const int fg = attr & 0x0f, bg = (attr >> 4) & 0x07;
  int modes = (attr & 0x80) != 0 ? kBlink : 0;
  if (esc.bright_as_bold && fg >= 8) modes |= kBold;
  if (esc.monochrome && kLightness[bg] > kLightness[fg & 7]) modes |= kReverse;
  return modes;
}

}  // namespace

void Renderer::set_attribute(uint8_t attr, std::string& out) {
  if (attr_ == attr) return;
  const std::string& fg = esc_.foreground[ansi_foreground(attr & 0x0f)];
  const std::string& bg = esc_.background[ansi_background((attr >> 4) & 0x07)];
  const int modes = modes_of(esc_, attr);
  const int before = attr_ < 0 ? 0 : modes_of(esc_, attr_);
  int added = modes & ~before;
  if (attr_ < 0 || (before & ~modes) != 0) {
    // Blink, bold and reverse have no "off" in terminfo: only sgr0 ends them.
    out += esc_.reset;
    out += fg;
    out += bg;
    added = modes;
  } else {
    if (esc_.foreground[ansi_foreground(attr_ & 0x0f)] != fg) out += fg;
    if (esc_.background[ansi_background((attr_ >> 4) & 0x07)] != bg) out += bg;
  }
  if ((added & kBold) != 0) out += esc_.bold;
  if ((added & kBlink) != 0) out += esc_.blink;
  if ((added & kReverse) != 0) out += esc_.reverse;
  attr_ = attr;
}

const std::string& Renderer::address(int row, int column) {
  std::string& s = address_[static_cast<size_t>((row - 1) * ScreenModel::kCols + column - 1)];
  if (s.empty()) s = esc_.move(row - hidden_rows_, column);
  return s;
}

const std::string& Renderer::whole_region() {
  if (whole_region_.empty()) whole_region_ = esc_.scroll_region(1, rows_);
  return whole_region_;
}

const std::string& Renderer::region(int top, int bottom) {
  std::string& s = region_[static_cast<size_t>((top - 1) * ScreenModel::kRows + bottom - 1)];
  if (s.empty()) s = esc_.scroll_region(std::max(top - hidden_rows_, 1), bottom - hidden_rows_);
  return s;
}

const std::string& Renderer::scroll_by(int count) {
  std::string& s = scroll_up_[static_cast<size_t>(count - 1)];
  if (s.empty()) s = esc_.scroll_up(count);
  return s;
}

const std::string& Renderer::column_move(int column) {
  std::string& s = column_move_[static_cast<size_t>(column - 1)];
  if (s.empty() && esc_.move_column) s = esc_.move_column(column);
  return s;
}

const std::string& Renderer::right_move(int count) {
  std::string& s = right_move_[static_cast<size_t>(count - 1)];
  if (s.empty() && esc_.move_right) s = esc_.move_right(count);
  return s;
}

const std::string& Renderer::left_move(int count) {
  std::string& s = left_move_[static_cast<size_t>(count - 1)];
  if (s.empty() && esc_.move_left) s = esc_.move_left(count);
  return s;
}

size_t Renderer::rewrite_cost(int row, int from, int to, size_t limit) const {
  // Sending the unchanged cells again is a move only when they are all in the
  // current attribute.
  if (attr_ < 0) return kNoWay;
  const auto& shown_row = shown_[row - 1];
  size_t bytes = 0;
  for (int c = from; c < to; ++c) {
    if (shown_row[c - 1].attr != attr_) return kNoWay;
    bytes += glyph_[shown_row[c - 1].ch].size();
    if (bytes > limit) return kNoWay;
  }
  return bytes;
}

void Renderer::rewrite(int row, int from, int to, std::string& out) const {
  for (int c = from; c < to; ++c) out += glyph_[shown_[row - 1][c - 1].ch];
}

void Renderer::move_to(int row, int column, std::string& out) {
  const std::string& full = address(row, column);
  if (at_row_ != row) {
    out += full;
  } else {
    // On the cursor's row the cheapest of a column move, a move right or
    // left and sending the unchanged cells in between again (when they are
    // all in the current attribute) wins over a full address.
    const std::string* best = &full;
    bool gap = false;
    size_t cost = full.size();
    if (const std::string& m = column_move(column); !m.empty() && m.size() < cost) {
      best = &m;
      cost = m.size();
    }
    if (at_column_ > 0 && column > at_column_) {
      if (const std::string& m = right_move(column - at_column_); !m.empty() && m.size() < cost) {
        best = &m;
        cost = m.size();
      }
      gap = rewrite_cost(row, at_column_, column, cost) <= cost;
    } else if (at_column_ > column && !esc_.move_column) {
      // Back by cub only where the terminal has no column move (vt100,
      // vt220): elsewhere hpa is the way back, as short but for a byte.
      if (const std::string& m = left_move(at_column_ - column); !m.empty() && m.size() < cost)
        best = &m;
    }
    if (gap)
      rewrite(row, at_column_, column, out);
    else
      out += *best;
  }
  at_row_ = row;
  at_column_ = column;
}

void Renderer::put_cell(int row, int column, const Cell& cell, std::string& out) {
  if (at_row_ != row || at_column_ != column) move_to(row, column, out);
  set_attribute(cell.attr, out);
  out += glyph_[cell.ch];
  shown_[row - 1][column - 1] = cell;
  at_row_ = row;
  at_column_ = column + 1;
  // After the last column the terminal holds a pending wrap: where the next
  // character lands depends on the terminal, so address it explicitly.
  if (column >= columns_) at_row_ = 0;
}

bool Renderer::scroll_fill_known(uint8_t fill) const {
  // With bce the new rows are blanks in the current background. Only when
  // the terminal is exactly 80 wide: past column 80 a coloured fill would
  // show where nothing was ever drawn. Blink is not taken on trust.
  if (esc_.erase_uses_background) return columns_ == ScreenModel::kCols && (fill & 0x80) == 0;
  // Without colours a blank shows only its attributes: one that needs none
  // is what an erase in the plain rendition leaves, on any terminal.
  return esc_.monochrome && modes_of(esc_, fill) == 0;
}

void Renderer::scroll_rows(const ScreenModel::Scroll& s, std::string& out) {
  const bool fill_known = scroll_fill_known(s.fill);
  if (fill_known && esc_.monochrome) {
    // Plain, the rendition a terminal without colours erases in: the blank
    // fill looks the same in it.
    if (attr_ < 0 || modes_of(esc_, attr_) != 0) {
      out += esc_.reset;
      attr_ = s.fill;
    }
  } else if (fill_known) {
    set_attribute(s.fill, out);
  } else if (esc_.erase_uses_background && attr_ != -1) {
    out += esc_.reset;
    attr_ = -1;
  }
  const int top = std::max(s.top - hidden_rows_, 1), bottom = s.bottom - hidden_rows_;
  if (region_top_ != top || region_bottom_ != bottom) {
    out += region(s.top, s.bottom);
    region_top_ = top;
    region_bottom_ = bottom;
    at_row_ = 0;  // setting the region homes the cursor on many terminals
  }
  // Line feeds when the cursor is on the region's bottom row already (the
  // frame drew that row): after a carriage return that makes the column
  // known, unless the tty turns each line feed into CR LF itself. Two bytes
  // at most for a grid's row, where indn takes four and leaves the cursor
  // far from the next row's first cell. Else indn where the terminal has
  // it, which works from anywhere; else line feeds after a move there.
  const std::string& ind = esc_.scroll_forward;
  const bool returns = esc_.line_feed_returns && ind == "\n";
  const std::string& cr = esc_.carriage_return;
  const bool feeds_here =
      !ind.empty() && at_row_ == s.bottom && (returns || !cr.empty()) &&
      (!esc_.scroll_up || (returns ? 0 : cr.size()) + ind.size() * static_cast<size_t>(s.count) <=
                              scroll_by(s.count).size());
  if (esc_.scroll_up && !feeds_here) {
    out += scroll_by(s.count);
  } else {
    if (at_row_ != s.bottom) {
      out += address(s.bottom, 1);
    } else if (!returns) {
      out += cr.empty() ? address(s.bottom, 1) : cr;
    }
    for (int n = 0; n < s.count; ++n) out += ind;
    at_row_ = s.bottom;
    at_column_ = 1;
  }
  for (int r = s.top; r <= s.bottom - s.count; ++r) shown_[r - 1] = shown_[r - 1 + s.count];
  if (fill_known)
    for (int r = s.bottom - s.count + 1; r <= s.bottom; ++r) shown_[r - 1].fill(Cell{' ', s.fill});
}

void Renderer::draw_row(const ScreenModel& model, int row, int at, bool whole, std::string& out) {
  const int last_column = std::min(columns_, ScreenModel::kCols);
  const auto& shown = shown_[at - 1];
  // On the cursor's row the changes from the cursor on go first, then those
  // left of it: a stream that goes on where the last frame stopped (the next
  // cell, the next sign) costs no move to begin.
  int start = 1;
  if (!whole && at == at_row_ && at_column_ > 1 && at_column_ <= last_column &&
      model.cell(row, at_column_) != shown[at_column_ - 1])
    start = at_column_;
  for (int k = 0; k < last_column; ++k) {
    const int c = (start - 1 + k) % last_column + 1;
    const Cell& cell = model.cell(row, c);
    if (!whole && cell == shown[c - 1]) continue;
    put_cell(at, c, cell, out);
  }
}

void Renderer::scroll_in_steps(const ScreenModel& model, uint32_t& dirty,
                               const ScreenModel::Scroll& s, std::string& out) {
  // Each row that comes in goes to the bottom row after one row's scroll and
  // is drawn there, so the cursor is on that row for the next step's line
  // feed: a frame that finished two rows of a grid scrolls each with a line
  // feed instead of addressing both rows after one scroll of two.
  const int last_column = std::min(columns_, ScreenModel::kCols);
  int pending = 0;  // steps not sent yet: rows that come in blank
  for (int step = 1; step <= s.count; ++step) {
    ++pending;
    if (step == s.count) break;
    const int r = s.bottom - s.count + step;  // the model's row now due on the bottom row
    // After the pending steps the bottom row shows blanks in the fill: a
    // row of them needs no step of its own yet.
    bool blank = true;
    for (int c = 1; c <= last_column && blank; ++c) blank = model.cell(r, c) == Cell{' ', s.fill};
    if (!blank) {
      scroll_rows({s.top, s.bottom, pending, s.fill}, out);
      pending = 0;
      draw_row(model, r, s.bottom, false, out);
    }
    dirty &= ~(1u << (r - 1));
  }
  if (pending > 0) {
    const ScreenModel::Scroll rest{s.top, s.bottom, pending, s.fill};
    scroll_rows(rest, out);
  }
}

uint32_t Renderer::replay_scrolls(const ScreenModel& model, uint32_t& dirty,
                                  const ScreenModel::ScrollLog& log, std::string& out) {
  uint32_t unknown = 0;
  const bool can_scroll =
      esc_.scroll_region && (esc_.scroll_up || !esc_.scroll_forward.empty()) && !too_small();
  if (!can_scroll || log.lost) return unknown;
  for (int i = 0; i < log.size; ++i) {
    const ScreenModel::Scroll& s = log.scrolls[i];
    const int height = s.bottom - s.top + 1;
    if (s.count >= height) continue;  // nothing of the region stays: the diff draws it all
    if (i == log.size - 1) {
      // The rows this scroll moves, drawn where they are before it: what is
      // left of the bottom row before its line end, say, so that the frame
      // ends that row, scrolls with the cursor already there and goes on.
      for (int r = std::max(s.top, 1 + hidden_rows_); r <= s.bottom - s.count; ++r) {
        const int from = r + s.count;
        if ((dirty & (1u << (r - 1))) == 0 || (unknown & (1u << (from - 1))) != 0) continue;
        draw_row(model, r, from, false, out);
        dirty &= ~(1u << (r - 1));  // the scroll brings it where it belongs
      }
      if (s.count > 1 && !esc_.scroll_forward.empty() && scroll_fill_known(s.fill) &&
          s.bottom > hidden_rows_) {
        scroll_in_steps(model, dirty, s, out);
      } else {
        scroll_rows(s, out);
      }
    } else {
      scroll_rows(s, out);
    }
    const bool fill_known = scroll_fill_known(s.fill);
    for (int r = s.top; r <= s.bottom - s.count; ++r) {
      const uint32_t from = 1u << (r - 1 + s.count), to = 1u << (r - 1);
      unknown = (unknown & from) != 0 ? unknown | to : unknown & ~to;
    }
    for (int r = s.bottom - s.count + 1; r <= s.bottom; ++r) {
      if (fill_known)
        unknown &= ~(1u << (r - 1));
      else
        unknown |= 1u << (r - 1);
    }
  }
  return unknown;
}

void Renderer::draw_notice(std::string& out) {
  out += esc_.reset;
  attr_ = -1;
  out += esc_.move(1, 1);
  out += kTooSmallNotice.substr(0, static_cast<size_t>(std::max(columns_, 0)));
  out += esc_.clear_to_eol;
  at_row_ = 0;
}

void Renderer::frame(ScreenModel& model, CursorShape cursor, std::string& out) {
  const int beeps = model.take_beeps();
  uint32_t dirty = model.take_dirty_rows();
  const ScreenModel::ScrollLog scrolls = model.take_scrolls();
  bool force = false;
  uint32_t unknown = 0;
  if (!full_) {
    unknown = replay_scrolls(model, dirty, scrolls, out);
    dirty |= unknown;
  } else {
    full_ = false;
    force = true;
    dirty = (1u << ScreenModel::kRows) - 1;
    if (region_top_ != 0) {
      out += whole_region();
      region_top_ = region_bottom_ = 0;
    }
    out += esc_.reset;  // so the clear blanks in the terminal's own colours
    out += esc_.clear;
    attr_ = -1;
    at_row_ = 1;
    at_column_ = 1;
    cursor_known_ = false;
    if (too_small()) draw_notice(out);
  }
  const int first_row = too_small() ? 2 : 1 + hidden_rows_;
  const int last_row = std::min(rows_ + hidden_rows_, ScreenModel::kRows);
  const int last_column = std::min(columns_, ScreenModel::kCols);
  for (int r = first_row; r <= last_row; ++r) {
    if ((dirty & (1u << (r - 1))) == 0) continue;
    draw_row(model, r, r, force || (unknown & (1u << (r - 1))) != 0, out);
  }
  for (int i = 0; i < std::min(beeps, 4); ++i) out += esc_.bell;

  const int row = model.cursor_row();
  const int column = std::min(model.cursor_column(), ScreenModel::kCols);
  const bool can_show = row >= first_row && row <= last_row && column <= last_column;
  if (cursor == CursorShape::hidden || !can_show) {
    if (!cursor_known_ || cursor_ != CursorShape::hidden) out += esc_.hide_cursor;
    cursor_ = CursorShape::hidden;
  } else {
    if (at_row_ != row || at_column_ != column) move_to(row, column, out);
    if (!cursor_known_ || cursor_ != cursor) {
      if (!esc_.underline_shape.empty()) {
        out += cursor == CursorShape::underline ? esc_.underline_shape : esc_.block_shape;
        out += esc_.show_cursor;
        cursor_styled_ = true;
      } else {
        const bool strong = cursor == CursorShape::block && !esc_.strong_cursor.empty();
        out += strong ? esc_.strong_cursor : esc_.show_cursor;
        cursor_styled_ = cursor_styled_ || strong;
      }
    }
    cursor_ = cursor;
  }
  cursor_known_ = true;
}

Renderer::PromptPlace Renderer::prompt_place(const ScreenModel& model) const {
  // A row below the screen: the shell prompt lands there and the last screen
  // stays whole.
  if (rows_ > ScreenModel::kRows) return {ScreenModel::kRows + 1, false};
  const int first_row = too_small() ? 2 : 1 + hidden_rows_;
  const int last_row = std::min(rows_ + hidden_rows_, ScreenModel::kRows);
  const int row = model.cursor_row();
  // The cursor at the start of a blank row (after a line end, after a
  // clear): the prompt has that row to itself and nothing moves.
  if (model.cursor_column() == 1 && row >= first_row && row <= last_row) {
    bool blank = true;
    for (int c = 1; c <= ScreenModel::kCols && blank; ++c) {
      const uint8_t ch = model.cell(row, c).ch;
      blank = ch == ' ' || ch == 0;
    }
    if (blank) return {row - hidden_rows_, false};
  }
  // Otherwise the terminal's last row, cleared. A line end there would
  // scroll every row of the last screen up by one (the top row lost), and
  // a prompt written over a row of text would leave the rest of it behind
  // the prompt. That row is the program's last: its prompt has been
  // answered, or the program was stopped from outside.
  return {last_row - hidden_rows_, true};
}

std::string Renderer::restore_sequence(const ScreenModel& model) const {
  std::string s = esc_.reset;
  // The scroll region kept between frames: a shell's line feeds on the last
  // row must scroll the whole terminal again.
  if (region_top_ != 0) s += esc_.scroll_region(1, rows_);
  if (cursor_styled_ || esc_.hide_cursor != "\x1b[?25l") {
    s += esc_.show_cursor;
    // Last: cnorm may set a shape or a blink of its own (xterm's stops the
    // blinking), and the user's own shape is what the terminal should end in.
    if (cursor_styled_) s += esc_.default_shape;
  } else {
    // Hidden by DECTCEM only: showing it is all there is to undo. cnorm would
    // do more than that (xterm's stops a blinking cursor the user chose).
    s += "\x1b[?25h";
  }
  const PromptPlace place = prompt_place(model);
  s += esc_.move(place.row, 1);
  if (place.clear) {
    if (!esc_.clear_to_eol.empty()) {
      s += esc_.clear_to_eol;
    } else {
      // Blanks up to the last column but one: the last would leave a wrap
      // pending, which some terminals carry out at once.
      s.append(static_cast<size_t>(std::max(std::min(columns_, ScreenModel::kCols) - 1, 0)), ' ');
      s += esc_.move(place.row, 1);
    }
  }
  return s;
}

}  // namespace console
