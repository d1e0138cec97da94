// The poll loop and the receive grid.
#include <optional>
#include <string>

#include "console/ascii.h"
#include "console/capture.h"
#include "console/clock.h"
#include "console/errors.h"
#include "console/events.h"
#include "console/frame_pacer.h"
#include "console/screen.h"
#include "console/serial_channel.h"
#include "monitor/monitor.h"

namespace portvue {

using console::Screen;
using console::SerialChannel;

std::string hex_digits(uint8_t code) {
  return {console::ascii::hex_digit(code >> 4), console::ascii::hex_digit(code)};
}

void Monitor::run() {
  console::RunError::arm_handler();
  for (;;) {
    // Received bytes come first, but the keyboard is looked at once per frame
    // even while they keep coming: the operator must be able to leave, or to
    // type, whatever the line does.
    const bool waiting = SerialChannel::bytes_waiting(kPort) != 0;
    if (waiting && !keyboard_turn()) {
      show_byte();
      continue;
    }
    key = Screen::poll_key();
    if (key == console::Key::esc) finish();
    if (key.empty()) {
      // Nothing to do in this pass: sleep until a key or a byte comes. The
      // grid only shows bytes, so they may gather until the next frame. In
      // lines, the end of a burst is a deadline of its own.
      if (!waiting) {
        std::optional<double> line_due;
        if (line_mode) {
          show_line_if_due(console::monotonic_seconds());
          line_due = lines.due_at();
        }
        console::wait_for_event({.keys = true, .bytes = true, .bytes_batch = true}, line_due);
      }
      continue;
    }
    if (key == console::Key::f1)
      enter_sequence();
    else
      send_key();
  }
}

bool Monitor::keyboard_turn() {
  // The clock is read every so many bytes only: a stream is shown at
  // several megabytes a second.
  if (++bytes_since_keys_ % kBytesPerClockLook != 0) return false;
  const double now = console::monotonic_seconds();
  if (now < last_key_look_ + console::FramePacer::kInterval) return false;
  last_key_look_ = now;
  return true;
}

void Monitor::show_byte() {
  received = SerialChannel::read(1, kPort);
  const auto code = static_cast<uint8_t>(received[0]);
  if (line_mode) {
    if (std::optional<std::string> line = lines.add(code, console::monotonic_seconds()))
      Screen::write_line(*line);
    return;
  }
  Screen::move_cursor(grid_row, grid_column);
  Screen::write_text(hex_digits(code));
  Screen::write_text(" ");
  Screen::move_cursor(grid_row, character_column(grid_column));
  // The byte goes to the screen as it came: 28 to 31 move the cursor there.
  if (code < 15 || code == 255)
    Screen::write_text(".");
  else
    Screen::write_text(received);
  advance_cell();
}

void Monitor::advance_cell() {
  grid_column += 3;
  if (grid_column <= kGridLastColumn) return;
  grid_column = kGridStartColumn;
  ++grid_row;
  if (grid_row > kGridBottom) {
    grid_row = kGridBottom;
    Screen::move_cursor(kGridBottom, 1);
    Screen::write_line("");
  }
}

void Monitor::show_open_line() {
  if (std::optional<std::string> line = lines.take()) Screen::write_line(*line);
}

void Monitor::show_line_if_due(double now) {
  if (std::optional<std::string> line = lines.take_due(now)) Screen::write_line(*line);
}

void Monitor::finish() {
  console::capture::end("Esc");
  show_open_line();
  Screen::set_view(24, 25);
  Screen::set_color(7, 0);
  console::close_all_channels();
  Screen::clear();
  console::end_program();
}

}  // namespace portvue
