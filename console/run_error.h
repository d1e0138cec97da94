// RunError: the numbered failure every operation of the layer throws, and
// the mapping of a host errno to its number. The host backends throw it
// too; the handler's state and the program's end are in errors.h, which
// defines all of it (errors.cpp).
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace console {

class RunError : public std::exception {
 public:
  // What failed, for the line the program leaves on standard error when it
  // ends on this error: the device or file (as "COM2=/dev/ttyUSB9", or a
  // file's host path) and the system's reason. Both optional; neither changes
  // the number or anything the screen shows.
  struct Context {
    std::string subject = {};
    std::string reason = {};
  };

  explicit RunError(int number) : number_(number) {}
  RunError(int number, Context context) : number_(number), context_(std::move(context)) {}
  int code() const { return number_; }
  const char* what() const noexcept override;

  // The system's text of an errno, for Context::reason.
  static std::string reason_of(int host_errno);
  // Names what failed where the thrower could not (a caller catching and
  // rethrowing): a subject already given stays, so a caller further up never
  // hides a closer name.
  void about(std::string subject) {
    if (context_.subject.empty()) context_.subject = std::move(subject);
  }
  const std::string& subject() const { return context_.subject; }
  const std::string& reason() const { return context_.reason; }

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

  // The report of an untrapped failure, then the end of the run (it throws
  // the ProgramEnd of errors.h, for main to finish).
  [[noreturn]] static void report_fatal(int number);
  [[noreturn]] static void report_fatal(const RunError& e);  // with what failed

  // Module name shown in the report: 8 characters ("KV360   ", "PORTVUE ").
  // Its first word in lower case names the program on standard error.
  static void set_module_name(std::string_view name8);

 private:
  int number_;
  Context context_;
};

// Common host mapping for a failure of a device operation (errno to number).
int device_error_number(int host_errno);

}  // namespace console
