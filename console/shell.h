// The command interpreter bridge, the speaker and the command tail.
#pragma once

#include <string>
#include <string_view>

namespace console {

// Runs one command line and returns when it has finished. "Dir ..." and
// "CD ..." are carried out by the layer itself; anything else goes to the
// program named by COMSPEC (default /bin/sh) as `-c command`.
void run_shell(std::string_view command);

// Queues a tone: frequency in Hz, duration in clock ticks (1/18.2 s).
void play_tone(int frequency, float duration_ticks);

// The program's arguments joined by blanks, leading blanks removed, a-z upper
// case, trailing blanks kept, at most 126 characters. Set by main.
std::string command_tail();
void set_command_line(int argc, char** argv);

}  // namespace console
