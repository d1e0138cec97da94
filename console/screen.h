// Screen: the one console of a program. The operations change the global
// ScreenModel and the terminal backend shows the result; the keyboard is read
// by a poll that never waits and by the prompted line input.
//
// The keyboard: every poll and every event wait reads what the terminal has
// sent, so each byte is timed near its arrival (the lone-Esc rule needs
// that), and decodes it (KeyDecoder) into a queue of keys, which wait there
// in typing order; the layer drops none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "console/cursor_shape.h"
#include "console/frame_pacer.h"
#include "console/key.h"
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
  // The next waiting key, or no key (empty). Once standard input has ended
  // (input_ended) it is Esc at every call, so that each wait and each look
  // at the keyboard ends the program as Esc would end it there, and none
  // waits for ever.
  static Key poll_key();
  // Standard input is at its end and every key typed before has been
  // taken: an Esc that poll_key just gave is the end of input (or the last
  // key typed), for a caller that takes Esc as text.
  static bool input_ended();
  // Writes the prompt, runs the line editor, returns one text field.
  // Ctrl-C there is the break: "*Rupture*" and the program's end. At the
  // end of input the answer is the empty text: a line never confirmed with
  // Enter is not taken.
  static std::string prompt_text(std::string_view prompt);

  // Host side, for the rest of the layer.
  static ScreenModel& model();
  // Starts the terminal backend (raw keyboard, signal hooks). Called once by
  // each program's main before anything is drawn.
  static void start();
  // Sends every pending change to the terminal now, without waiting for it:
  // before a call that blocks. What the terminal cannot take yet goes when
  // it can (see send_frame_if_due).
  static void flush();
  // For the event wait: goes on with a frame the terminal has not taken all
  // of, then sends the pending change if the pacer says so at `moment`.
  static void send_frame_if_due(FramePacer::Moment moment, double now);
  // When a sleeping wait must wake to send the pending frame (nullopt: no
  // frame pending, or the terminal must take the last one first).
  static std::optional<double> frame_wake_at();
  // The terminal's descriptor while it has not taken all of the last frame
  // (to watch for room), else -1.
  static int output_fd_to_watch();
  // Rings the terminal's bell now (the tone of a terminal without a speaker).
  static void bell();
  // The terminal was resized or continued after a stop: all of it is drawn
  // again.
  static void repaint();
  // When the frame after the last one may go (monotonic seconds).
  static double next_frame_time();
  // A wait returns so that received bytes are drawn: the frame waits for the
  // program to come back to its wait (two frame intervals at most).
  static void gather();
  // Shows the terminal cursor at the model's cursor (underline or block
  // shape) or hides it.
  using CursorShape = console::CursorShape;
  static void set_cursor(CursorShape shape);
  // Gives the terminal back: cursor visible as at start, modes restored,
  // output flushed. Idempotent.
  static void stop();
  // Drops every key typed so far (layer buffer and terminal input).
  static void discard_keys();
  // For the event wait: reads and decodes what the terminal has sent, without
  // waiting; whether a key waits in the queue; when a partial sequence (a
  // lone Esc, say) must be decoded as it stands.
  static void pump_input();
  static bool key_waiting();
  static std::optional<double> input_pending_deadline();
  // True when standard input or standard output is not a terminal.
  static bool redirected();
  // True when the output is a terminal that cannot address its cursor
  // (TERM=dumb, an editor's shell buffer): it gets the transcript of a
  // redirected output, but a person reads it as it comes, so a program may
  // show there in lines what it draws elsewhere in place.
  static bool line_terminal();

 private:
  // Part of start(), once the terminal is: the decoder takes the terminal's
  // own key sequences and the Esc timeout asked for.
  static void start_keyboard();
};

}  // namespace console
