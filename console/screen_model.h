// The 80x25 text screen as a pure model: cells, cursor, colour and the view
// window, with every rule of where text goes, when it wraps, which rows
// scroll and which rows a clear touches. No I/O: the terminal backend reads
// the cells and the change marks and draws them.
//
// Coordinates count from 1. The cursor column may be 81, the pending-wrap
// position reached by writing in column 80. Refused arguments throw
// RunError(5) and change nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace console {

struct Cell {
  uint8_t ch = ' ';     // code page 850
  uint8_t attr = 0x07;  // bit 7 blink, bits 6-4 background, bits 3-0 foreground
  bool operator==(const Cell&) const = default;
};

class ScreenModel {
 public:
  static constexpr int kRows = 25;
  static constexpr int kCols = 80;

  ScreenModel();

  // Operations of the screen.
  void clear();
  void clear_view();
  void set_view(int top, int bottom);
  void reset_view();
  void set_color(std::optional<int> foreground, std::optional<int> background);
  void move_cursor(std::optional<int> row, std::optional<int> column);
  void write_text(std::string_view text);  // one item, no line end
  void write_line(std::string_view text);  // one item, then a line end
  void write_number(int16_t value, bool end_line);
  void write_number(int32_t value, bool end_line);
  void write_number(float value, bool end_line);
  void tab_to(int column);

  // The character rule for one byte, and a line end (also used by wraps).
  void put_char(uint8_t byte);
  void line_end();

  // State.
  const Cell& cell(int row, int column) const { return cells_[row - 1][column - 1]; }
  int cursor_row() const { return row_; }
  int cursor_column() const { return column_; }  // 1-81
  int view_top() const { return top_; }
  int view_bottom() const { return bottom_; }
  int foreground() const { return foreground_; }
  int background() const { return background_; }
  uint8_t attribute() const { return attr_; }

  // Puts the cursor back on a cell the line editor's own text reached, the
  // pending-wrap column 81 included, without the checks of move_cursor.
  void place_cursor(int row, int column) {
    row_ = row;
    column_ = column;
  }

  // Change marks for the renderer: one bit per row that changed since the
  // last take_dirty_rows(); beeps (byte 7) since the last take_beeps().
  uint32_t take_dirty_rows();
  uint32_t peek_dirty_rows() const { return dirty_rows_; }
  int take_beeps();
  void beep() { ++beeps_; }

  // The window scrolls since the last take_scrolls(), oldest first, so that
  // the renderer can move the terminal's rows instead of drawing them again.
  // Runs of scrolls of one region with one fill merge into one entry; when
  // the log is full the renderer is told to repaint instead (`lost`).
  struct Scroll {
    int top = 0, bottom = 0;  // the rows that moved up
    int count = 0;            // rows scrolled
    uint8_t fill = 0x07;      // attribute of the blank rows scrolled in
  };
  struct ScrollLog {
    static constexpr int kCapacity = 8;
    std::array<Scroll, kCapacity> scrolls{};
    int size = 0;
    bool lost = false;
  };
  ScrollLog take_scrolls();

 private:
  void write_item(std::string_view text);
  void scroll_view_up();
  void blank_row(int row);
  void mark(int row) { dirty_rows_ |= 1u << (row - 1); }

  std::array<std::array<Cell, kCols>, kRows> cells_{};
  int row_ = 1, column_ = 1;
  int top_ = 1, bottom_ = 24;
  int foreground_ = 7, background_ = 0;
  uint8_t attr_ = 0x07;
  uint32_t dirty_rows_ = (1u << kRows) - 1;
  int beeps_ = 0;
  ScrollLog scrolls_;
};

}  // namespace console
