// ASCII letters and hexadecimal digits, one byte at a time.
//
// Principles of operation
// - Only A-Z and a-z change case; every other byte (digits, punctuation,
//   bytes of 128 and up, whatever code page they belong to) stays as it is,
//   and the host's locale plays no part.
// - Hexadecimal digits are upper case, as the screens and capture files show
//   them.
#pragma once

namespace console::ascii {

constexpr char to_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char to_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// The digit of the low four bits of `v`: hex_digit(b >> 4), hex_digit(b)
// spell a byte.
constexpr char hex_digit(unsigned v) { return "0123456789ABCDEF"[v & 0x0F]; }

}  // namespace console::ascii
