/*
 * Turns a terminal's byte stream into screen text with a state machine that takes one byte at a
 * time. feed sends each byte by state: ground assembles UTF-8 and passes whole characters to
 * code_point, which writes them out or, on an escape, leaves the ground state; the other states
 * swallow bytes until their sequence ends. Call finish once after the last feed.
 */
#include "console/shell_output.h"

#include "console/cp850.h"

namespace console {
namespace {
constexpr unsigned char kEsc = 0x1B;
}

void ShellOutputFilter::feed(std::string_view bytes, std::string& out) {
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    switch (state_) {
      case State::ground:
        ground(b, out);
        break;
      case State::escape:
        if (b == '[') {
          state_ = State::csi;
        } else if (b == ']' || b == 'P' || b == 'X' || b == '^' || b == '_') {
          state_ = State::string;
          // Only the ']' string may end on a bell; in the others a bell is swallowed and ESC '\'
          // must follow.
          string_ends_on_bell_ = b == ']';
        } else if (b >= 0x20 && b <= 0x2F) {
          state_ = State::escape_intermediate;
        } else if (b == kEsc) {
          state_ = State::escape;
        } else {
          state_ = State::ground;
        }
        break;
      case State::escape_intermediate:
        if (b >= 0x30 && b <= 0x7E)
          state_ = State::ground;
        else if (b == kEsc)
          state_ = State::escape;
        break;
      case State::csi:
        // In ESC [ 3 1 m the digits lie below 0x40 and are swallowed; 'm' ends the sequence.
        if (b >= 0x40 && b <= 0x7E)
          state_ = State::ground;
        else if (b == kEsc)
          state_ = State::escape;
        break;
      case State::string:
        if (b == kEsc)
          state_ = State::string_escape;
        else if (b == 7 && string_ends_on_bell_)
          state_ = State::ground;
        break;
      case State::string_escape:
        state_ = b == '\\' ? State::ground : (b == kEsc ? State::string_escape : State::string);
        break;
    }
  }
}

void ShellOutputFilter::finish(std::string& out) {
  // The carriage return goes first because it arrived before the bytes of the unfinished
  // character.
  if (pending_cr_) out += '\r';
  pending_cr_ = false;
  if (utf8_left_ > 0) out += '?';
  utf8_left_ = 0;
  state_ = State::ground;
}

void ShellOutputFilter::ground(unsigned char b, std::string& out) {
  if (utf8_left_ > 0) {
    if ((b & 0xC0) == 0x80) {
      // Each continuation byte adds six bits: E2 82 AC grows from 0x2 to 0x82 to 0x20AC.
      utf8_cp_ = (utf8_cp_ << 6) | (b & 0x3F);
      if (--utf8_left_ == 0) code_point(utf8_cp_, out);
      return;
    }
    utf8_left_ = 0;
    code_point(U'?', out);  // a cut sequence; this byte starts afresh
  }
  if (b >= 0x80) {
    // Stray continuation bytes, C0, C1 and F5 upwards start no character and give '?' at once.
    if (b >= 0xC2 && b <= 0xDF)
      utf8_cp_ = b & 0x1F, utf8_left_ = 1;
    else if (b >= 0xE0 && b <= 0xEF)
      utf8_cp_ = b & 0x0F, utf8_left_ = 2;
    else if (b >= 0xF0 && b <= 0xF4)
      utf8_cp_ = b & 0x07, utf8_left_ = 3;
    else
      code_point(U'?', out);
    return;
  }
  code_point(b, out);
}

void ShellOutputFilter::code_point(char32_t cp, std::string& out) {
  // A carriage return is held until the next character shows whether it belongs to a line end;
  // before anything but a line feed it is written out first.
  if (pending_cr_) {
    pending_cr_ = false;
    if (cp == '\n') {
      out += '\n';
      return;
    }
    out += '\r';
  }
  switch (cp) {
    case kEsc:
      state_ = State::escape;
      return;
    case '\r':
      pending_cr_ = true;
      return;
    case '\n':
    case '\b':
    case '\t':
    case 7:
      out += static_cast<char>(cp);
      return;
    default:
      break;
  }
  if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) return;  // other controls
  if (cp < 0x7F) {
    out += static_cast<char>(cp);
    return;
  }
  const int byte = cp850_from_unicode(cp);
  out += (byte >= 0x20 && byte != 0x7F) ? static_cast<char>(byte) : '?';
}

}  // namespace console
