// The escape table read from terminfo.
#include "console/host/terminfo_table.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "console/host/terminfo.h"

namespace console::host {

const char* terminfo_string(const char* name) {
  char* s = tigetstr(const_cast<char*>(name));
  // (char*)-1 marks a name that is not a string capability.
  if (s == nullptr || reinterpret_cast<std::intptr_t>(s) == -1) return nullptr;
  return s;
}

namespace {

// terminfo strings may carry "$<5>" padding; modern terminals ignore delays
// and a pad byte must not reach the screen.
std::string without_padding(const char* s) {
  std::string out;
  if (s == nullptr) return out;
  for (const char* p = s; *p != 0; ++p) {
    if (p[0] == '$' && p[1] == '<') {
      const char* end = std::strchr(p, '>');
      if (end != nullptr) {
        p = end;
        continue;
      }
    }
    out.push_back(*p);
  }
  return out;
}

std::string cap_string(const char* name) { return without_padding(terminfo_string(name)); }

// A capability with one parameter, as a function; empty when the terminal
// lacks it.
std::function<std::string(int)> cap_with_one(const char* name, int offset) {
  const char* c = terminfo_string(name);
  if (c == nullptr) return {};
  return [s = std::string(c), offset](int n) {
    return without_padding(tiparm(s.c_str(), n + offset));
  };
}

}  // namespace

EscapeTable terminfo_escape_table() {
  const char* cup = terminfo_string("cup");
  if (cup == nullptr)
    return EscapeTable::xterm();  // a terminal without addressing cannot show the screen
  EscapeTable t;
  const std::string cup_s = cup;
  t.move = [cup_s](int row, int column) {
    return without_padding(tiparm(cup_s.c_str(), row - 1, column - 1));
  };
  const char* setaf = terminfo_string("setaf");
  const char* setab = terminfo_string("setab");
  const int colors = tigetnum(const_cast<char*>("colors"));
  t.bold = cap_string("bold");
  t.reverse = cap_string("rev");
  if (setaf == nullptr || setab == nullptr || colors < 8) {
    t.monochrome = true;
    t.bright_as_bold = true;
  } else {
    // An 8-colour setaf cannot go past 7 (TERM=xterm, linux, screen, ansi):
    // the bright half is bold with the base colour, as the PC console's own
    // bright foregrounds were, rather than SGR 90-97, which a terminal true
    // to its 8-colour entry may ignore.
    t.bright_as_bold = colors < 16 && !t.bold.empty();
    for (int i = 0; i < 16; ++i)
      t.foreground[i] = without_padding(tiparm(setaf, i < 8 || colors >= 16 ? i : i - 8));
    for (int i = 0; i < 8; ++i) t.background[i] = without_padding(tiparm(setab, i));
  }
  t.reset = cap_string("sgr0");
  t.blink = cap_string("blink");
  t.bell = cap_string("bel");
  t.clear = cap_string("clear");
  t.clear_to_eol = cap_string("el");
  t.hide_cursor = cap_string("civis");
  t.show_cursor = cap_string("cnorm");
  t.strong_cursor = cap_string("cvvis");
  if (const char* ss = terminfo_string("Ss")) {
    t.underline_shape = without_padding(tiparm(ss, 4));
    t.block_shape = without_padding(tiparm(ss, 2));
    // Not Se: xterm's and tmux's is a steady block, not the shape the user
    // chose; DECSCUSR 0 is the terminal's own default.
    t.default_shape = without_padding(tiparm(ss, 0));
  }
  t.move_column = cap_with_one("hpa", -1);
  t.move_right = cap_with_one("cuf", 0);
  t.move_left = cap_with_one("cub", 0);
  if (const char* csr = terminfo_string("csr")) {
    t.scroll_region = [s = std::string(csr)](int top, int bottom) {
      return without_padding(tiparm(s.c_str(), top - 1, bottom - 1));
    };
  }
  t.scroll_forward = cap_string("ind");
  t.scroll_up = cap_with_one("indn", 0);
  t.carriage_return = cap_string("cr");
  // Without colours the background is the reverse attribute, which an erase
  // is not known to take.
  t.erase_uses_background = !t.monochrome && tigetflag(const_cast<char*>("bce")) > 0;
  return t;
}

}  // namespace console::host
