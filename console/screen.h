// Screen: the one console of a program. The operations change the global
// ScreenModel and the terminal backend shows the result; the keyboard is read
// by a poll that never waits and by the prompted line input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "console/screen_model.h"

namespace console {

struct Screen {
  static void clear();
  static void clear_view();
  static void set_view(int top, int bottom);
  static void reset_view();
  static void set_color(std::optional<int> foreground, std::optional<int> background);
  static void move_cursor(std::optional<int> row, std::optional<int> column);
  static void write_text(std::string_view text);
  static void write_line(std::string_view text);
  static void write_number(int16_t value, bool end_line);
  static void write_number(int32_t value, bool end_line);
  static void write_number(float value, bool end_line);
  static void tab_to(int column);
  // The next waiting key: empty, one byte, or 0 followed by a PC scan code.
  static std::string poll_key();
  // Writes the prompt, runs the line editor, returns one text field.
  // Ctrl-C there is the break: "*Rupture*" and the program's end.
  static std::string prompt_text(std::string_view prompt);

  // Host side, for the rest of the layer.
  static ScreenModel& model();
  // Starts the terminal backend (raw keyboard, signal hooks). Called once by
  // each program's main before anything is drawn.
  static void start();
  // Sends every pending change to the terminal now.
  static void flush();
  // For the event wait. frame_unsent: a change has not reached the terminal
  // yet. next_frame_time: when the next frame may go out (monotonic seconds,
  // the last frame + 16 ms). gather: the next frame waits (one frame interval
  // at most) until the next flush, so that what the caller is about to take
  // in is drawn with it.
  static bool frame_unsent();
  static double next_frame_time();
  static void gather();
  // Shows the terminal cursor at the model's cursor (underline or block
  // shape) or hides it.
  enum class CursorShape { hidden, underline, block };
  static void set_cursor(CursorShape shape);
  // Gives the terminal back: cursor visible as at start, modes restored,
  // output flushed. Idempotent.
  static void stop();
  // Drops every key typed so far (layer buffer and terminal input).
  static void discard_keys();
  // True when standard input or standard output is not a terminal.
  static bool redirected();
};

}  // namespace console
