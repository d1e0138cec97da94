// Terminal input to PC keys.
//
// Principles of operation
// - The terminal sends bytes: UTF-8 characters, control bytes and escape
//   sequences for function and cursor keys. A program of this layer sees
//   keys in the PC form (key.h): one code page 850 byte, or 0 followed by a
//   scan code (F1 is 0, 59).
// - Bytes are fed as they arrive and keys are taken one by one. A sequence
//   cut between two reads waits for its rest; an Esc followed by nothing for
//   the Esc timeout (kEscTimeout, or ESCDELAY milliseconds as ncurses
//   programs take it) is the Esc key. Pure: time is passed in, so that
//   rule is tested without sleeping, and pending_deadline() tells the caller
//   when to ask again instead of polling.
// - Known forms: the xterm/VT220 CSI and SS3 sequences with their modifier
//   parameter (2 Shift, 3 Alt, 5 Ctrl), the linux console's F1-F5 and
//   Home/End, rxvt's Ctrl/Shift finals, Esc + key as Alt, and whatever the
//   backend adds from terminfo with add_sequence().
// - What has no PC code (mouse reports, focus events, unknown sequences,
//   characters outside code page 850, combinations the PC keyboard lacks) is
//   dropped whole: none of its bytes ever comes out as typed text.
// - Shift with a cursor or editing key gives the plain key, as on the PC,
//   whose keyboard reports no Shift code for those keys.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "console/key.h"

namespace console {

class KeyDecoder {
 public:
  // How long an Esc may wait for the rest of a sequence before it counts as
  // the Esc key, unless ESCDELAY says otherwise.
  static constexpr double kEscTimeout = 0.05;
  // Past this an Esc key would feel dead: ESCDELAY is capped there.
  static constexpr double kMaxEscTimeout = 10.0;

  // The Esc timeout an ESCDELAY value asks for (milliseconds, as ncurses
  // reads it): kEscTimeout when unset, empty, negative or not a number,
  // kMaxEscTimeout at most. 0 is allowed: an Esc is a key as soon as nothing
  // follows it in the same read.
  static double esc_timeout_from(const char* escdelay);
  void set_esc_timeout(double seconds) { esc_timeout_ = seconds; }
  double esc_timeout() const { return esc_timeout_; }

  // Terminal input bytes, read at monotonic time `now`.
  void feed(std::string_view bytes, double now);
  // The next complete key in PC form, if any. Combinations without a PC code
  // are dropped. `now` resolves a pending lone Esc.
  std::optional<Key> next(double now);
  // When next() must be asked again to resolve a pending partial sequence.
  std::optional<double> pending_deadline() const;
  // Drops everything fed so far.
  void clear();
  // One more sequence that means `key` (from the terminal's key
  // capabilities); it wins over the built-in forms where both match.
  void add_sequence(std::string seq, Key key);

  // What the bytes at the front decode to.
  struct Parse {
    enum class Kind { key, drop, incomplete } kind;
    size_t length = 0;  // bytes used by the key or dropped
    Key key;
  };

 private:
  // `timed_out`: no byte came for the Esc timeout, so a partial sequence is
  // complete as it stands.
  Parse parse(std::string_view bytes, bool timed_out) const;

  std::string pending_;
  double pending_since_ = 0;  // arrival of the latest bytes
  double esc_timeout_ = kEscTimeout;
  std::map<std::string, Key, std::less<>> extra_;
};

}  // namespace console
