#include "console/command_tail.h"

#include <string>
#include <string_view>

#include "console/cp850.h"

namespace console {
namespace {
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
  std::string text = utf8_to_cp850(joined);
  const std::size_t first = text.find_first_not_of(' ');
  text.erase(0, first == std::string::npos ? text.size() : first);
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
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

}  // namespace console
