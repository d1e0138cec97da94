#include "console/cp850.h"

#include <gtest/gtest.h>

#include <string>

namespace console {
namespace {

TEST(Cp850, EveryByteHasAVisibleGlyph) {
  for (int b = 0; b < 256; ++b) {
    const char32_t ch = cp850_to_unicode(static_cast<uint8_t>(b));
    EXPECT_GE(ch, 0x20u) << b;
    EXPECT_FALSE(ch >= 0x7F && ch < 0xA0) << b;  // DEL and the C1 controls
  }
  EXPECT_EQ(cp850_to_unicode(0), U' ');
  EXPECT_EQ(cp850_to_unicode(1), U'\u263A');
  EXPECT_EQ(cp850_to_unicode(31), U'\u25BC');
  EXPECT_EQ(cp850_to_unicode(127), U'\u2302');
  EXPECT_EQ(cp850_to_unicode(0x82), U'\u00E9');
  EXPECT_EQ(cp850_to_unicode(0xC9), U'\u2554');
  EXPECT_EQ(cp850_to_unicode(0xD5), U'\u0131');
  EXPECT_EQ(cp850_glyph_utf8(3), "\xe2\x99\xa5");  // ♥
  EXPECT_EQ(cp850_glyph_utf8(0x85), "\xc3\xa0");   // à
  EXPECT_EQ(cp850_glyph_utf8('A'), "A");
}

TEST(Cp850, GlyphsGoBackToTheirByte) {
  for (int b = 1; b < 256; ++b) {
    const int back = cp850_from_unicode(cp850_to_unicode(static_cast<uint8_t>(b)));
    // ¶ and § are characters of 0xF4 and 0xF5 and pictures of 20 and 21.
    const int expected = b == 20 ? 0xF4 : b == 21 ? 0xF5 : b;
    EXPECT_EQ(back, expected) << b;
  }
  EXPECT_EQ(cp850_from_unicode(U' '), 32);
  EXPECT_EQ(cp850_from_unicode(U'\u20AC'), -1);  // € is not in the code page
  EXPECT_EQ(cp850_from_unicode(U'\r'), -1);
  EXPECT_EQ(cp850_from_unicode(U'\x7f'), -1);
  EXPECT_EQ(cp850_from_unicode(U'\x85'), -1);
}

TEST(Cp850, TextsRoundTripWithTheirControls) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(utf8_to_cp850(cp850_to_utf8(all)), all);
  EXPECT_EQ(cp850_to_utf8("Fichier non trouv\x82\n"), "Fichier non trouv\xc3\xa9\n");
  EXPECT_EQ(utf8_to_cp850("d\xc3\xa9"
                          "but \xc3\xa0 \xc3\xa7"
                          "a"),
            "d\x82"
            "but \x85 \x87"
            "a");
}

TEST(Cp850, BadUtf8IsDroppedAndTheRestKept) {
  struct Case {
    std::string_view utf8, cp850;
  } cases[] = {
      {"a\xe2\x82\xac"
       "b",
       "ab"},  // € has no byte
      {"a\xff"
       "b",
       "ab"},
      {"a\x80"
       "b",
       "ab"},  // stray continuation byte
      {"a\xc3"
       "b",
       "ab"},  // cut character: the next byte survives
      {"a\xc0\xa9"
       "b",
       "ab"},  // overlong form
      {"a\xed\xa0\x80"
       "b",
       "ab"},            // surrogate
      {"ab\xc3", "ab"},  // cut at the end
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_to_cp850(c.utf8), c.cp850) << testing::PrintToString(c.utf8);
  }
}

}  // namespace
}  // namespace console
