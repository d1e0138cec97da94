#include "console/command_tail.h"

#include <string>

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

}  // namespace console
