// A key of the PC keyboard, as the programs of this layer take it.
//
// Principles of operation
// - A key is a character, one code page 850 byte (the control keys
//   included: Enter is 13, Esc 27, Backspace 8, Ctrl-C 3), or an extended
//   key, which the PC reports as 0 followed by a scan code (F1 is 0, 59).
//   The two never meet: the character ';' (59) is not F1.
// - bytes() is that PC form, one byte or two. It is what a monitor sends on
//   the line for a typed key, so it must stay exactly the PC's.
// - The default Key is no key: what a look at the keyboard gives when
//   nothing was typed (empty()).
#pragma once

#include <cstdint>
#include <string>

namespace console {

class Key {
 public:
  constexpr Key() = default;
  static constexpr Key character(uint8_t byte) { return Key(Kind::character, byte); }
  static constexpr Key extended(uint8_t scan_code) { return Key(Kind::extended, scan_code); }

  constexpr bool empty() const { return kind_ == Kind::none; }
  constexpr bool is_character() const { return kind_ == Kind::character; }
  constexpr bool is_extended() const { return kind_ == Kind::extended; }
  // The character's byte, or the extended key's scan code.
  constexpr uint8_t code() const { return code_; }
  // The PC form: nothing, the byte, or 0 and the scan code.
  std::string bytes() const {
    switch (kind_) {
      case Kind::character:
        return std::string(1, static_cast<char>(code_));
      case Kind::extended:
        return std::string{'\0', static_cast<char>(code_)};
      case Kind::none:
        break;
    }
    return {};
  }

  friend constexpr bool operator==(Key, Key) = default;

  // The keys the layer and the programs name.
  static const Key esc, enter, backspace, tab, ctrl_c;
  static const Key f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12;
  static const Key up, down, left, right, home, end, page_up, page_down, ins, del, shift_tab;
  static const Key ctrl_left, ctrl_right, ctrl_home, ctrl_end, ctrl_page_up, ctrl_page_down;

 private:
  enum class Kind : uint8_t { none, character, extended };
  constexpr Key(Kind kind, uint8_t code) : kind_(kind), code_(code) {}

  Kind kind_ = Kind::none;
  uint8_t code_ = 0;
};

inline constexpr Key Key::esc = character(27);
inline constexpr Key Key::enter = character(13);
inline constexpr Key Key::backspace = character(8);
inline constexpr Key Key::tab = character(9);
inline constexpr Key Key::ctrl_c = character(3);

inline constexpr Key Key::f1 = extended(59);
inline constexpr Key Key::f2 = extended(60);
inline constexpr Key Key::f3 = extended(61);
inline constexpr Key Key::f4 = extended(62);
inline constexpr Key Key::f5 = extended(63);
inline constexpr Key Key::f6 = extended(64);
inline constexpr Key Key::f7 = extended(65);
inline constexpr Key Key::f8 = extended(66);
inline constexpr Key Key::f9 = extended(67);
inline constexpr Key Key::f10 = extended(68);
inline constexpr Key Key::f11 = extended(133);
inline constexpr Key Key::f12 = extended(134);

inline constexpr Key Key::shift_tab = extended(15);
inline constexpr Key Key::home = extended(71);
inline constexpr Key Key::up = extended(72);
inline constexpr Key Key::page_up = extended(73);
inline constexpr Key Key::left = extended(75);
inline constexpr Key Key::right = extended(77);
inline constexpr Key Key::end = extended(79);
inline constexpr Key Key::down = extended(80);
inline constexpr Key Key::page_down = extended(81);
inline constexpr Key Key::ins = extended(82);
inline constexpr Key Key::del = extended(83);
inline constexpr Key Key::ctrl_left = extended(115);
inline constexpr Key Key::ctrl_right = extended(116);
inline constexpr Key Key::ctrl_end = extended(117);
inline constexpr Key Key::ctrl_page_down = extended(118);
inline constexpr Key Key::ctrl_home = extended(119);
inline constexpr Key Key::ctrl_page_up = extended(132);

}  // namespace console
