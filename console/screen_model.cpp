// The pure 80x25 screen model: the character rule, the item rule, line ends,
// scrolling of the view window, clears, the cursor and the colour.
#include "console/screen_model.h"

#include <string>

#include "console/number_text.h"
#include "console/run_error.h"

namespace console {

namespace {

// Text reaches the cells through put_char, one byte at a time: the public writers make one item of
// their value, write_item decides whether it starts on a new row, and line_end moves the cursor
// and scrolls the window when needed. A changed row sets its bit in dirty_rows_, and a scroll is
// also logged in scrolls_; the take methods hand these marks over and reset them. Window, cursor
// and colour calls touch no cell, only the state that later writes use.
constexpr uint8_t kBlank = ' ';

// The controls of the character rule; every other byte is printable.
constexpr bool is_control(uint8_t b) {
  // Bytes such as 8 and 27 are therefore stored in a cell like letters. A byte added here needs
  // its case in put_char too, or it is dropped there.
  return b == 7 || b == 9 || b == 10 || b == 11 || b == 12 || b == 13 || (b >= 28 && b <= 31);
}

[[noreturn]] void refuse() { throw RunError(5); }

}  // namespace

ScreenModel::ScreenModel() = default;

// ---------------------------------------------------------------- helpers

void ScreenModel::blank_row(int row) {
  // Blanks take the current colour, so a clear or scroll after set_color paints the new
  // background.
  const Cell blank{kBlank, attr_};
  for (Cell& c : cells_[row - 1]) c = blank;
  mark(row);
}

void ScreenModel::scroll_view_up() {
  if (!scrolls_.lost) {
    Scroll* last = scrolls_.size > 0 ? &scrolls_.scrolls[scrolls_.size - 1] : nullptr;
    // Only the newest entry may grow, to keep the order: ten scrolls of one window in one colour
    // give one entry with count 10, but a colour change among them starts another.
    if (last != nullptr && last->top == top_ && last->bottom == bottom_ && last->fill == attr_) {
      // Past the window's height the count no longer matters: every row is new.
      if (last->count <= kRows) ++last->count;
    } else if (scrolls_.size < ScrollLog::kCapacity) {
      scrolls_.scrolls[scrolls_.size++] = Scroll{top_, bottom_, 1, attr_};
    } else {
      scrolls_.lost = true;
    }
  }
  // Row r has index r - 1, so cells_[r] is the row below it. In a window of one row the loop does
  // nothing and the row is just blanked.
  for (int r = top_; r < bottom_; ++r) {
    cells_[r - 1] = cells_[r];
    mark(r);
  }
  blank_row(bottom_);
}

// ------------------------------------------------------------ line end

void ScreenModel::line_end() {
  column_ = 1;
  if (row_ == kRows && bottom_ < kRows) {
    // Row 25 outside the window: back into the window's bottom row.
    row_ = bottom_;
    scroll_view_up();
  } else if (row_ == bottom_) {
    scroll_view_up();
  } else if (row_ < kRows) {
    ++row_;
  }
}

// ------------------------------------------------------ character rule

void ScreenModel::put_char(uint8_t byte) {
  if (!is_control(byte)) {
    // Filling column 80 only moves the cursor to 81; the wrap waits for the next printable byte. A
    // full row followed by a line end thus advances one row, not two.
    if (column_ > kCols) line_end();  // pending wrap
    cells_[row_ - 1][column_ - 1] = Cell{byte, attr_};
    mark(row_);
    ++column_;
    return;
  }
  switch (byte) {
    case 7:
      beep();
      break;
    case 10:
    case 13:
      line_end();
      break;
    case 9:
      // Blanks (at least one) up to the next column that is 1 modulo 8
      // (9, 17, ..., 73, then 81).
      do {
        put_char(kBlank);
      } while ((column_ - 1) % 8 != 0);
      break;
    case 11:
      row_ = top_;
      column_ = 1;
      break;
    case 12:
      clear();
      break;
    case 28: {  // right
      // Column 81 counts as 80. From there the cursor goes to column 1 of the next row if the
      // window has it, else it stays; nothing scrolls.
      const int col = column_ > kCols ? kCols : column_;
      if (col < kCols) {
        column_ = col + 1;
      } else if (row_ + 1 >= top_ && row_ + 1 <= bottom_) {
        ++row_;
        column_ = 1;
      }
      break;
    }
    case 29: {  // left
      const int col = column_ > kCols ? kCols : column_;
      if (col > 1) {
        column_ = col - 1;
      } else if (row_ - 1 >= top_ && row_ - 1 <= bottom_) {
        --row_;
        column_ = kCols;
      }
      break;
    }
    case 30:  // up: stops at the window's top row
      if (row_ > bottom_) {
        row_ = bottom_;  // row 25 outside the window
      } else if (row_ > top_) {
        --row_;
      }
      break;
    case 31:  // down: stops at the window's bottom row
      if (row_ < bottom_ && row_ >= top_) ++row_;
      break;
    default:
      break;
  }
}

// ------------------------------------------------------------ item rule

void ScreenModel::write_item(std::string_view text) {
  if (text.empty()) return;
  const std::size_t room = static_cast<std::size_t>(kCols + 1 - column_);
  // At column 75 there is room for 6 bytes, so an item of 7 starts on the next row. At column 1 a
  // new row would gain nothing: a longer item wraps in put_char.
  if (text.size() > room && column_ != 1) line_end();
  for (char c : text) put_char(static_cast<uint8_t>(c));
}

void ScreenModel::write_text(std::string_view text) { write_item(text); }

void ScreenModel::write_line(std::string_view text) {
  write_item(text);
  line_end();
}

void ScreenModel::write_number(int16_t value, bool end_line) {
  write_number(static_cast<int32_t>(value), end_line);
}

void ScreenModel::write_number(int32_t value, bool end_line) {
  std::string text = number_text(value);
  // The blank belongs to the item, so it counts when write_item measures the room.
  text.push_back(' ');
  write_item(text);
  if (end_line) line_end();
}

void ScreenModel::write_number(float value, bool end_line) {
  std::string text = number_text(value);
  text.push_back(' ');
  write_item(text);
  if (end_line) line_end();
}

void ScreenModel::tab_to(int column) {
  if (column < 1) column = 1;
  // Columns past 80 come round again: 85 gives target 4, which is column 5. A target left of the
  // cursor is reached on the next row.
  const int target = (column - 1) % kCols;
  const int current = column_ - 1;  // 80 in the pending-wrap position
  int blanks;
  if (target >= current) {
    blanks = target - current;
  } else {
    line_end();
    blanks = target;
  }
  for (int i = 0; i < blanks; ++i) put_char(kBlank);
}

// ------------------------------------------------------------- clearing

void ScreenModel::clear() {
  for (int r = top_; r <= bottom_; ++r) blank_row(r);
  // Row 25 is cleared even outside the window, unlike in clear_view; other rows below the window
  // stay.
  if (bottom_ < kRows) blank_row(kRows);
  row_ = top_;
  column_ = 1;
}

void ScreenModel::clear_view() {
  for (int r = top_; r <= bottom_; ++r) blank_row(r);
  row_ = top_;
  column_ = 1;
}

// ------------------------------------------------- window, cursor, colour

void ScreenModel::set_view(int top, int bottom) {
  if (top < 1 || bottom > kRows || top > bottom) refuse();
  top_ = top;
  bottom_ = bottom;
  row_ = top;
  column_ = 1;
}

void ScreenModel::reset_view() {
  top_ = 1;
  // This window includes row 25, which the initial window of rows 1 to 24 leaves out.
  bottom_ = kRows;
  row_ = 1;
  column_ = 1;
}

void ScreenModel::move_cursor(std::optional<int> row, std::optional<int> column) {
  if (row) {
    const int r = *row;
    if (r < 0 || r > 255) refuse();
    if (r == 0 || r < top_) refuse();
    // Row 25 may be addressed even when it lies below the window.
    if (r > bottom_ && r != kRows) refuse();
  }
  if (column) {
    const int c = *column;
    if (c < 0 || c > 255) refuse();
    if (c < 1 || c > kCols) refuse();
  }
  // Both arguments are checked before either is stored, so a bad column leaves the row as it was.
  if (row) row_ = *row;
  if (column) column_ = *column;
}

void ScreenModel::set_color(std::optional<int> foreground, std::optional<int> background) {
  if (!foreground && !background) refuse();
  if (foreground && (*foreground < 0 || *foreground > 31)) refuse();
  if (background && (*background < 0 || *background > 15)) refuse();
  if (foreground) foreground_ = *foreground;
  if (background) background_ = *background;
  // Foreground 20 on background 1 gives 0x80 | 0x10 | 0x04 = 0x94. Backgrounds 8 to 15 give the
  // same bits as 0 to 7.
  attr_ = static_cast<uint8_t>((foreground_ >= 16 ? 0x80 : 0x00) | ((background_ % 8) << 4) |
                               (foreground_ % 16));
}

// ------------------------------------------------------------ change marks

uint32_t ScreenModel::take_dirty_rows() {
  const uint32_t rows = dirty_rows_;
  dirty_rows_ = 0;
  return rows;
}

ScreenModel::ScrollLog ScreenModel::take_scrolls() {
  const ScrollLog log = scrolls_;
  // This also resets `lost`, so scrolls are logged again from here.
  scrolls_ = ScrollLog{};
  return log;
}

int ScreenModel::take_beeps() {
  const int n = beeps_;
  beeps_ = 0;
  return n;
}

}  // namespace console
