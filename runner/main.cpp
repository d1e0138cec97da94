// KV360 entry: the command line, the module name of the fatal report, the
// terminal, then the run. A RunError that reaches here had no handler (before
// the port message) or came from inside the handler. Every end of the run,
// the fatal report's included, comes here as a ProgramEnd.
#include "console/command_tail.h"
#include "console/errors.h"
#include "console/screen.h"
#include "runner/runner.h"

namespace {

// Answered before the terminal or a port is touched: no screen, nothing opened.
constexpr console::ProgramInfo kInfo = {
    .name = "kv360",
    .summary =
        "Drives KV360 stepper-motor interface cards from an ASCII command file, on\n"
        "COM2 at 9600 baud, no parity, 8 data bits, 2 stop bits; anything typed after\n"
        "the name selects COM1. Screens in French, 80x25.\n",
    .capture = "  KV360_LOG      capture file of every byte on the card's line\n",
};

}  // namespace

int main(int argc, char** argv) {
  if (console::answer_info_option(argc, argv, kInfo)) return 0;
  console::set_command_line(argc, argv);
  console::RunError::set_module_name("KV360   ");
  try {
    try {
      console::Screen::start();
      runner::Runner r;
      runner::run(r);
    } catch (const console::RunError& e) {
      console::RunError::report_fatal(e);
    }
  } catch (const console::ProgramEnd& end) {
    console::finish_program(end);
  }
}
