// Running one command of the operating system's interpreter in a
// pseudo-terminal.
//
// Principles of operation
// - The program runs as `program -c command` (an empty command: `program`
//   alone, which then reads its commands from the keyboard) in a new
//   pseudo-terminal of 25 rows by 80 columns with TERM=dumb, so it never
//   writes to our terminal itself: every byte it prints is handed to
//   `output`, which shows it through the screen.
// - While it runs, bytes typed on our standard input (when it is a terminal)
//   go to it unchanged; its own terminal echoes them and turns Ctrl-C into
//   its interrupt.
// - The wait blocks in poll() on its output, the keyboard and its process
//   (pidfd); when it ends, what it printed last is read and the call returns.
//   Its exit status is not looked at.
// - A program that cannot be started raises RunError 7 when memory or
//   processes ran out, RunError 5 otherwise.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace console::host {

void run_in_pty(const std::string& program, std::string_view command,
                const std::function<void(std::string_view)>& output);

// Ends the process at once (_exit): every end of the programs goes through
// it, so no static destructor runs while a channel's thread may still use
// what it would destroy. Standard streams are flushed first.
[[noreturn]] void exit_process(int status);

}  // namespace console::host
