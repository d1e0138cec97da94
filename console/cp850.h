// Code page 850 and Unicode. Every byte 0-255 has a glyph: the PC glyphs of
// the control range (1-31: smileys, suits, arrows...), the house for 127 and
// the accented letters and box drawing of the upper half.
#pragma once

#include <cstdint>
#include <string>

namespace console {

char32_t cp850_to_unicode(uint8_t byte);
// The CP850 byte of a character, or -1 when the code page has none.
int cp850_from_unicode(char32_t ch);
// UTF-8 of the glyph of a byte.
std::string cp850_glyph_utf8(uint8_t byte);
// A CP850 text as UTF-8 (used for host file names and messages).
std::string cp850_to_utf8(std::string_view text);
// UTF-8 as CP850; characters without a byte are dropped.
std::string utf8_to_cp850(std::string_view text);

}  // namespace console
