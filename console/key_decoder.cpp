// Terminal bytes to PC keys: control bytes, UTF-8, and the escape sequences
// of xterm, the VT220 family, the linux console and rxvt.
#include "console/key_decoder.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

#include "console/ascii.h"
#include "console/cp850.h"

namespace console {

namespace {

using Parse = KeyDecoder::Parse;
using Kind = Parse::Kind;

constexpr char kEsc = 0x1B;
// A sequence longer than this without its final byte is not a key.
constexpr size_t kMaxSequence = 32;

Parse key(Key k, size_t length) { return {Kind::key, length, k}; }
Parse character(char c, size_t length) {
  return key(Key::character(static_cast<uint8_t>(c)), length);
}
Parse scan(int code, size_t length) {
  return key(Key::extended(static_cast<uint8_t>(code)), length);
}
Parse drop(size_t length) { return {Kind::drop, length, {}}; }
Parse incomplete() { return {Kind::incomplete, 0, {}}; }

enum class Mod { none, shift, alt, ctrl, other };

Mod modifier_from_parameter(int m) {
  switch (m) {
    case 1:
      return Mod::none;
    case 2:
      return Mod::shift;
    case 3:
      return Mod::alt;
    case 5:
      return Mod::ctrl;
    default:
      return Mod::other;  // Shift-Alt, Ctrl-Shift, Meta...: no PC code
  }
}

// The cursor and editing keys by their plain scan code.
enum Cursor : int {
  kHome = Key::home.code(),
  kUp = Key::up.code(),
  kPgUp = Key::page_up.code(),
  kLeft = Key::left.code(),
  kRight = Key::right.code(),
  kEnd = Key::end.code(),
  kDown = Key::down.code(),
  kPgDn = Key::page_down.code(),
  kIns = Key::ins.code(),
  kDel = Key::del.code(),
};

int cursor_code(int plain, Mod mod) {
  switch (mod) {
    case Mod::none:
    case Mod::shift:
      return plain;
    case Mod::ctrl:
      switch (plain) {
        case kLeft:
          return Key::ctrl_left.code();
        case kRight:
          return Key::ctrl_right.code();
        case kEnd:
          return Key::ctrl_end.code();
        case kPgDn:
          return Key::ctrl_page_down.code();
        case kHome:
          return Key::ctrl_home.code();
        case kPgUp:
          return Key::ctrl_page_up.code();
        default:
          return -1;
      }
    default:
      return -1;
  }
}

// F1-F12 (n = 1..12).
int function_code(int n, Mod mod) {
  if (n <= 10) {
    switch (mod) {
      case Mod::none:
        return 58 + n;
      case Mod::shift:
        return 83 + n;
      case Mod::ctrl:
        return 93 + n;
      case Mod::alt:
        return 103 + n;
      default:
        return -1;
    }
  }
  const int k = n - 11;  // 0 for F11, 1 for F12
  switch (mod) {
    case Mod::none:
      return 133 + k;
    case Mod::shift:
      return 135 + k;
    case Mod::ctrl:
      return 137 + k;
    case Mod::alt:
      return 139 + k;
    default:
      return -1;
  }
}

Parse coded(int code, size_t length) { return code < 0 ? drop(length) : scan(code, length); }

// Alt with a key of the main block: ESC then the key's character.
Parse alt_key(char c, size_t length) {
  static constexpr std::string_view kTop = "qwertyuiop", kMiddle = "asdfghjkl", kBottom = "zxcvbnm";
  static constexpr std::string_view kDigits = "1234567890-=";
  const char lower = ascii::to_lower(c);
  if (auto i = kTop.find(lower); i != std::string_view::npos) return scan(16 + int(i), length);
  if (auto i = kMiddle.find(lower); i != std::string_view::npos) return scan(30 + int(i), length);
  if (auto i = kBottom.find(lower); i != std::string_view::npos) return scan(44 + int(i), length);
  if (auto i = kDigits.find(c); i != std::string_view::npos) return scan(120 + int(i), length);
  return drop(length);
}

// Keys numbered in the VT220 way: CSI n ~.
int numbered_code(int n, Mod mod) {
  switch (n) {
    case 1:
    case 7:
      return cursor_code(kHome, mod);
    case 2:
      return cursor_code(kIns, mod);
    case 3:
      return cursor_code(kDel, mod);
    case 4:
    case 8:
      return cursor_code(kEnd, mod);
    case 5:
      return cursor_code(kPgUp, mod);
    case 6:
      return cursor_code(kPgDn, mod);
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
      return function_code(n - 10, mod);
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
      return function_code(n - 11, mod);
    case 23:
    case 24:
      return function_code(n - 12, mod);
    default:
      return -1;
  }
}

int lettered_code(char final, Mod mod) {
  switch (final) {
    case 'A':
      return cursor_code(kUp, mod);
    case 'B':
      return cursor_code(kDown, mod);
    case 'C':
      return cursor_code(kRight, mod);
    case 'D':
      return cursor_code(kLeft, mod);
    case 'H':
      return cursor_code(kHome, mod);
    case 'F':
      return cursor_code(kEnd, mod);
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      return function_code(final - 'P' + 1, mod);
    default:
      return -1;
  }
}

// ESC [ ...: parameters, intermediates, one final byte.
Parse parse_csi(std::string_view b) {
  if (b.size() < 3) return incomplete();
  if (b[2] == '[') {  // linux console F1-F5: ESC [ [ A..E
    if (b.size() < 4) return incomplete();
    if (b[3] >= 'A' && b[3] <= 'E') return scan(function_code(b[3] - 'A' + 1, Mod::none), 4);
    return (b[3] >= 0x40 && b[3] <= 0x7E) ? drop(4) : drop(3);
  }
  if (b[2] == 'M') {  // X10 mouse report: three raw bytes follow
    return b.size() < 6 ? incomplete() : drop(6);
  }
  size_t i = 2;
  std::vector<int> numbers{0};
  std::vector<bool> given{false};
  bool plain_parameters = true;  // digits and ';' only
  while (i < b.size() && b[i] >= 0x30 && b[i] <= 0x3F) {
    const char c = b[i];
    if (c >= '0' && c <= '9') {
      if (numbers.back() < 10000) numbers.back() = numbers.back() * 10 + (c - '0');
      given.back() = true;
    } else if (c == ';') {
      numbers.push_back(0);
      given.push_back(false);
    } else {
      plain_parameters = false;  // private forms: '<' mouse, '?' reports...
    }
    ++i;
  }
  bool intermediates = false;
  while (i < b.size() && b[i] >= 0x20 && b[i] <= 0x2F) intermediates = true, ++i;
  if (i >= b.size()) return i >= kMaxSequence ? drop(i) : incomplete();
  const auto final = b[i];
  if (final < 0x40 || final > 0x7E) return drop(i);  // broken: the offender starts anew
  const size_t length = i + 1;
  if (!plain_parameters || intermediates) return drop(length);

  const int first = given[0] ? numbers[0] : 1;
  const size_t count = numbers.size();
  auto mod_at = [&](size_t k) {
    return k < count && given[k] ? modifier_from_parameter(numbers[k]) : Mod::none;
  };
  switch (final) {
    case '~':
      if (count > 2) return drop(length);
      return coded(numbered_code(first, mod_at(1)), length);
    case '^':  // rxvt: Ctrl
    case '$':  // rxvt: Shift
      if (count > 1) return drop(length);
      return coded(numbered_code(first, final == '^' ? Mod::ctrl : Mod::shift), length);
    case 'A':
    case 'B':
    case 'C':
    case 'D':
    case 'H':
    case 'F':
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      if (count > 2 || first != 1) return drop(length);
      return coded(lettered_code(final, mod_at(1)), length);
    case 'Z':
      if (count > 2 || first != 1) return drop(length);
      return key(Key::shift_tab, length);
    case 'a':
    case 'b':
    case 'c':
    case 'd':  // rxvt: Shift with an arrow
      if (given[0] || count > 1) return drop(length);
      return coded(lettered_code(static_cast<char>(final - 'a' + 'A'), Mod::shift), length);
    default:
      return drop(length);  // focus events, reports and the like
  }
}

// ESC O ...: an optional modifier digit, then the final byte.
Parse parse_ss3(std::string_view b) {
  size_t i = 2;
  int m = 0;
  while (i < b.size() && b[i] >= '0' && b[i] <= '9') m = m * 10 % 1000 + (b[i++] - '0');
  if (i >= b.size()) return incomplete();
  const char final = b[i];
  if (final < 0x40 || final > 0x7E) return drop(i);
  const size_t length = i + 1;
  const Mod mod = m == 0 ? Mod::none : modifier_from_parameter(m);
  // The keypad in application mode sends its characters this way.
  static constexpr std::string_view kKeypadFinals = "jklmnopqrstuvwxyX";
  static constexpr std::string_view kKeypadChars = "*+,-./0123456789=";
  if (final == 'M') return mod == Mod::none ? key(Key::enter, length) : drop(length);
  if (auto k = kKeypadFinals.find(final); k != std::string_view::npos) {
    return mod == Mod::none ? character(kKeypadChars[k], length) : drop(length);
  }
  if (final == 'c') return key(Key::ctrl_right, length);  // rxvt
  if (final == 'd') return key(Key::ctrl_left, length);   // rxvt
  return coded(lettered_code(final, mod), length);
}

Parse parse_escape(std::string_view b, bool timed_out) {
  if (b.size() < 2) return timed_out ? key(Key::esc, 1) : incomplete();
  const char c = b[1];
  if (c == kEsc) return key(Key::esc, 1);  // Esc typed twice, or Esc before a sequence
  if (c == '[' || c == 'O') {
    Parse p = c == '[' ? parse_csi(b) : parse_ss3(b);
    if (p.kind != Kind::incomplete || !timed_out) return p;
    // Nothing more came: ESC O alone was Alt-O; any other stump is dropped.
    return b.size() == 2 ? alt_key(c, 2) : drop(b.size());
  }
  const auto u = static_cast<uint8_t>(c);
  if (u >= 0x80) {  // Alt with a non-ASCII character: no PC code
    const Utf8Char ch = utf8_decode(b.substr(1));
    if (ch.status == Utf8Char::Status::incomplete) return timed_out ? drop(b.size()) : incomplete();
    return drop(1 + ch.length);
  }
  if (u >= 0x20 && u < 0x7F) return alt_key(c, 2);
  return drop(2);  // Alt with a control key
}

Parse parse_builtin(std::string_view b, bool timed_out) {
  const auto first = static_cast<uint8_t>(b[0]);
  if (first == 0x1B) return parse_escape(b, timed_out);
  if (first == 0) return scan(3, 1);                // Ctrl-Space / Ctrl-2
  if (first == 127) return key(Key::backspace, 1);  // the Backspace key of most terminals
  if (first < 0x80) return key(Key::character(first), 1);
  const Utf8Char ch = utf8_decode(b);
  switch (ch.status) {
    case Utf8Char::Status::incomplete:
      return timed_out ? drop(b.size()) : incomplete();
    case Utf8Char::Status::invalid:
      return drop(ch.length);
    case Utf8Char::Status::complete:
      break;
  }
  // The pictures of the control bytes are not characters a key types.
  const int byte = cp850_from_unicode(ch.ch);
  if (byte < 0x80) return drop(ch.length);
  return key(Key::character(static_cast<uint8_t>(byte)), ch.length);
}

}  // namespace

double KeyDecoder::esc_timeout_from(const char* escdelay) {
  if (escdelay == nullptr) return kEscTimeout;
  const char* end = escdelay + std::strlen(escdelay);
  long long ms = -1;
  const auto [stop, error] = std::from_chars(escdelay, end, ms);
  // Decimal only: ncurses would also take 0x.. and a leading 0 as octal,
  // which nobody setting a delay in milliseconds means.
  if (stop != end || escdelay == end || escdelay[0] == '-') return kEscTimeout;
  if (error == std::errc::result_out_of_range) return kMaxEscTimeout;  // digits only: huge
  if (error != std::errc()) return kEscTimeout;
  return std::min(static_cast<double>(ms) / 1000.0, kMaxEscTimeout);
}

void KeyDecoder::feed(std::string_view bytes, double now) {
  if (bytes.empty()) return;
  pending_ += bytes;
  pending_since_ = now;
}

void KeyDecoder::clear() { pending_.clear(); }

void KeyDecoder::add_sequence(std::string seq, Key key) {
  if (seq.empty() || key.empty()) return;
  extra_[std::move(seq)] = key;
}

KeyDecoder::Parse KeyDecoder::parse(std::string_view bytes, bool timed_out) const {
  // The longest added sequence at the front wins, unless the bytes may
  // still grow into a longer one.
  Parse found{Kind::drop, 0, {}};
  bool prefix_of_extra = false;
  for (const auto& [seq, key] : extra_) {
    if (bytes.starts_with(seq)) {
      if (seq.size() > found.length) found = {Kind::key, seq.size(), key};
    } else if (std::string_view(seq).starts_with(bytes)) {
      prefix_of_extra = true;
    }
  }
  if (prefix_of_extra && !timed_out) return incomplete();
  if (found.kind == Kind::key) return found;
  return parse_builtin(bytes, timed_out);
}

std::optional<Key> KeyDecoder::next(double now) {
  const bool timed_out = now >= pending_since_ + esc_timeout_;
  while (!pending_.empty()) {
    Parse p = parse(pending_, timed_out);
    if (p.kind == Kind::incomplete) return std::nullopt;
    pending_.erase(0, p.length);
    if (p.kind == Kind::key) return p.key;
  }
  return std::nullopt;
}

std::optional<double> KeyDecoder::pending_deadline() const {
  if (pending_.empty()) return std::nullopt;
  if (parse(pending_, false).kind == Kind::incomplete) return pending_since_ + esc_timeout_;
  return pending_since_;  // a complete key waits: ask now
}

}  // namespace console
