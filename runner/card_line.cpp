/*
 * Connects the card dialogue's abstract line to the console library, passing calls straight to the
 * serial channel, keyboard and clock and translating only the keys.
 */
#include "runner/card_line.h"

#include "console/clock.h"
#include "console/screen.h"
#include "console/serial_channel.h"
#include "console/waits.h"
#include "runner/runner.h"

namespace runner {
namespace {

// The one place the runner tells its keys apart: Esc, or any other.
CardLine::Key key_of(console::Key key) {
  // An empty key means nothing was typed; counted as other, it would end an acknowledgement wait.
  if (key.empty()) return CardLine::Key::none;
  return key == console::Key::esc ? CardLine::Key::esc : CardLine::Key::other;
}

class SerialCardLine final : public CardLine {
 public:
  void send(std::string_view bytes) override { console::SerialChannel::write(kChannel, bytes); }
  int32_t bytes_waiting() override { return console::SerialChannel::bytes_waiting(kChannel); }
  std::string read(int32_t count) override { return console::SerialChannel::read(count, kChannel); }
  Key take_key() override { return key_of(console::Screen::poll_key()); }
  Key wait_key() override { return key_of(console::wait_for_key()); }
  double now() override { return console::monotonic_seconds(); }
  void wait(console::WaitFor what, std::optional<double> deadline) override {
    console::wait_for_event(what, deadline);
  }
};

}  // namespace

CardLine& program_line() {
  // Built at the first call and shared by later ones, so callers may keep the reference.
  static SerialCardLine line;
  return line;
}

void pause_on(CardLine& line, double seconds) {
  // The start is taken once, so an early wake sleeps on towards the same deadline; 0 seconds never
  // sleeps.
  const LineWatch w(line);
  while (!w.passed(seconds)) line.wait({}, w.deadline(seconds));
}

}  // namespace runner
