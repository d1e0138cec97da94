// Rows of a screen model as plain strings, for comparing with literal rows.
#pragma once

#include <string>
#include <string_view>

#include "console/screen_model.h"

namespace console::test {

// The 80 characters of one row.
inline std::string row_text(const ScreenModel& m, int row) {
  std::string s;
  for (int c = 1; c <= ScreenModel::kCols; ++c) s.push_back(static_cast<char>(m.cell(row, c).ch));
  return s;
}

// A row: the text padded with blanks to 80 characters.
inline std::string padded(std::string_view text) {
  std::string s(text);
  s.resize(ScreenModel::kCols, ' ');
  return s;
}

}  // namespace console::test
