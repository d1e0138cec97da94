// KV360, the motor-card command runner.
//
// Principles of operation
// - One program-wide record, Runner, lives from start to end; every routine of
//   the program is a plain function over it. The card is on serial channel 1,
//   the command file on file number 2.
// - Start-up: help page (runner.cpp), port and file choice (dialogue.cpp),
//   start-up exchange with the card (card_link.cpp), then the command file
//   entry by entry (interpreter.cpp), each order put on the wire by orders.cpp.
// - The card takes one character at a time and echoes each one; certain orders
//   end with its "!" acknowledgement. Trouble with the card is shown in light
//   red and the run goes on; the operator stops a run with Esc between entries
//   or any key while an acknowledgement is awaited, and the card is then reset.
//   When standard input ends (a file, a pipe, a terminal that hung up) every
//   look at the keyboard sees Esc (console::Screen::poll_key): the run ends
//   as Esc ends it there, the card reset included, and no key wait lasts.
// - Every failure of the console layer after the port message is a RunError
//   caught once, at the top of run(): report_dialogue_error shows its number
//   and ends the program. A failure before that, or inside the handler, goes
//   on to main, which gives the fatal report.
// - Every wait is measured on a monotonic clock (nothing stretches or hangs
//   at midnight) and sleeps in console::wait_for_event while a pass finds
//   nothing, so a waiting run costs no CPU. The dialogue with the card reads
//   its clock, sleeps and sees the card and the keys through a CardLine
//   (card_line.h), so its windows are tested on a clock a test moves.
// - Every end of the run goes to main as a console::ProgramEnd. Those of a
//   run that has spoken to the card (Esc, a key during a wait, the file's
//   end) go through stop_run: the capture's end, the reset, its key, the end.
// - Screen texts are code page 850 bytes, exactly as the operator sees them.
#pragma once

#include <string>
#include <string_view>

namespace runner {

class CardLine;  // card_line.h

inline constexpr int kChannel = 1;      // the card's serial channel
inline constexpr int kCommandFile = 2;  // the open command file

// Separator and values of the last motion order; a motion order without a
// separator sends these again.
struct MotionParameters {
  std::string separator;  // "G", "D", or empty before the first motion order
  float first_value = 0;
  float second_value = 0;
};

struct Runner {
  int port_number = 2;
  std::string device_string;
  std::string command_file_name;
  MotionParameters motion;
};

// runner.cpp: the frame, the key wait, the whole run.
void draw_frame();
// Key prompt on row 25 and a wait for one key on `line`'s keyboard; Esc
// clears rows 2-25 and ends the program, any other key blanks the prompt row
// and returns.
void wait_key(CardLine& line);
void wait_key();  // on the program's own keyboard
void show_help_page();
// The program after main's set-up: help page, dialogue, card, command file.
// Never returns.
[[noreturn]] void run(Runner& r);

// dialogue.cpp: port choice and message (before the handler is armed), then
// port opening, listing, file prompt and status row (after it).
void choose_port(Runner& r);
void open_port_and_choose_file(Runner& r);
[[noreturn]] void report_dialogue_error(int number);

// card_link.cpp: the character-level dialogue with the card, over `line`
// (card_line.h: the program's own, or a test's). `address` is the card
// address the echo fault line names.
void send_echoed(CardLine& line, std::string_view c, std::string_view address);
void wait_ack(CardLine& line, std::string_view expected);
void sync_card(CardLine& line);
void reset_card(CardLine& line);
// The end of a run once the card has been spoken to: the capture's last line
// gives `why`, the card is reset (its key prompt included), the program ends.
[[noreturn]] void stop_run(CardLine& line, std::string_view why);

// orders.cpp
void send_plain_order(CardLine& line, std::string_view entry);
void send_motion_order(Runner& r, CardLine& line, std::string_view entry);

// The two bytes of a motion value: high = the value rounded (ties to even) and
// divided by 256 toward zero; low = value - 256 * high in single precision,
// rounded when it is sent. Either one outside 0-255 is RunError 5 when its
// turn comes (to_byte).
struct BytePair {
  double high = 0;  // a whole number, or infinite when the rounding overflows
  float low = 0;
};
BytePair byte_pair(float value);
// The character of a byte value after rounding (ties to even); RunError 5
// outside 0-255.
std::string to_byte(double value);

// interpreter.cpp
[[noreturn]] void run_command_file(Runner& r, CardLine& line);
// The pause of a "T" entry in seconds: the number after the "T" over 10, in
// single precision. Numbers never fail (they saturate at the largest
// double), so a pause beyond what a single holds is the longest one, the
// largest single (about 3.4E+38 s); below 0 it does not wait.
float pause_length(std::string_view entry);

}  // namespace runner
