// The prompted line input's editor and its text-field rule.
//
// Principles of operation
// - The editor holds a line of at most 255 bytes, an editing position
//   (0 to the length) and the overtype/insert flag; it starts in overtype
//   mode at the screen's cursor, where the prompt left it.
// - Every byte shown goes through the screen model's character rule in the
//   current attribute, so the text wraps at column 80 and a wrap on the
//   window's bottom row (or on row 25) scrolls the window, as any output
//   does. The editor remembers which screen row holds each stretch of its
//   text, following the scrolls its own wraps cause, so that editing in the
//   middle redraws the rest in place and never scrolls a second time.
// - After every key the model's cursor stands at the editing position
//   (column 81 when the text ends in column 80), so the caller only shows it
//   in the shape insert_mode() asks for.
// - key() takes the keys of the PC keyboard (key.h); each editing key also
//   has its Ctrl alias. Refused keys beep through ScreenModel::beep().
// - Enter accepts the line and ends the line on the screen from the row of
//   the cursor. Ctrl-C is the break: the position goes to the end of the text
//   and Result::broken tells the caller to write "*Rupture*" there.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/key.h"
#include "console/screen_model.h"

namespace console {

class LineEditor {
 public:
  static constexpr size_t kMaxLength = 255;
  enum class Result { editing, accepted, broken };

  // Starts editing at the screen's cursor, in overtype mode.
  explicit LineEditor(ScreenModel& screen);
  // Applies one key; no key changes nothing.
  Result key(Key k);
  const std::string& line() const { return line_; }
  size_t position() const { return position_; }
  bool insert_mode() const { return insert_; }

 private:
  Result control_key(uint8_t byte);
  Result extended_key(Key k);
  bool put(uint8_t byte);
  void word_left();
  void word_right();
  void erase_from(size_t from);
  // Stretch of the text (0 = the one that starts at the prompt) and column
  // of the byte at `index`.
  std::pair<size_t, int> locate(size_t index) const;
  void draw(size_t index, uint8_t byte);
  // Draws bytes from `from` on and blanks what a text of `old_length` left.
  void redraw(size_t from, size_t old_length);
  void place_cursor();

  ScreenModel& screen_;
  std::string line_;
  size_t position_ = 0;
  bool insert_ = false;
  int start_column_ = 1;  // 1-81
  // Screen row of each stretch; 0 once a stretch has scrolled off the window.
  std::vector<int> rows_;
};

// One text field taken from an accepted line; `valid` is false for an
// unquoted comma or anything after a closing quote.
struct TextField {
  std::string text;
  bool valid = true;
};
TextField take_text_field(std::string_view line);

}  // namespace console
