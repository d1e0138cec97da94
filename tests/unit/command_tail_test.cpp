/*
 * Checks how program arguments become one upper-case command tail, and when a lone argument counts
 * as an information option. The first test hands argv to set_command_line and then reads the
 * result through command_tail, so each case must set the line before it reads it; the second
 * passes argv straight to info_option. Both put a program name in slot 0, which must not show in
 * the result.
 */
#include "console/command_tail.h"

#include <gtest/gtest.h>

#include <vector>

namespace console {
namespace {

TEST(CommandTail, JoinedTrimmedUpperCased) {
  struct Case {
    std::vector<std::string> args;
    std::string expect;
  } cases[] = {
      {{}, ""},
      {{"  "}, ""},
      {{"  com1", "x "}, "COM1 X "},
      {{"", "a-z{}"}, "A-Z{}"},
      {{std::string(200, 'b')}, std::string(126, 'B')},
  };
  for (const Case& c : cases) {
    std::vector<std::string> storage = {"prog"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    argv.reserve(storage.size());
    // The pointers lead into the strings of storage, so storage must be complete by now: a later
    // insert could move them and leave argv dangling.
    for (std::string& s : storage) argv.push_back(s.data());
    set_command_line(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(command_tail(), c.expect);
  }
}

// Only the exact word, alone, is an option; everything else is a tail.
TEST(CommandTail, InfoOptionsAreWholeWordsAlone) {
  struct Case {
    std::vector<const char*> args;
    InfoOption expect;
  } cases[] = {
      {{"--help"}, InfoOption::kHelp},
      {{"-h"}, InfoOption::kHelp},
      {{"--version"}, InfoOption::kVersion},
      {{"-V"}, InfoOption::kVersion},
      {{}, InfoOption::kNone},
      {{"--help", "x"}, InfoOption::kNone},
      {{"-H"}, InfoOption::kNone},
      {{"-v"}, InfoOption::kNone},
      {{"--HELP"}, InfoOption::kNone},
      {{" --help"}, InfoOption::kNone},
      {{"--help "}, InfoOption::kNone},
      {{"-hV"}, InfoOption::kNone},
      {{"help"}, InfoOption::kNone},
      {{""}, InfoOption::kNone},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"prog"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(info_option(static_cast<int>(argv.size()), argv.data()), c.expect)
        << (c.args.empty() ? "(none)" : c.args.front());
  }
}

}  // namespace
}  // namespace console
