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
  explicit RunError(int number) : number_(number) {}
  int code() const { return number_; }
  const char* what() const noexcept override;

  // What failed, for the line the program leaves on standard error when it
  // ends on this error: the device or file (as "COM2=/dev/ttyUSB9", or a
  // file's host path) and the system's reason. Both optional; neither changes
  // the number or anything the screen shows. `about` keeps a subject already
  // given, so a caller further up can name the port without hiding a more
  // precise name from below.
  RunError& about(std::string subject) {
    if (subject_.empty()) subject_ = std::move(subject);
    return *this;
  }
  RunError& because(std::string reason) {
    reason_ = std::move(reason);
    return *this;
  }
  RunError& because_errno(int host_errno);  // the system's text of an errno
  const std::string& subject() const { return subject_; }
  const std::string& reason() const { return reason_; }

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
  [[noreturn]] static void report_fatal(const RunError& e);  // with what failed
  // The same for an internal fatal condition that carries a text, no number.
  [[noreturn]] static void report_fatal_text(std::string_view text);

  // Module name shown in the report: 8 characters ("KV360   ", "PORTVUE ").
  // Its first word in lower case names the program on standard error.
  static void set_module_name(std::string_view name8);

 private:
  int number_;
  std::string subject_;
  std::string reason_;
};

// Common host mapping for a failure of a device operation (errno to number).
int device_error_number(int host_errno);

}  // namespace console
