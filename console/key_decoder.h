// Terminal input to PC keys. The terminal sends bytes: UTF-8 characters,
// control bytes and escape sequences for function and cursor keys; a program
// of this layer sees keys in the PC form: one code page 850 byte, or 0
// followed by a scan code (F1 is 0, 59). Pure: time is passed in, so the
// lone-Esc rule is tested without sleeping.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace console {

class KeyDecoder {
 public:
  // How long an Esc may wait for the rest of a sequence before it counts as
  // the Esc key.
  static constexpr double kEscTimeout = 0.05;

  // Terminal input bytes, read at monotonic time `now`.
  void feed(std::string_view bytes, double now);
  // The next complete key in PC form, if any. Combinations without a PC code
  // are dropped. `now` resolves a pending lone Esc.
  std::optional<std::string> next(double now);
  // When next() must be asked again to resolve a pending partial sequence.
  std::optional<double> pending_deadline() const;
  // Drops everything fed so far.
  void clear();

 private:
  std::string pending_;
  double pending_since_ = 0;
};

}  // namespace console
