// The command interpreter bridge.
//
// Principles of operation
// - run_shell() takes at most 124 characters (else RunError 5). The two
//   commands the programs give are carried out here, as the interpreter of
//   their home system did (shell_builtins.h): "DIR pattern /W" lists the
//   current directory, "CD path" changes the program's own current directory
//   (a DOS path, "C:" being the directory named by DRIVE_C). Every other
//   command goes to COMSPEC (default /bin/sh) in a pseudo-terminal
//   (host/process.h); what it prints is filtered (shell_output.h) and shown
//   through the screen from the cursor on.
// - Around every command the serial channels are suspended and resumed and
//   the cursor is shown (underline); afterwards it is hidden again, and a
//   cursor left on row 25 below the view window gets one line end.
// - No text read from a file or typed by the operator is ever given to
//   run_shell: the programs pass only their fixed commands.
#pragma once

#include <string_view>

namespace console {

// Runs one command line and returns when it has finished. RunError 5 when it
// is too long or the interpreter cannot be started, 7 without memory.
void run_shell(std::string_view command);

// Writes a code page 850 text holding the control bytes of ShellOutputFilter
// ('\n', '\r', '\b'; '\t' and '\a' go through the character rule) through
// the screen from the cursor on, byte by byte.
void show_tty_text(std::string_view text);

}  // namespace console
