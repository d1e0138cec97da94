// PORTVUE entry: the start-up, then the poll loop under the error handler.
#include <cstdio>

#include "console/command_tail.h"
#include "console/errors.h"
#include "console/screen.h"
#include "monitor/monitor.h"

namespace {

// Answered before the terminal or a port is touched: no screen, nothing opened.
constexpr const char* kUsage =
    "Usage: portvue [anything]\n"
    "Serial hex monitor: every byte received is shown in hexadecimal with its\n"
    "character, every key typed is sent (F1: a sequence sent on Enter; Esc ends).\n"
    "The port is the first line of PORTVUE.CFG in the current directory, e.g.\n"
    "COM2:9600,N,8,1; on any failure it reopens from SECOURS1.CFG. Anything typed\n"
    "after the name first changes to C:\\ATELIER8\\ZK_BIN ($DRIVE_C/ATELIER8/ZK_BIN).\n"
    "\n"
    "  -h, --help     show this text and exit\n"
    "  -V, --version  show the version and exit\n"
    "\n"
    "Environment:\n"
    "  COM1, COM2     host device of each port, e.g. COM2=/dev/ttyUSB0\n"
    "                 (default /dev/ttyS0, /dev/ttyS1; set but empty: error 68)\n"
    "  DRIVE_C        host directory that stands for drive C: (default: home)\n"
    "  COMSPEC        interpreter for commands not built in (default /bin/sh)\n"
    "  PORTVUE_LOG    capture file of every byte received and sent\n"
    "  ESCDELAY       ms a lone Esc waits for the rest of a key (default 50)\n"
    "\n"
    "Exit status: 0, or the number of the error the run ended on (1-255),\n"
    "also written on standard error with what failed.\n"
    "\n"
    "Manual page: portvue(1), man portvue\n";

}  // namespace

int main(int argc, char** argv) {
  using console::RunError;
  switch (console::info_option(argc, argv)) {
    case console::InfoOption::kHelp:
      std::fputs(kUsage, stdout);
      return 0;
    case console::InfoOption::kVersion:
      std::fputs("portvue (kv360-portvue) " KV_VERSION "\n", stdout);
      return 0;
    case console::InfoOption::kNone:
      break;
  }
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
    RunError::report_fatal(e);
  }
}
