// Code page 850 and Unicode.
//
// Principles of operation
// - Every byte 0-255 has a visible glyph: the PC glyphs of the control range
//   (1-31: smileys, suits, arrows...), the house for 127, the accented
//   letters and box drawing of the upper half, and a blank for 0. No byte
//   ever shows as a terminal control, so a cell can always be drawn as is.
// - Glyphs are for the screen. Texts (host file names, messages) convert
//   with the ASCII controls 0-31 and 127 kept as themselves, so a text goes
//   to UTF-8 and back unchanged.
// - Going back, a character maps to the byte that carries it as a character:
//   the pilcrow and the section sign are 0xF4 and 0xF5, not the glyphs of
//   20 and 21. Controls have no byte: keys that send them are the key
//   decoder's business.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace console {

// The glyph of a byte (never a control character).
char32_t cp850_to_unicode(uint8_t byte);
// The CP850 byte of a printable character, or -1 when the code page has
// none (also for every control character).
int cp850_from_unicode(char32_t ch);
// UTF-8 of the glyph of a byte.
std::string cp850_glyph_utf8(uint8_t byte);
// A CP850 text as UTF-8 (used for host file names and messages).
std::string cp850_to_utf8(std::string_view text);
// UTF-8 as CP850; characters without a byte and invalid UTF-8 are dropped.
std::string utf8_to_cp850(std::string_view text);

// One UTF-8 character at the start of `bytes`, for the decoders of this layer.
struct Utf8Char {
  enum class Status { complete, incomplete, invalid } status;
  char32_t ch = 0;
  size_t length = 0;  // bytes used (complete) or to drop (invalid)
};
Utf8Char utf8_decode(std::string_view bytes);
void utf8_append(std::string& out, char32_t ch);

}  // namespace console
