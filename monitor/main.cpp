// PORTVUE entry: the start-up, then the poll loop under the error handler.
// Every end of the run, the fatal report's included, comes here as a
// ProgramEnd.
#include "console/command_tail.h"
#include "console/errors.h"
#include "console/run_error.h"
#include "console/screen.h"
#include "monitor/monitor.h"

namespace {

// Answered before the terminal or a port is touched: no screen, nothing opened.
constexpr console::ProgramInfo kInfo = {
    .name = "portvue",
    .summary =
        "Serial hex monitor: every byte received is shown in hexadecimal with its\n"
        "character, every key typed is sent (F1: a sequence sent on Enter; Esc ends).\n"
        "The port is the first line of PORTVUE.CFG in the current directory, e.g.\n"
        "COM2:9600,N,8,1; on any failure it reopens from SECOURS1.CFG. Anything typed\n"
        "after the name first changes to C:\\ATELIER8\\ZK_BIN ($DRIVE_C/ATELIER8/ZK_BIN).\n",
    .capture = "  PORTVUE_LOG    capture file of every byte received and sent\n",
};

}  // namespace

int main(int argc, char** argv) {
  using console::RunError;
  if (console::answer_info_option(argc, argv, kInfo)) return 0;
  console::set_command_line(argc, argv);
  RunError::set_module_name("PORTVUE ");
  console::Screen::start();
  portvue::Monitor monitor;
  bool first_pass = true;
  try {
    try {
      // The catch block is the handler's place; each pass after it resumes
      // at the entry of the poll loop, which arms the handler again.
      for (;;) try {
          if (first_pass) {
            first_pass = false;
            monitor.start();
          }
          monitor.run();
        } catch (const RunError& e) {
          // Before the start-up arms the handler a failure is not trapped.
          if (!RunError::handler_armed()) throw;
          RunError::enter_handler(e);
          monitor.recover();  // a failure in here goes on to the report
          RunError::resume_at();
        }
    } catch (const RunError& e) {
      RunError::report_fatal(e);
    }
  } catch (const console::ProgramEnd& end) {
    console::finish_program(end);
  }
}
