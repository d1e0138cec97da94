// KV360 entry: the command line, the module name of the fatal report, the
// terminal, then the run. A RunError that reaches here had no handler (before
// the port message) or came from inside the handler.
#include "console/command_tail.h"
#include "console/errors.h"
#include "console/screen.h"
#include "runner/runner.h"

int main(int argc, char** argv) {
  console::set_command_line(argc, argv);
  console::RunError::set_module_name("KV360   ");
  try {
    console::Screen::start();
    runner::Runner r;
    runner::run(r);
  } catch (const console::RunError& e) {
    console::RunError::report_fatal(e.code());
  }
  console::end_program();
}
