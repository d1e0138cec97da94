#include "console/ascii.h"

#include <gtest/gtest.h>

namespace console::ascii {
namespace {

// Only the 26 letters change case: the bytes beside them in the table and
// every byte of 128 and up (a code page's accented letters) stay.
TEST(Ascii, CaseChangesOnlyTheLetters) {
  for (int v = 0; v < 256; ++v) {
    const char c = static_cast<char>(v);
    const bool upper = v >= 'A' && v <= 'Z', lower = v >= 'a' && v <= 'z';
    EXPECT_EQ(to_lower(c), upper ? static_cast<char>(v + 32) : c) << v;
    EXPECT_EQ(to_upper(c), lower ? static_cast<char>(v - 32) : c) << v;
  }
}

TEST(Ascii, HexDigitsOfAByte) {
  const struct {
    unsigned byte;
    char high, low;
  } cases[] = {
      {0x00, '0', '0'}, {0x09, '0', '9'}, {0x0A, '0', 'A'}, {0x7F, '7', 'F'}, {0xFF, 'F', 'F'}};
  for (const auto& c : cases) {
    EXPECT_EQ(hex_digit(c.byte >> 4), c.high) << c.byte;
    EXPECT_EQ(hex_digit(c.byte), c.low) << c.byte;
  }
}

}  // namespace
}  // namespace console::ascii
