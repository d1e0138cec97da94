// xterm's escape strings.
#include "console/escape_table.h"

#include <string>

namespace console {

// Builds a fresh table from fixed strings and small functions that format their numbers in
// decimal, asking nothing of the terminal; the flags not set here keep their false defaults.
EscapeTable EscapeTable::xterm() {
  EscapeTable t;
  t.move = [](int row, int column) {
    return "\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H";
  };
  // Index 1 gives SGR 31, index 9 gives SGR 91.
  for (int i = 0; i < 16; ++i)
    t.foreground[i] =
        i < 8 ? "\x1b[3" + std::to_string(i) + "m" : "\x1b[9" + std::to_string(i - 8) + "m";
  for (int i = 0; i < 8; ++i) t.background[i] = "\x1b[4" + std::to_string(i) + "m";
  t.reset = "\x1b[m";
  t.blink = "\x1b[5m";
  t.bold = "\x1b[1m";
  t.reverse = "\x1b[7m";
  t.bell = "\x07";
  // Homes first, because erasing with 2J leaves the cursor where it was.
  t.clear = "\x1b[H\x1b[2J";
  t.clear_to_eol = "\x1b[K";
  t.hide_cursor = "\x1b[?25l";
  t.show_cursor = "\x1b[?25h";
  t.strong_cursor = "\x1b[?12;25h";
  t.underline_shape = "\x1b[4 q";
  t.block_shape = "\x1b[2 q";
  t.default_shape = "\x1b[0 q";
  t.move_column = [](int column) { return "\x1b[" + std::to_string(column) + "G"; };
  t.move_right = [](int count) { return "\x1b[" + std::to_string(count) + "C"; };
  t.move_left = [](int count) { return "\x1b[" + std::to_string(count) + "D"; };
  // Setting the region also homes the cursor, so a move must follow before anything is drawn.
  t.scroll_region = [](int top, int bottom) {
    return "\x1b[" + std::to_string(top) + ";" + std::to_string(bottom) + "r";
  };
  t.scroll_forward = "\n";
  t.scroll_up = [](int count) { return "\x1b[" + std::to_string(count) + "S"; };
  t.carriage_return = "\r";
  t.erase_uses_background = true;
  return t;
}

}  // namespace console
