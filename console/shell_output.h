// ShellOutputFilter: what a command run in a pseudo-terminal prints, made fit
// for the text screen.
//
// Principles of operation
// - The command writes UTF-8 for a terminal. The filter turns it into code
//   page 850 bytes and a few control bytes that the caller carries out:
//     '\n' line end, '\r' back to column 1, '\b' one column left,
//     '\t' tab, '\a' bell.
//   Every other byte of the result is a printable code page 850 byte (32 and
//   up, never 127), so nothing raw ever reaches the terminal.
// - A carriage return followed by a line feed is one line end; a lone line
//   feed is one as well. A carriage return alone only goes back to column 1.
// - Escape sequences (CSI, OSC, DCS and the other string controls, two- and
//   three-byte escapes) are dropped whole, as are the other control bytes
//   and the C1 controls. A character without a code page 850 byte, or one
//   whose byte is a control glyph, becomes '?', as does malformed UTF-8.
// - The input may be cut anywhere: state carries over from one feed() to the
//   next; finish() flushes a trailing carriage return.
#pragma once

#include <string>
#include <string_view>

namespace console {

class ShellOutputFilter {
 public:
  // Appends the filtered form of `bytes` to `out`.
  void feed(std::string_view bytes, std::string& out);
  void finish(std::string& out);

 private:
  enum class State { ground, escape, escape_intermediate, csi, string, string_escape };
  void ground(unsigned char byte, std::string& out);
  void code_point(char32_t cp, std::string& out);

  State state_ = State::ground;
  bool string_ends_on_bell_ = false;
  bool pending_cr_ = false;
  char32_t utf8_cp_ = 0;
  int utf8_left_ = 0;
};

}  // namespace console
