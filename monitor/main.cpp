// PORTVUE entry: the start-up, then the poll loop under the error handler.
#include "console/command_tail.h"
#include "console/errors.h"
#include "console/screen.h"
#include "monitor/monitor.h"

int main(int argc, char** argv) {
  using console::RunError;
  console::set_command_line(argc, argv);
  RunError::set_module_name("PORTVUE ");
  console::Screen::start();
  portvue::Monitor monitor;
  bool first_pass = true;
  try {
    // The catch block is the handler's place; each pass after it resumes at
    // the entry of the poll loop, which arms the handler again.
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
    RunError::report_fatal(e.code());
  }
}
