// The escape strings a terminal is driven with, as the renderer uses them.
// The host fills them in from terminfo (host/terminfo_table.h); xterm's own
// are here, for tests and for an unknown TERM. Holding the strings, not the
// terminfo calls, is what lets the renderer be tested on strings.
#pragma once

#include <array>
#include <functional>
#include <string>

namespace console {

// The escape strings the renderer needs; an empty string means the terminal
// lacks that capability and the effect is skipped.
struct EscapeTable {
  std::function<std::string(int row, int column)> move;  // 1-based
  std::array<std::string, 16> foreground;                // by ANSI palette index
  std::array<std::string, 8> background;
  std::string reset;  // sgr0: every attribute off, default colours
  std::string blink;
  std::string bold;
  std::string reverse;  // rev
  // An 8-colour terminal: the bright foregrounds are the base colour
  // (foreground[i] == foreground[i - 8]) with bold, which such a terminal
  // shows bright, where SGR 90-97 may be ignored.
  bool bright_as_bold = false;
  // No colours (vt100, vt220, xterm-mono): the colour strings are empty and
  // attributes stand in: bold for a bright foreground (bright_as_bold is
  // set), reverse where the background is lighter than the foreground.
  bool monochrome = false;
  std::string bell;
  std::string clear;  // whole terminal, cursor home
  std::string clear_to_eol;
  std::string hide_cursor;
  std::string show_cursor;      // normal (underline on a PC-like terminal)
  std::string strong_cursor;    // cvvis, the block stand-in without DECSCUSR
  std::string underline_shape;  // DECSCUSR, when the terminal has it
  std::string block_shape;
  std::string default_shape;
  // Moves on the cursor's own row (hpa, cuf), cheaper than a full address.
  std::function<std::string(int column)> move_column;  // 1-based
  std::function<std::string(int count)> move_right;
  std::function<std::string(int count)> move_left;  // cub, where a terminal lacks hpa
  // Scrolling part of the terminal: csr sets the rows that scroll (1-based,
  // inclusive), then ind at the region's bottom row or indn anywhere moves
  // them up. Without csr every scroll of the model is drawn as new cells.
  std::function<std::string(int top, int bottom)> scroll_region;
  std::string scroll_forward;                       // ind
  std::function<std::string(int count)> scroll_up;  // indn
  std::string carriage_return;                      // cr: column 1 of the cursor's row
  // The tty sends a line feed as CR LF (OPOST and ONLCR, as a tty starts):
  // an ind of "\n" then ends in column 1 by itself.
  bool line_feed_returns = false;
  bool erase_uses_background = false;  // bce: new rows take the current background

  // xterm's own strings: for tests and for a terminal terminfo does not know.
  static EscapeTable xterm();
};

}  // namespace console
