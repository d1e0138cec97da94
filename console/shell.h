// The command interpreter bridge, the speaker and the command tail.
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
// - play_tone(): see speaker.h. The command tail is set once by main.
#pragma once

#include <string>
#include <string_view>

namespace console {

// Runs one command line and returns when it has finished. RunError 5 when it
// is too long or the interpreter cannot be started, 7 without memory.
void run_shell(std::string_view command);

// Queues a tone: frequency in Hz (0 a silent pause), duration in units of
// 33/582.6 s (0 stops the speaker). RunError 5 for a duration outside
// 0-65535 after rounding or a frequency below 37 other than 0.
void play_tone(int frequency, float duration_ticks);

// The program's arguments joined by blanks, leading blanks removed, a-z upper
// case, trailing blanks kept, at most 126 characters. Set by main.
std::string command_tail();
void set_command_line(int argc, char** argv);

}  // namespace console
