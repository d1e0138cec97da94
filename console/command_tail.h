// The command tail: what was typed after the program's name, as the programs
// see it. main sets it once from its arguments; the programs read it.
#pragma once

#include <string>

namespace console {

// The program's arguments joined by blanks, leading blanks removed, a-z upper
// case, trailing blanks kept, at most 126 characters, in code page 850.
std::string command_tail();
void set_command_line(int argc, char** argv);

// The words a program answers on standard output before it touches the
// terminal or a port: the whole command line is exactly one of "--help",
// "-h", "--version", "-V", as typed (case included). Any other command line,
// "--help x" or "-H" among them, keeps its meaning as a command tail.
enum class InfoOption { kNone, kHelp, kVersion };
InfoOption info_option(int argc, const char* const* argv);

}  // namespace console
