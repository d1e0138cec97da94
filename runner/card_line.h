// The card's line as the dialogue with the card sees it: bytes out and in,
// the operator's keyboard (every wait on the card also watches for the key
// that stops the run), a clock and a sleep.
//
// The program's line is serial channel 1, the screen's keyboard and the
// monotonic clock (program_line()). A test gives a line of its own whose
// clock moves only when the dialogue sleeps, so the dialogue's windows (the
// 8 s echo, the 30 s acknowledgement, the motion address letter's 5 s) are
// driven to the millisecond without waiting for them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "console/events.h"

namespace runner {

class CardLine {
 public:
  // What a look at the keyboard found.
  enum class Key { none, esc, other };

  virtual ~CardLine() = default;
  virtual void send(std::string_view bytes) = 0;
  virtual int32_t bytes_waiting() = 0;
  virtual std::string read(int32_t count) = 0;
  // One look at the keyboard; a key found is taken.
  virtual Key take_key() = 0;
  // Waits for one key and takes it (never Key::none).
  virtual Key wait_key() = 0;
  // Monotonic seconds.
  virtual double now() = 0;
  // Sleeps until what `what` watches may have changed or `deadline` (on
  // now()'s clock) has passed. May return early: the caller looks again.
  virtual void wait(console::WaitFor what, std::optional<double> deadline) = 0;
};

// The program's line: channel 1, the screen's keyboard, the monotonic clock.
CardLine& program_line();

// A wait's start on a line's clock: `LineWatch w(line); while
// (!w.passed(8.0)) ...`.
class LineWatch {
 public:
  explicit LineWatch(CardLine& line) : line_(line), start_(line.now()) {}
  bool passed(double seconds) const { return line_.now() - start_ >= seconds; }
  double deadline(double seconds) const { return start_ + seconds; }

 private:
  CardLine& line_;
  double start_;
};

// A pause on the line's clock that looks at nothing.
void pause_on(CardLine& line, double seconds);

}  // namespace runner
