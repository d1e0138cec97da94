// KV360 entry: the command line, the module name of the fatal report, the
// terminal, then the run. A RunError that reaches here had no handler (before
// the port message) or came from inside the handler.
#include <cstdio>

#include "console/command_tail.h"
#include "console/errors.h"
#include "console/screen.h"
#include "runner/runner.h"

namespace {

// Answered before the terminal or a port is touched: no screen, nothing opened.
constexpr const char* kUsage =
    "Usage: kv360 [anything]\n"
    "Drives KV360 stepper-motor interface cards from an ASCII command file, on\n"
    "COM2 at 9600 baud, no parity, 8 data bits, 2 stop bits; anything typed after\n"
    "the name selects COM1. Screens in French, 80x25.\n"
    "\n"
    "  -h, --help     show this text and exit\n"
    "  -V, --version  show the version and exit\n"
    "\n"
    "Environment:\n"
    "  COM1, COM2     host device of each port, e.g. COM2=/dev/ttyUSB0\n"
    "                 (default /dev/ttyS0, /dev/ttyS1; set but empty: error 68)\n"
    "  DRIVE_C        host directory that stands for drive C: (default: home)\n"
    "  COMSPEC        interpreter for commands not built in (default /bin/sh)\n"
    "  KV360_LOG      capture file of every byte on the card's line\n"
    "  ESCDELAY       ms a lone Esc waits for the rest of a key (default 50)\n"
    "\n"
    "Exit status: 0, or the number of the error the run ended on (1-255),\n"
    "also written on standard error with what failed.\n"
    "\n"
    "Manual page: kv360(1), man kv360\n";

}  // namespace

int main(int argc, char** argv) {
  switch (console::info_option(argc, argv)) {
    case console::InfoOption::kHelp:
      std::fputs(kUsage, stdout);
      return 0;
    case console::InfoOption::kVersion:
      std::fputs("kv360 (kv360-portvue) " KV_VERSION "\n", stdout);
      return 0;
    case console::InfoOption::kNone:
      break;
  }
  console::set_command_line(argc, argv);
  console::RunError::set_module_name("KV360   ");
  try {
    console::Screen::start();
    runner::Runner r;
    runner::run(r);
  } catch (const console::RunError& e) {
    console::RunError::report_fatal(e);
  }
  console::end_program();
}
