// The command tail: what was typed after the program's name, as the programs
// see it. main sets it once from its arguments; the programs read it.
#pragma once

#include <string>

namespace console {

// The program's arguments joined by blanks, leading blanks removed, a-z upper
// case, trailing blanks kept, at most 126 characters, in code page 850.
std::string command_tail();
void set_command_line(int argc, char** argv);

}  // namespace console
