/*
 * Builds one code page 850 string from the arguments and keeps it for the process, and separately
 * answers help and version requests. set_command_line replaces the stored string and command_tail
 * returns a copy, empty until the first set. The option functions read argv directly and leave the
 * stored string alone, so neither path depends on the other.
 */
#include "console/command_tail.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "console/ascii.h"
#include "console/cp850.h"

namespace console {
namespace {
// Constructed at first use, so static initialisation order does not matter; access takes no lock.
std::string& tail() {
  static std::string t;
  return t;
}
}  // namespace

void set_command_line(int argc, char** argv) {
  std::string joined;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) joined += ' ';
    joined += argv[i];
  }
  // Converting before the cut makes the limit count characters: a two-byte UTF-8 é takes one place
  // and is never split. Characters the code page lacks are dropped.
  std::string text = utf8_to_cp850(joined);
  const std::size_t first = text.find_first_not_of(' ');
  // With blanks only, find_first_not_of gives npos and the whole text goes.
  text.erase(0, first == std::string::npos ? text.size() : first);
  for (char& c : text) c = ascii::to_upper(c);
  if (text.size() > 126) text.resize(126);
  tail() = std::move(text);
}

std::string command_tail() { return tail(); }

InfoOption info_option(int argc, const char* const* argv) {
  if (argc != 2 || argv[1] == nullptr) return InfoOption::kNone;
  const std::string_view word = argv[1];
  if (word == "--help" || word == "-h") return InfoOption::kHelp;
  if (word == "--version" || word == "-V") return InfoOption::kVersion;
  return InfoOption::kNone;
}

std::string usage_text(const ProgramInfo& info) {
  std::string text = "Usage: " + std::string(info.name) + " [anything]\n";
  text += info.summary;
  text +=
      "\n"
      "  -h, --help     show this text and exit\n"
      "  -V, --version  show the version and exit\n"
      "\n"
      "Environment:\n"
      "  COM1, COM2     host device of each port, e.g. COM2=/dev/ttyUSB0\n"
      "                 (default /dev/ttyS0, /dev/ttyS1; set but empty: error 68)\n"
      "  DRIVE_C        host directory that stands for drive C: (default: home)\n"
      "  COMSPEC        interpreter for commands not built in (default /bin/sh)\n";
  text += info.capture;
  text +=
      "  ESCDELAY       ms a lone Esc waits for the rest of a key (default 50)\n"
      "\n"
      "Exit status: 0, or the number of the error the run ended on (1-255),\n"
      "also written on standard error with what failed.\n"
      "\n"
      "Manual page: ";
  text += std::string(info.name) + "(1), man " + std::string(info.name) + "\n";
  return text;
}

bool answer_info_option(int argc, const char* const* argv, const ProgramInfo& info) {
  switch (info_option(argc, argv)) {
    case InfoOption::kHelp:
      std::fputs(usage_text(info).c_str(), stdout);
      return true;
    case InfoOption::kVersion:
      // KV_VERSION must be a string literal, since it is joined to its neighbours at compile time.
      std::fputs((std::string(info.name) + " (kv360-portvue) " KV_VERSION "\n").c_str(), stdout);
      return true;
    case InfoOption::kNone:
      break;
  }
  return false;
}

}  // namespace console
