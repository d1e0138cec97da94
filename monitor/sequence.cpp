// Typed keys and sequence entry: what the monitor sends.
#include <optional>
#include <string>

#include "console/number_text.h"
#include "console/screen.h"
#include "console/serial_channel.h"
#include "console/waits.h"
#include "monitor/monitor.h"

namespace portvue {

using console::Screen;
using console::SerialChannel;

void Monitor::send_key() {
  if (line_mode) {
    show_open_line();
    SerialChannel::write(kPort, key.bytes());
    Screen::write_line(ByteLines::format(ByteLines::Direction::kSent, key.bytes()));
    return;
  }
  Screen::set_color(11, 1);
  Screen::move_cursor(grid_row, grid_column);
  SerialChannel::write(kPort, key.bytes());
  // Shown as typed: a control key acts on the screen at its cell.
  Screen::write_text(key.bytes());
  Screen::move_cursor(grid_row, character_column(grid_column));
  Screen::write_text(".");
  Screen::set_color(7, 1);
  advance_cell();
}

void Monitor::enter_sequence() {
  sequence.clear();
  if (line_mode) {
    enter_sequence_as_lines();
    return;
  }
  ++grid_row;
  grid_column = 1;
  if (grid_row > kGridBottom) {
    Screen::write_line("");
    grid_row = kGridBottom;
  }
  Screen::set_color(11, 1);
  Screen::move_cursor(grid_row, 1);
  Screen::write_text("SEQUENCE -> ");
  type_sequence();
  Screen::move_cursor(grid_row, 57);
  for (char byte : sequence) {
    Screen::write_text(".");
    SerialChannel::write(kPort, std::string(1, byte));
  }
  Screen::set_color(7, 1);
  ++grid_row;
  grid_column = 1;
  // 22, not 23: the "." line below ends the line as well.
  if (grid_row > kGridBottom - 1) {
    Screen::write_line("");
    grid_row = kGridBottom;
  }
  Screen::move_cursor(grid_row, 1);
  Screen::write_line(".");
}

void Monitor::type_sequence() {
  for (;;) {
    wait_key();
    const std::string typed = key.bytes();
    sequence += typed;
    const auto code = static_cast<uint8_t>(typed[0]);
    if (code < 32 || code > 127)
      Screen::write_text("(" + console::number_text(int32_t{code}) + ")");
    else
      Screen::write_text(typed);
    if (code == 13) break;
  }
}

// The prompt and its echo as on the grid, on a line of their own; then what
// is sent, in lines of 16 bytes.
void Monitor::enter_sequence_as_lines() {
  show_open_line();
  Screen::write_text("SEQUENCE -> ");
  type_sequence();
  Screen::write_line("");
  for (std::size_t at = 0; at < sequence.size(); at += ByteLines::kPerLine) {
    const std::string_view part = std::string_view(sequence).substr(at, ByteLines::kPerLine);
    for (char byte : part) SerialChannel::write(kPort, std::string(1, byte));
    Screen::write_line(ByteLines::format(ByteLines::Direction::kSent, part));
  }
}

void Monitor::wait_key() {
  key = console::wait_for_key();
  // Esc is part of a sequence, but the end of input is not: the sequence can
  // never be ended by Enter, so it is not sent and the monitor ends as Esc
  // ends it in the grid.
  if (key == console::Key::esc && Screen::input_ended()) finish();
}

}  // namespace portvue
