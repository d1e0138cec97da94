#include "console/cp850.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "console/key_decoder.h"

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

// Every glyph must take exactly one cell, or the rest of its row shifts.
// wcwidth alone is not enough: glibc gives the soft hyphen a width of one,
// while many terminals draw that format character with none.
TEST(Cp850, EveryGlyphIsOneVisibleCell) {
  const std::string saved = std::setlocale(LC_CTYPE, nullptr);
  ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  const auto format_character = [](char32_t ch) {
    return ch == 0xAD || (ch >= 0x200B && ch <= 0x200F) || (ch >= 0x202A && ch <= 0x202E) ||
           (ch >= 0x2060 && ch <= 0x2064) || ch == 0xFEFF;
  };
  for (int b = 0; b < 256; ++b) {
    const Utf8Char u = utf8_decode(cp850_glyph_utf8(static_cast<uint8_t>(b)));
    ASSERT_EQ(u.status, Utf8Char::Status::complete) << b;
    EXPECT_EQ(wcwidth(static_cast<wchar_t>(u.ch)), 1) << b;
    EXPECT_FALSE(format_character(u.ch)) << b;
  }
  std::setlocale(LC_CTYPE, saved.c_str());
  // The hyphen stand-in of 0xF0 goes back to it; texts keep the soft hyphen.
  EXPECT_EQ(cp850_glyph_utf8(0xF0), "\u2010");
  EXPECT_EQ(cp850_from_unicode(U'\u2010'), 0xF0);
  EXPECT_EQ(cp850_to_utf8("\xF0"), "\u00AD");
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

// ------------------------------------------------------------ charsets

TEST(Charset, Utf8AndTheCLocaleSendTheGlyphsAsUtf8) {
  for (const char* codeset : {"UTF-8", "utf8", "ANSI_X3.4-1968", ""}) {
    const Charset c(codeset);
    EXPECT_TRUE(c.utf8()) << codeset;
    for (int b = 0; b < 256; ++b)
      ASSERT_EQ(c.glyph(static_cast<uint8_t>(b)), cp850_glyph_utf8(static_cast<uint8_t>(b)))
          << codeset << " " << b;
    EXPECT_EQ(c.typed_to_utf8("\xc3\xa9\x1b[A"), "\xc3\xa9\x1b[A");
  }
}

// An 8-bit terminal reads 0x80-0x9F as C1 controls (0x90 starts a DCS that
// swallows what follows): each glyph is one printable byte, the codeset's
// own where it has one, else its ASCII stand-in.
TEST(Charset, EightBitCodesetsGetOnePrintableByteForEachGlyph) {
  for (const char* codeset : {"ISO-8859-1", "ISO-8859-15", "KOI8-R", "NO-SUCH-CODESET"}) {
    const Charset c(codeset);
    EXPECT_FALSE(c.utf8()) << codeset;
    for (int b = 0; b < 256; ++b) {
      const std::string& g = c.glyph(static_cast<uint8_t>(b));
      ASSERT_EQ(g.size(), 1u) << codeset << " " << b;
      const auto byte = static_cast<uint8_t>(g[0]);
      EXPECT_TRUE(byte >= 0x20 && !(byte >= 0x7F && byte <= 0x9F))
          << codeset << " " << b << ": " << int(byte);
    }
  }
  struct Case {
    const char* codeset;
    uint8_t cp850;
    const char* sent;
  } cases[] = {
      {"ISO-8859-1", 0x82, "\xE9"},   // é
      {"ISO-8859-1", 0xCD, "="},      // ═: its UTF-8 ends in 0x90, a DCS
      {"ISO-8859-1", 0xCF, "\xA4"},   // ¤
      {"ISO-8859-1", 0xF0, "-"},      // the hyphen stand-in of the soft hyphen
      {"ISO-8859-1", 0xFF, "\xA0"},   // no-break space
      {"ISO-8859-1", 0x01, "o"},      // ☺
      {"ISO-8859-1", 0xDA, "+"},      // ┌
      {"ISO-8859-1", 'A', "A"},       // ASCII as itself
      {"ISO-8859-15", 0xCF, "*"},     // ¤ is gone: 0xA4 is € there
      {"ISO-8859-15", 0xAB, "?"},     // ½ too
      {"ISO-8859-15", 0x85, "\xE0"},  // à
      {"KOI8-R", 0xCD, "\xA0"},       // ═ is KOI8-R's own
      {"KOI8-R", 0xC4, "-"},          // ─ is 0x80 there: a C1 byte
      {"NO-SUCH-CODESET", 0x82, "e"},
  };
  for (const Case& k : cases)
    EXPECT_EQ(Charset(k.codeset).glyph(k.cp850), k.sent) << k.codeset << " " << int(k.cp850);
  // The transcript's typed lines: glyphs, the controls as themselves.
  EXPECT_EQ(Charset("ISO-8859-1")
                .text("d\x82"
                      "but\r\n\x01"),
            "d\xE9"
            "but\r\n\x01");
}

TEST(Charset, TypedBytesAreReadInTheCodeset) {
  struct Case {
    const char* codeset;
    std::string typed;
    std::string cp850;  // the keys
  } cases[] = {
      {"ISO-8859-1", "\xE9t\xE9", "\x82t\x82"},
      {"ISO-8859-1", "\xE0\xE7\xB5", "\x85\x87\xE6"},  // à ç µ
      {"ISO-8859-1", "a\x85\x90z", "az"},              // C1 controls are no keys
      {"ISO-8859-15", "\xA4\xE9", "\x82"},             // € has no byte in code page 850
      {"UTF-8", "\xE9", ""},                           // not UTF-8: dropped as before
      {"UTF-8", "\xC3\xA9", "\x82"},
  };
  for (const Case& k : cases) {
    KeyDecoder decoder;
    decoder.feed(Charset(k.codeset).typed_to_utf8(k.typed), 0);
    std::string keys;
    while (std::optional<Key> key = decoder.next(1.0)) keys += key->bytes();
    EXPECT_EQ(keys, k.cp850) << k.codeset << " " << testing::PrintToString(k.typed);
  }
}

TEST(Charset, TheLocaleCodesetComesFromTheEnvironmentAndLeavesTheProgramInC) {
  const char* old = std::getenv("LC_ALL");
  const std::string saved = old != nullptr ? old : "";
  setenv("LC_ALL", "C.UTF-8", 1);
  EXPECT_EQ(Charset::locale_codeset(), "UTF-8");
  setenv("LC_ALL", "C", 1);
  EXPECT_TRUE(Charset(Charset::locale_codeset()).utf8()) << Charset::locale_codeset();
  setenv("LC_ALL", "xx_NOWHERE.ISO-8859-1", 1);  // not installed: the C locale's rule
  EXPECT_TRUE(Charset(Charset::locale_codeset()).utf8());
  EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
  if (old != nullptr)
    setenv("LC_ALL", saved.c_str(), 1);
  else
    unsetenv("LC_ALL");
}

}  // namespace
}  // namespace console
