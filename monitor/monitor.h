// PORTVUE: the serial hex monitor.
//
// Principles of operation
// - One program-wide record, Monitor, holds all the monitor's state; the
//   routines below are plain steps over it. There is one instance, made by
//   main, that lives until the program ends.
// - main runs Monitor::start once, then Monitor::run, inside a loop whose
//   catch block is the error handler: every RunError after the handler is
//   armed lands there, Monitor::recover reopens the port from SECOURS1.CFG,
//   and the loop goes round into Monitor::run again. A RunError inside
//   Monitor::recover is not caught again: main reports it and the program ends.
// - The poll loop never pauses in what it shows: a waiting received byte is
//   shown first, otherwise the keyboard is polled once. While bytes keep
//   coming faster than they are shown, the keyboard still gets its turn once
//   per frame interval, so Esc and typed keys are never locked out. Only a pass that found
//   neither sleeps in console::wait_for_event, which wakes on the next key or
//   byte, so an idle monitor costs no CPU.
// - The grid fills the view window of rows 4 to 23: a cell is two hex digits
//   and a blank at grid_column, its sign stands in character column
//   grid_column / 3 + 57 of the same row, and a row finished on row 23 scrolls
//   the window.
// - File numbers: 2 is the configuration file while it is read, 4 the port.
// - On a terminal that cannot address its cursor (line_mode) no grid can be
//   drawn: received bytes, typed keys and sequences are shown as lines of
//   hex and signs instead (byte_lines.h), the rest of the screen as the
//   transcript of a redirected output. An output that is not a terminal at
//   all keeps the grid's transcript as it is.
//
// Decisions of this program
// - When PORTVUE.CFG cannot be read (missing, empty, refused), the recovery
//   first finishes the frame the start-up did not reach (grid position 4/3,
//   row 25, the blank grid window), so the monitor runs on the fallback port
//   with the same screen as after a refused device string.
// - A configuration file's first line ends at CR or at LF: files written on
//   this host end their lines with LF alone.
// - When standard input ends (a file, a pipe, a terminal that hung up) the
//   monitor ends as Esc ends it in the grid, from the grid and from a
//   sequence alike: a sequence that no Enter can end any more is not sent.
// - A configuration line must name COM1: or COM2:. Any other line would open
//   a file under number 4 and have typed keys written into it; it is refused
//   as a device string (RunError 64) and leads to the recovery (or, from
//   SECOURS1.CFG, to the report).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "console/key.h"
#include "monitor/byte_lines.h"

namespace portvue {

inline constexpr int kConfigFile = 2;  // file number of a configuration file
inline constexpr int kPort = 4;        // file number of the serial channel
inline constexpr int kGridTop = 4, kGridBottom = 23;
inline constexpr int kGridStartColumn = 3, kGridLastColumn = 56;

struct Monitor {
  std::string config_line;  // device string of the port, upper-cased
  int grid_row = 0;         // next grid cell
  int grid_column = 0;
  console::Key key;         // last key taken (empty: none)
  std::string received;     // last byte taken from the port
  std::string sequence;     // bytes typed since F1, closing Enter included
  bool frame_done = false;  // grid position, row 25 and the grid window set up
  bool line_mode = false;   // the bytes as lines, not a grid (see above)
  ByteLines lines;          // received bytes not yet shown, in line_mode

  // startup.cpp
  void start();    // the start-up up to the opening of the port
  void recover();  // the handler: fallback port, two tones, grid one row down
  // grid.cpp
  [[noreturn]] void run();  // the poll loop; arms the handler at its entry
  void show_byte();
  void advance_cell();
  [[noreturn]] void finish();  // Esc
  // sequence.cpp
  void send_key();
  void enter_sequence();  // F1
  void wait_key();        // blocks until a key, left in `key`
  // line_mode: the open line of received bytes, shown now, or only once its
  // burst has ended at `now`.
  void show_open_line();
  void show_line_if_due(double now);

 private:
  void type_sequence();  // the keys of a sequence up to Enter, echoed
  void enter_sequence_as_lines();
  void finish_frame();   // grid position, row 25 and the grid window
  bool keyboard_turn();  // while bytes wait: whether the keyboard is due
  static constexpr unsigned kBytesPerClockLook = 32;
  unsigned bytes_since_keys_ = 0;
  double last_key_look_ = 0;
  void read_config(std::string_view file_name);
  void open_port();
};

// Pure helpers.
std::string hex_digits(uint8_t code);  // "00" .. "FF"
constexpr int character_column(int grid_column) { return grid_column / 3 + 57; }
std::string upper_case_letters(std::string_view text);  // a-z only
bool names_port(std::string_view device_string);        // "COM1:" / "COM2:" ...

}  // namespace portvue
