// Code page 850: the glyph table and the UTF-8 conversions.
#include "console/cp850.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <optional>

#include "console/ascii.h"

namespace console {

namespace {

// Glyphs of bytes 0-31: the PC shows 0 as a blank and the rest as pictures.
constexpr std::array<char32_t, 32> kLowGlyphs = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,  //
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,  //
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,  //
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
};

constexpr char32_t kHouse = 0x2302;  // glyph of 127

// 0xF0 is the soft hyphen, which many terminals draw with no width at all,
// shifting the rest of the row: the screen shows a plain hyphen of one cell.
// Texts keep the soft hyphen, so a host file name maps as before.
constexpr uint8_t kSoftHyphenByte = 0xF0;
constexpr char32_t kSoftHyphenGlyph = 0x2010;

// Bytes 128-255.
constexpr std::array<char32_t, 128> kHighHalf = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0,  // B0
    0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,  // C8
    0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE,  // D0
    0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,  // D8
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,  // E0
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,  // E8
    0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,  // F0
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,  // F8
};

bool is_text_control(uint8_t byte) { return byte < 32 || byte == 127; }

}  // namespace

namespace {

// The character a byte carries in a text (controls aside).
char32_t character_of(uint8_t byte) {
  if (byte < 32) return kLowGlyphs[byte];
  if (byte == 127) return kHouse;
  if (byte < 128) return byte;
  return kHighHalf[byte - 128];
}

}  // namespace

char32_t cp850_to_unicode(uint8_t byte) {
  return byte == kSoftHyphenByte ? kSoftHyphenGlyph : character_of(byte);
}

int cp850_from_unicode(char32_t ch) {
  if (ch < 32 || ch == 127) return -1;
  if (ch < 127) return static_cast<int>(ch);
  // The upper half first: U+00B6 and U+00A7 are characters of 0xF4 and 0xF5
  // and only pictures of 20 and 21.
  for (size_t i = 0; i < kHighHalf.size(); ++i) {
    if (kHighHalf[i] == ch) return static_cast<int>(128 + i);
  }
  for (size_t i = 1; i < kLowGlyphs.size(); ++i) {
    if (kLowGlyphs[i] == ch) return static_cast<int>(i);
  }
  if (ch == kHouse) return 127;
  if (ch == kSoftHyphenGlyph) return kSoftHyphenByte;  // the glyph pasted back
  return -1;
}

void utf8_append(std::string& out, char32_t ch) {
  if (ch < 0x80) {
    out += static_cast<char>(ch);
  } else if (ch < 0x800) {
    out += static_cast<char>(0xC0 | (ch >> 6));
    out += static_cast<char>(0x80 | (ch & 0x3F));
  } else if (ch < 0x10000) {
    out += static_cast<char>(0xE0 | (ch >> 12));
    out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (ch & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (ch >> 18));
    out += static_cast<char>(0x80 | ((ch >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (ch & 0x3F));
  }
}

Utf8Char utf8_decode(std::string_view bytes) {
  using Status = Utf8Char::Status;
  if (bytes.empty()) return {Status::incomplete, 0, 0};
  const auto lead = static_cast<uint8_t>(bytes[0]);
  if (lead < 0x80) return {Status::complete, lead, 1};
  size_t length;
  char32_t ch;
  char32_t smallest;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, ch = lead & 0x1F, smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, ch = lead & 0x0F, smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, ch = lead & 0x07, smallest = 0x10000;
  } else {
    return {Status::invalid, 0, 1};  // stray continuation or impossible lead
  }
  for (size_t i = 1; i < length; ++i) {
    if (i >= bytes.size()) return {Status::incomplete, 0, 0};
    const auto b = static_cast<uint8_t>(bytes[i]);
    // A broken character drops only the bytes before the offender, which may
    // start the next character.
    if ((b & 0xC0) != 0x80) return {Status::invalid, 0, i};
    ch = (ch << 6) | (b & 0x3F);
  }
  if (ch < smallest || ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF)) {
    return {Status::invalid, 0, length};
  }
  return {Status::complete, ch, length};
}

std::string cp850_glyph_utf8(uint8_t byte) {
  std::string out;
  utf8_append(out, cp850_to_unicode(byte));
  return out;
}

std::string cp850_to_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<uint8_t>(c);
    utf8_append(out, is_text_control(byte) ? char32_t{byte} : character_of(byte));
  }
  return out;
}

std::string utf8_to_cp850(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Utf8Char u = utf8_decode(text);
    if (u.status == Utf8Char::Status::incomplete) break;  // truncated at the end
    text.remove_prefix(u.length);
    if (u.status == Utf8Char::Status::invalid) continue;
    if (u.ch < 32 || u.ch == 127) {
      out += static_cast<char>(u.ch);
      continue;
    }
    const int byte = cp850_from_unicode(u.ch);
    if (byte >= 0) out += static_cast<char>(byte);
  }
  return out;
}

// ------------------------------------------------------------ charsets

