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
// - end_program() and report_fatal() never return; both close every open file
//   and channel, give the terminal back and exit with status 0.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace console {

class RunError : public std::exception {
 public:
  explicit RunError(int number) : number_(number) {}
  int code() const { return number_; }
  const char* what() const noexcept override;

  // The French message of a number, in code page 850; "Erreur non
  // imprimable" for a number without a text of its own.
  static std::string_view message(int number);

  // Error state of the program.
  static void arm_handler();
  static bool handler_armed();
  static void enter_handler(const RunError& e);  // start of the handler
  static bool handling();
  static int number();      // the number being handled, 0 otherwise
  static void resume_at();  // leave the handler; the caller resumes

  // The report of an untrapped failure, then the shut-down (never returns).
  [[noreturn]] static void report_fatal(int number);
  // The same for an internal fatal condition that carries a text, no number.
  [[noreturn]] static void report_fatal_text(std::string_view text);

  // Module name shown in the report: 8 characters ("KV360   ", "PORTVUE ").
  static void set_module_name(std::string_view name8);

 private:
  int number_;
};

// Closes every open text file and serial channel.
void close_all_channels();

// Closes everything, gives the terminal back and exits with status 0. The
// screen is left as it is.
[[noreturn]] void end_program();

// Shut-down without leaving the process: everything closed, terminal restored.
// Safe to call more than once. Used by end_program and the fatal report.
void shut_down();

// The end of a report or a break: a line end, the press-a-key line, a short
// pause, keys typed before dropped, a wait for one key that is not shown, a
// line end.
void wait_return_key();

// Common host mapping for a failure of a device operation (errno to number).
int device_error_number(int host_errno);

// strerror's text for an errno, without its shared buffer: the channels' I/O
// threads may be describing errors at the same time.
std::string host_error_text(int host_errno);

}  // namespace console
