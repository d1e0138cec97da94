// Code page 850 and Unicode.
//
// Principles of operation
// - Every byte 0-255 has a visible glyph: the PC glyphs of the control range
//   (1-31: smileys, suits, arrows...), the house for 127, the accented
//   letters and box drawing of the upper half, and a blank for 0. No byte
//   ever shows as a terminal control, so a cell can always be drawn as is.
//   Each glyph is one cell wide: 0xF0, the soft hyphen, shows as the hyphen
//   U+2010, since many terminals draw a soft hyphen with no width at all.
// - Glyphs are for the screen. Texts (host file names, messages) convert
//   with the ASCII controls 0-31 and 127 kept as themselves, so a text goes
//   to UTF-8 and back unchanged.
// - Going back, a character maps to the byte that carries it as a character:
//   the pilcrow and the section sign are 0xF4 and 0xF5, not the glyphs of
//   20 and 21. Controls have no byte: keys that send them are the key
//   decoder's business.
// - The terminal gets the glyphs in the locale's codeset (Charset): UTF-8,
//   or a codeset of one byte per character such as ISO-8859-1, where a glyph
//   the codeset lacks goes as a fixed ASCII stand-in. Bytes 0x80-0x9F are C1
//   controls to an 8-bit terminal (0x90 starts a DCS that swallows all
//   output after it), so no glyph is ever sent as one. Typed bytes are read
//   in the same codeset.
#pragma once

#include <array>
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

// What the terminal's codeset makes of the glyphs and of typed bytes. Built
// once (iconv, 256 conversions each way); the lookups are plain table reads.
class Charset {
 public:
  // UTF-8: every glyph as itself.
  Charset();
  // A codeset by the name nl_langinfo(CODESET) gives (and iconv knows). UTF-8,
  // and also the C/POSIX locale's ASCII: such shells run in UTF-8 terminals
  // nearly always, and an ASCII terminal would show stand-ins no better. Any
  // other codeset is taken a byte per character; a codeset iconv does not
  // know leaves ASCII and the stand-ins.
  explicit Charset(std::string_view codeset);
  // LC_CTYPE's codeset as the environment sets it (LC_ALL, LC_CTYPE, LANG);
  // the program's own locale stays "C".
  static std::string locale_codeset();

  bool utf8() const { return utf8_; }
  // The bytes of a cell's glyph: one cell wide, never a control.
  const std::string& glyph(uint8_t byte) const { return glyph_[byte]; }
  // A CP850 text with its controls kept, for the teletype transcript.
  std::string text(std::string_view cp850) const;
  // Typed bytes as UTF-8 for the key decoder: unchanged in UTF-8; in an
  // 8-bit codeset each byte becomes its character (the decoder drops what
  // code page 850 lacks, the C1 controls among them), and a byte the codeset
  // leaves undefined is dropped here.
  std::string typed_to_utf8(std::string_view bytes) const;

 private:
  bool utf8_ = true;
  std::array<std::string, 256> glyph_;
  std::array<std::string, 128> typed_;  // UTF-8 of bytes 0x80-0xFF, "" = none
};

// The terminal's charset, from the locale the first time it is asked for.
const Charset& terminal_charset();

}  // namespace console
