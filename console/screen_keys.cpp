// Screen: the keyboard. The terminal gives the bytes as they were typed;
// here they are read in the code page's terms, timed and decoded into the
// queue of keys that poll_key takes from.
#include <cstdlib>
#include <deque>
#include <optional>

#include "console/cp850.h"
#include "console/host/seam.h"
#include "console/host/system_clock.h"
#include "console/host/terminal.h"
#include "console/key_decoder.h"
#include "console/screen.h"

namespace console {
namespace {

struct Keyboard {
  bool started = false;
  KeyDecoder decoder;
  std::deque<Key> keys;
};

Keyboard& keyboard() {
  static Keyboard k;
  return k;
}

// The terminal's key capabilities, for keys whose sequence differs from the
// common xterm forms the decoder knows.
void add_terminal_keys(KeyDecoder& decoder) {
  struct KeyCap {
    const char* name;
    Key key;
  };
  static constexpr KeyCap kCaps[] = {
      {"kf1", Key::f1},     {"kf2", Key::f2},     {"kf3", Key::f3},         {"kf4", Key::f4},
      {"kf5", Key::f5},     {"kf6", Key::f6},     {"kf7", Key::f7},         {"kf8", Key::f8},
      {"kf9", Key::f9},     {"kf10", Key::f10},   {"kf11", Key::f11},       {"kf12", Key::f12},
      {"kcuu1", Key::up},   {"kcud1", Key::down}, {"kcub1", Key::left},     {"kcuf1", Key::right},
      {"khome", Key::home}, {"kend", Key::end},   {"kpp", Key::page_up},    {"knp", Key::page_down},
      {"kich1", Key::ins},  {"kdch1", Key::del},  {"kcbt", Key::shift_tab},
  };
  for (const KeyCap& k : kCaps) {
    const std::string_view seq = [&] {
      const char* s = host::terminal::key_capability(k.name);
      return s != nullptr ? std::string_view(s) : std::string_view();
    }();
    // Single bytes (a kbs of ^H, say) are ordinary characters already.
    if (seq.size() < 2 || seq[0] != '\x1b') continue;
    decoder.add_sequence(std::string(seq), k.key);
  }
}

}  // namespace

void Screen::start_keyboard() {
  Keyboard& k = keyboard();
  if (k.started) return;
  add_terminal_keys(k.decoder);
  // As ncurses programs do: a slow link may need more time for the rest of
  // a key's sequence than a local terminal.
  k.decoder.set_esc_timeout(KeyDecoder::esc_timeout_from(std::getenv("ESCDELAY")));
  k.started = true;
}

void Screen::pump_input() {
  Keyboard& k = keyboard();
  if (!k.started) return;
  const double now = host::use<host::SystemClock>().monotonic_seconds();
  std::string typed;
  host::terminal::read_input(typed);
  // In an 8-bit codeset the keys come in it too; the decoder reads UTF-8.
  k.decoder.feed(terminal_charset().typed_to_utf8(typed), now);
  // At the end no byte can complete a sequence cut short: what is there
  // counts as it stands (a lone Esc is the Esc key) at once.
  const double decode_at = host::terminal::input_at_end() ? now + k.decoder.esc_timeout() : now;
  while (std::optional<Key> key = k.decoder.next(decode_at)) k.keys.push_back(*key);
}

bool Screen::key_waiting() { return !keyboard().keys.empty(); }

std::optional<double> Screen::input_pending_deadline() {
  return keyboard().decoder.pending_deadline();
}

bool Screen::input_ended() {
  const Keyboard& k = keyboard();
  return k.started && host::terminal::input_at_end() && k.keys.empty() &&
         !k.decoder.pending_deadline();
}

Key Screen::poll_key() {
  Keyboard& k = keyboard();
  if (!k.started) return {};
  pump_input();
  if (!k.keys.empty()) {
    const Key key = k.keys.front();
    k.keys.pop_front();
    return key;
  }
  // No key will ever come: the operator has gone, and every look at the
  // keyboard sees the key that stops what is under way.
  if (input_ended()) return Key::esc;
  return {};
}

void Screen::discard_keys() {
  host::terminal::discard_input();
  keyboard().decoder.clear();
  keyboard().keys.clear();
}

}  // namespace console
