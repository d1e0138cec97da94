// A key's PC form, which is what a monitor sends on the line for it.
#include "console/key.h"

#include <gtest/gtest.h>

#include <string>

namespace console {
namespace {

TEST(Key, PcFormIsOneByteOrZeroAndTheScanCode) {
  struct Case {
    Key key;
    std::string bytes;
  } cases[] = {
      {Key(), ""},
      {Key::character('a'), "a"},
      {Key::character(0x82), "\x82"},
      {Key::esc, "\x1b"},
      {Key::enter, "\r"},
      {Key::f1, std::string("\0;", 2)},
      {Key::f12, std::string("\0\x86", 2)},
      {Key::extended(3), std::string("\0\x03", 2)},  // Ctrl-2
  };
  for (const Case& c : cases) EXPECT_EQ(c.key.bytes(), c.bytes) << testing::PrintToString(c.bytes);
  // The same number is a different key as a character and as a scan code.
  EXPECT_NE(Key::character(';'), Key::f1);
  EXPECT_NE(Key::character(0), Key());
}

}  // namespace
}  // namespace console
