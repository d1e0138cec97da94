// The line editor of the prompted line input, and the text-field rule.
#include "console/line_editor.h"

#include <algorithm>
#include <tuple>

namespace console {

namespace {

constexpr uint8_t kBlank = ' ';
constexpr int kCols = ScreenModel::kCols;

bool is_word_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Function keys with or without Shift or Ctrl: ignored without a beep.
bool is_function_key(uint8_t code) {
  return (code >= 59 && code <= 68) || (code >= 84 && code <= 103) || (code >= 133 && code <= 138);
}

// The editing keys that do what a Ctrl key does.
struct CtrlAlias {
  Key key;
  uint8_t ctrl;
};
constexpr CtrlAlias kCtrlAliases[] = {
    {Key::left, 29}, {Key::right, 28}, {Key::ctrl_left, 2}, {Key::ctrl_right, 6},
    {Key::home, 11}, {Key::end, 14},   {Key::ctrl_end, 5},  {Key::ins, 18},
};

}  // namespace

LineEditor::LineEditor(ScreenModel& screen)
    : screen_(screen), start_column_(screen.cursor_column()), rows_{screen.cursor_row()} {}

LineEditor::Result LineEditor::key(Key k) {
  if (k.is_character()) return control_key(k.code());
  if (k.is_extended()) return extended_key(k);
  return Result::editing;
}

LineEditor::Result LineEditor::control_key(uint8_t byte) {
  switch (byte) {
    case Key::ctrl_c.code():
      position_ = line_.size();
      place_cursor();
      return Result::broken;
    case Key::enter.code():  // Ctrl-M too
      insert_ = false;
      place_cursor();
      screen_.line_end();
      return Result::accepted;
    case Key::backspace.code():  // Ctrl-H too
      if (position_ > 0) {
        const size_t old_length = line_.size();
        line_.erase(--position_, 1);
        redraw(position_, old_length);
      } else if (!line_.empty()) {
        const size_t old_length = line_.size();
        line_.erase(0, 1);
        redraw(0, old_length);
      }
      return Result::editing;
    case Key::tab.code():  // Ctrl-I too
      while (put(kBlank) && position_ % 8 != 0) {
      }
      return Result::editing;
    case 10:  // Ctrl-J
    case 20:  // Ctrl-T: the function-key label line is not kept
      return Result::editing;
    case 18:  // Ctrl-R
      insert_ = !insert_;
      return Result::editing;
    case 7:   // Ctrl-G
    case 12:  // Ctrl-L (Ctrl-Home)
    case 30:  // Ctrl-^ (Up)
    case 31:  // Ctrl-_ (Down)
      screen_.beep();
      return Result::editing;
    case 2:   // Ctrl-B
    case 5:   // Ctrl-E
    case 6:   // Ctrl-F
    case 11:  // Ctrl-K
    case 14:  // Ctrl-N
    case 21:  // Ctrl-U
    case Key::esc.code():
    case 28:  // Ctrl-backslash
    case 29:  // Ctrl-]
      break;
    default:
      put(byte);
      return Result::editing;
  }
  // The moves and erasures, which all return to overtype mode.
  insert_ = false;
  switch (byte) {
    case 29:
      if (position_ > 0) --position_;
      break;
    case 28:
      if (position_ < line_.size()) {
        ++position_;
      } else {
        put(kBlank);
      }
      break;
    case 2:
      word_left();
      break;
    case 6:
      word_right();
      break;
    case 11:
      position_ = 0;
      break;
    case 14:
      position_ = line_.size();
      break;
    case 5:
      erase_from(position_);
      break;
    default:  // Esc, Ctrl-U
      position_ = 0;
      erase_from(0);
      break;
  }
  place_cursor();
  return Result::editing;
}

LineEditor::Result LineEditor::extended_key(Key k) {
  for (const CtrlAlias& alias : kCtrlAliases)
    if (k == alias.key) return control_key(alias.ctrl);
  if (k == Key::del) {
    if (position_ < line_.size()) {
      const size_t old_length = line_.size();
      line_.erase(position_, 1);
      redraw(position_, old_length);
    }
    return Result::editing;
  }
  // Up, Down, PgUp, PgDn, Ctrl-Home, Ctrl-PgDn, Shift-Tab, Ctrl-2, the Alt
  // combinations and every other key without a use here.
  if (!is_function_key(k.code())) screen_.beep();
  return Result::editing;
}

bool LineEditor::put(uint8_t byte) {
  const size_t old_length = line_.size();
  const bool grows = insert_ || position_ == old_length;
  if (grows && old_length >= kMaxLength) {
    screen_.beep();
    return false;
  }
  if (grows) {
    line_.insert(line_.begin() + static_cast<std::ptrdiff_t>(position_), static_cast<char>(byte));
  } else {
    line_[position_] = static_cast<char>(byte);
  }
  const size_t from = position_++;
  redraw(from, old_length);
  return true;
}

void LineEditor::word_left() {
  while (position_ > 0 && !is_word_byte(line_[position_ - 1])) --position_;
  while (position_ > 0 && is_word_byte(line_[position_ - 1])) --position_;
}

void LineEditor::word_right() {
  while (position_ < line_.size() && is_word_byte(line_[position_])) ++position_;
  while (position_ < line_.size() && !is_word_byte(line_[position_])) ++position_;
}

void LineEditor::erase_from(size_t from) {
  const size_t old_length = line_.size();
  line_.resize(from);
  redraw(from, old_length);
}

std::pair<size_t, int> LineEditor::locate(size_t index) const {
  const size_t first_room = static_cast<size_t>(kCols + 1 - start_column_);
  if (index < first_room) return {0, start_column_ + static_cast<int>(index)};
  const size_t rest = index - first_room;
  return {1 + rest / kCols, 1 + static_cast<int>(rest % kCols)};
}

void LineEditor::draw(size_t index, uint8_t byte) {
  const auto [stretch, column] = locate(index);
  if (stretch < rows_.size()) {
    if (rows_[stretch] == 0) return;  // scrolled off the window
    screen_.place_cursor(rows_[stretch], column);
    screen_.put_char(byte);
    return;
  }
  // A new stretch: the character rule wraps from the end of the last one.
  const int from_row = rows_.back();
  screen_.place_cursor(from_row, kCols + 1);
  screen_.put_char(byte);
  const int to_row = screen_.cursor_row();
  if (to_row != from_row + 1) {  // the wrap scrolled the window up
    for (int& row : rows_) {
      if (row >= screen_.view_top() && row <= screen_.view_bottom()) {
        row = row == screen_.view_top() ? 0 : row - 1;
      }
    }
  }
  rows_.push_back(to_row);
}

void LineEditor::redraw(size_t from, size_t old_length) {
  for (size_t i = from; i < line_.size(); ++i) draw(i, static_cast<uint8_t>(line_[i]));
  for (size_t i = std::max(from, line_.size()); i < old_length; ++i) draw(i, kBlank);
  place_cursor();
}

void LineEditor::place_cursor() {
  size_t stretch = 0;
  int column = start_column_;
  if (position_ < line_.size()) {
    std::tie(stretch, column) = locate(position_);
  } else if (!line_.empty()) {
    std::tie(stretch, column) = locate(line_.size() - 1);
    ++column;  // after the last byte, 81 when that is in column 80
  }
  if (rows_[stretch] == 0) {
    // That part of the text has scrolled away: the nearest part still shown.
    while (stretch + 1 < rows_.size() && rows_[stretch] == 0) ++stretch;
    column = 1;
  }
  screen_.place_cursor(rows_[stretch], column);
}

TextField take_text_field(std::string_view line) {
  auto is_skipped = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  size_t i = 0;
  while (i < line.size() && is_skipped(line[i])) ++i;
  TextField field;
  if (i < line.size() && line[i] == '"') {
    const size_t close = line.find('"', i + 1);
    const size_t end = close == std::string_view::npos ? line.size() : close;
    field.text = std::string(line.substr(i + 1, end - i - 1));
    i = close == std::string_view::npos ? line.size() : close + 1;
  } else {
    const size_t comma = line.find(',', i);
    const size_t end = comma == std::string_view::npos ? line.size() : comma;
    std::string_view text = line.substr(i, end - i);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    field.text = std::string(text);
    i = end;
  }
  while (i < line.size() && is_skipped(line[i])) ++i;
  field.valid = i == line.size();
  return field;
}

}  // namespace console
