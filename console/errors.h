// Numbered failures of the console and device layer, and the ways a program ends.
//
// Principles of operation
// - Every failing operation of the layer throws a RunError carrying its number
//   (1-255). Nothing is returned as a code.
// - A program arms its one handler with RunError::arm_handler() and catches
//   RunError at its top level; the catch block is "the handler's place". It
//   calls RunError::enter_handler(e) first, which sets the current number and
//   the handling flag. A RunError thrown while the handler runs is not caught
//   there again: it propagates to main(), which calls RunError::report_fatal().
// - RunError::resume_at() leaves the handler (number 0, flag cleared); the
//   caller then goes on at its resume place (a loop in its top-level code).
// - A run ends by one route: end_program() and report_fatal() throw a
//   ProgramEnd, which unwinds to main; main catches it and calls
//   finish_program(), which closes every open file and channel and gives the
//   terminal back. A run that ends on a numbered error (the untrapped report,
//   or end_program() while the handler runs) then writes one line on
//   standard error, the program, the number, its message and what failed
//   (failure_line), and exits with the number as its status; every other end
//   exits with 0. A signal's clean-up is apart from this (host/emergency.h):
//   it cannot unwind.
#pragma once

#include <string>
#include <string_view>

#include "console/run_error.h"

namespace console {

class Charset;

// Closes every open text file and serial channel.
void close_all_channels();

// The end of a run on its way to main. Not a std::exception and not a
// RunError: no handler on the way takes it for a failure.
class ProgramEnd {
 public:
  // `number`: the error the run ends on, 0 for none.
  explicit ProgramEnd(int number) : number_(number) {}
  int number() const { return number_; }

 private:
  int number_;
};

// Ends the run: throws the ProgramEnd that main gives to finish_program, with
// no error (inside the handler: the handled error). The screen is left as it
// is.
[[noreturn]] void end_program();

// main's catch of a ProgramEnd: closes everything, gives the terminal back,
// writes the failed run's line if it failed, and exits with its status.
[[noreturn]] void finish_program(const ProgramEnd& end);

// The line on standard error of a run that ended on `number`, line end
// included: "kv360: error 68: <message>: COM2=/dev/ttyUSB9: No such file or
// directory". The message goes in the charset's codeset; an empty subject or
// reason is left out, with its colon; controls in them show as "?".
std::string failure_line(std::string_view program, int number, std::string_view subject,
                         std::string_view reason, const Charset& charset);
// The exit status of a run that ended on `number`: the number, 1-255.
int error_exit_status(int number);

// Shut-down without leaving the process: everything closed, terminal restored.
// Safe to call more than once. Used by finish_program.
void shut_down();

// The end of a report or a break: a line end, the press-a-key line, a short
// pause, keys typed before dropped, a wait for one key that is not shown, a
// line end.
void wait_return_key();

// strerror's text for an errno, without its shared buffer: the channels' I/O
// threads may be describing errors at the same time.
std::string host_error_text(int host_errno);

}  // namespace console
