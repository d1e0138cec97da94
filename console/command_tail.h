// The command tail: what was typed after the program's name, as the programs
// see it. main sets it once from its arguments; the programs read it.
#pragma once

#include <string>
#include <string_view>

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

// What a program says of itself for those words. The usage is its name, its
// summary, then the lines both programs share: the options, the environment
// (with the program's own capture variable), the exit status, the manual page.
struct ProgramInfo {
  std::string_view name;     // "kv360"
  std::string_view summary;  // the lines after "Usage:", each with its line end
  std::string_view capture;  // the capture's line of the environment list
};
std::string usage_text(const ProgramInfo& info);

// Writes the usage or the version on standard output when the command line
// is one of those words; true when it did (the program then ends, status 0).
bool answer_info_option(int argc, const char* const* argv, const ProgramInfo& info);

}  // namespace console
