// The prompted line input: an editor over a line of at most 255 bytes, shown
// through the screen model's character rule from where the prompt left the
// cursor, and the text-field rule applied to the accepted line.
#pragma once

#include <string>
#include <string_view>

#include "console/screen_model.h"

namespace console {

class LineEditor {
 public:
  static constexpr size_t kMaxLength = 255;
  enum class Result { editing, accepted, broken };

  // Starts editing at the screen's cursor, in overtype mode.
  explicit LineEditor(ScreenModel& screen);
  // Applies one key in PC form (see KeyDecoder).
  Result key(std::string_view pc_key);
  const std::string& line() const { return line_; }
  size_t position() const { return position_; }
  bool insert_mode() const { return insert_; }

 private:
  ScreenModel& screen_;
  std::string line_;
  size_t position_ = 0;
  bool insert_ = false;
  int start_row_ = 1, start_column_ = 1;
};

// One text field taken from an accepted line; `valid` is false for an
// unquoted comma or anything after a closing quote.
struct TextField {
  std::string text;
  bool valid = true;
};
TextField take_text_field(std::string_view line);

}  // namespace console