namespace {

// What an ASCII terminal could show for each glyph, one cell each: the
// letter without its accent, '+' '-' '|' '=' for the box drawing, '#' for
// the blocks and shades. Bytes 32-126 are themselves.
constexpr std::string_view kLowStandIns = " oo*****#o#oodd*><|!PS_|^v><L-^v";
constexpr std::string_view kHighStandIns =
    "CueaaaaceeeiiiAAEaAooouuyOUoLOxf"    // 80-9F
    "aiounNao?R-?\?!<>###|+AAAC+|++cY+"   // A0-BF
    "++++-+aA+++++=+*dDEEEiIII++##|I#"    // C0-DF
    "OsOOoOupPUUUyY-'-+=?PS/,o\".132# ";  // E0-FF
static_assert(kLowStandIns.size() == 32 && kHighStandIns.size() == 128);

char ascii_stand_in(uint8_t byte) {
  if (byte < 32) return kLowStandIns[byte];
  if (byte == 127) return '^';
  if (byte < 128) return static_cast<char>(byte);
  return kHighStandIns[byte - 128];
}

// "UTF-8", "utf8", "ANSI_X3.4-1968"...: the name without case and punctuation.
std::string folded_name(std::string_view name) {
  std::string out;
  for (char c : name)
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) out += ascii::to_upper(c);
  return out;
}

bool sent_as_utf8(std::string_view codeset) {
  const std::string n = folded_name(codeset);
  return n.empty() || n == "UTF8" || n == "ANSIX341968" || n == "ASCII" || n == "USASCII" ||
         n == "646" || n == "POSIX" || n == "C";
}

// A terminal in an 8-bit codeset acts on C0, DEL and C1; a glyph is one
// printable byte or it is not sent.
bool printable_byte(const std::string& s) {
  if (s.size() != 1) return false;  // several bytes: not a one-cell character here
  const auto b = static_cast<uint8_t>(s[0]);
  return b >= 0x20 && !(b >= 0x7F && b <= 0x9F);
}

class Converter {
 public:
  Converter(const std::string& to, const char* from) : cd_(iconv_open(to.c_str(), from)) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  // NOLINTNEXTLINE(performance-no-int-to-ptr): iconv_open's failure value is (iconv_t)-1.
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Exact conversions only: no //TRANSLIT, whose '?' for what it cannot
  // render would look like a success.
  std::optional<std::string> convert(std::string_view in) {
    if (!ok()) return std::nullopt;
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char buf[32];
    char* src = const_cast<char*>(in.data());
    size_t src_left = in.size();
    char* dst = buf;
    size_t dst_left = sizeof buf;
    const size_t r = iconv(cd_, &src, &src_left, &dst, &dst_left);
    // (size_t)-1 is a failure, any other count characters converted inexactly.
    if (r != 0 || src_left != 0) return std::nullopt;
    if (iconv(cd_, nullptr, nullptr, &dst, &dst_left) == static_cast<size_t>(-1))
      return std::nullopt;
    return std::string(buf, static_cast<size_t>(dst - buf));
  }

 private:
  iconv_t cd_;
};

}  // namespace

Charset::Charset() {
  for (int b = 0; b < 256; ++b) {
    std::string g = cp850_glyph_utf8(static_cast<uint8_t>(b));
    // A glyph that came out as a C0 control or DEL would act on the terminal
    // instead of showing; a blank is the honest stand-in.
    if (g.empty() || (g.size() == 1 && (static_cast<uint8_t>(g[0]) < 0x20 || g[0] == 0x7f)))
      g = " ";
    glyph_[b] = std::move(g);
  }
}

Charset::Charset(std::string_view codeset) : Charset() {
  if (sent_as_utf8(codeset)) return;
  utf8_ = false;
  const std::string name(codeset);
  Converter out(name, "UTF-8");
  for (int b = 0; b < 256; ++b) {
    const std::optional<std::string> g = out.convert(glyph_[b]);
    glyph_[b] =
        g && printable_byte(*g) ? *g : std::string(1, ascii_stand_in(static_cast<uint8_t>(b)));
  }
  Converter in("UTF-8", name.c_str());
  for (int b = 0x80; b < 0x100; ++b) {
    const char byte = static_cast<char>(b);
    const std::optional<std::string> ch = in.convert(std::string_view(&byte, 1));
    if (ch && utf8_decode(*ch).status == Utf8Char::Status::complete) typed_[b - 0x80] = *ch;
  }
}

std::string Charset::locale_codeset() {
  // newlocale rather than setlocale: the same variables, but the program's
  // locale stays "C" for the layer's case rules and number texts, and no
  // other thread sees it change.
  const locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
  if (loc == static_cast<locale_t>(nullptr)) return {};  // not installed: the C locale's rule
  std::string name = nl_langinfo_l(CODESET, loc);
  freelocale(loc);
  return name;
}

std::string Charset::text(std::string_view cp850) const {
  std::string out;
  out.reserve(cp850.size());
  for (char c : cp850) {
    const auto byte = static_cast<uint8_t>(c);
    if (is_text_control(byte))
      out += c;
    else
      out += glyph_[byte];
  }
  return out;
}

std::string Charset::typed_to_utf8(std::string_view bytes) const {
  if (utf8_) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto byte = static_cast<uint8_t>(c);
    if (byte < 0x80)
      out += c;
    else
      out += typed_[byte - 0x80];
  }
  return out;
}

const Charset& terminal_charset() {
  static const Charset charset{Charset::locale_codeset()};
  return charset;
}

}  // namespace console
