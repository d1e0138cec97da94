// Random operation sequences and bytes on the screen model. Invariants after
// every operation: cursor and view window in range, and no row outside the
// window changed except row 25.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "console/errors.h"
#include "console/screen_model.h"

using console::ScreenModel;

namespace {

bool rows_equal(const ScreenModel& a, const ScreenModel& b, int row) {
  for (int c = 1; c <= ScreenModel::kCols; ++c)
    if (!(a.cell(row, c) == b.cell(row, c))) return false;
  return true;
}

void check(const ScreenModel& before, const ScreenModel& after, bool window_op) {
  if (after.view_top() < 1 || after.view_top() > after.view_bottom() || after.view_bottom() > 25)
    std::abort();
  if (after.cursor_row() < 1 || after.cursor_row() > 25) std::abort();
  if (after.cursor_column() < 1 || after.cursor_column() > 81) std::abort();
  // Row 25 is exempt: the cursor may stand there whatever the window is.
  if (after.cursor_row() != 25 &&
      (after.cursor_row() < after.view_top() || after.cursor_row() > after.view_bottom()))
    std::abort();
  // Setting or resetting the window is held to the range tests above only, not to the row
  // comparison.
  if (window_op) return;
  for (int r = 1; r <= 24; ++r) {
    // The window as it stood before the operation counts: with 5 to 10, rows 1 to 4 and 11 to 24
    // must be unchanged.
    if (r >= before.view_top() && r <= before.view_bottom()) continue;
    if (!rows_equal(before, after, r)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ScreenModel screen;
  size_t i = 0;
  // Gives 0 once the data runs out, so an operation cut short still gets its operands, and the
  // loop ends after it.
  auto next = [&]() -> int { return i < size ? data[i++] : 0; };
  while (i < size) {
    ScreenModel before = screen;
    const int op = next() % 12;
    bool window_op = false;
    try {
      switch (op) {
        case 0:
          screen.clear();
          break;
        case 1:
          screen.clear_view();
          break;
        case 2:
          window_op = true;
          // Operands run from 0 to 27, so rows on both sides of the 1 to 25 range are tried.
          screen.set_view(next() % 28, next() % 28);
          break;
        case 3:
          window_op = true;
          screen.reset_view();
          break;
        case 4:
          screen.set_color(next() % 34, next() % 18);
          break;
        case 5:
          screen.move_cursor(next() % 27, next() % 83);
          break;
        case 6: {
          std::string text;
          // At most 119 bytes; the test on i ends the text with the data instead of padding it
          // with zeros.
          for (int n = next() % 120; n > 0 && i < size; --n)
            text.push_back(static_cast<char>(next()));
          if (next() & 1)
            screen.write_line(text);
          else
            screen.write_text(text);
          break;
        }
        case 7:
          screen.put_char(static_cast<uint8_t>(next()));
          break;
        case 8:
          // The added 1 keeps the divisor between 1 and 256; the values run from -50 to 254950.
          screen.write_number(static_cast<float>(next() * 1000.0 / (next() + 1) - 50), next() & 1);
          break;
        case 9:
          screen.tab_to(next() - 10);
          break;
        case 10:
          screen.write_number(static_cast<int32_t>(next() * 70000 - 9000000), false);
          break;
        case 11:
          screen.line_end();
          break;
      }
    } catch (const console::RunError& e) {
      // Error 5 is the one refusal accepted; a RunError with another code aborts.
      if (e.code() != 5) std::abort();
      // A refused operation changes nothing.
      for (int r = 1; r <= 25; ++r)
        if (!rows_equal(before, screen, r)) std::abort();
    }
    // Reached after a refusal too, so the cursor and window must be in range then as well.
    check(before, screen, window_op);
  }
  return 0;
}
