// Plain and motion orders on the wire.
#include <cmath>
#include <limits>
#include <string>

#include "console/capture.h"
#include "console/number_text.h"
#include "console/run_error.h"
#include "console/screen.h"
#include "runner/card_line.h"
#include "runner/runner.h"

namespace runner {

using console::Screen;

namespace {

constexpr double kAddressPause = 0.1;
constexpr double kAddressEchoWait = 5.0;
constexpr std::string_view kAck = "!";
constexpr std::string_view kAddressFault = " DEFAUT DE D'IDENTIFICATION. ADRESSE KV360:";
static_assert(kAddressFault.size() == 43);

bool acknowledged(std::string_view entry) {
  return entry == "ARM" || entry == "ARA" || entry.substr(0, 2) == "AV";
}

// Nearest integer, ties to even.
double round_even(double v) {
  if (std::fabs(v - std::trunc(v)) == 0.5) return 2.0 * std::round(v / 2.0);
  return std::round(v);
}

// Position (0-based) of the first `letter` at or after the fifth character.
std::string::size_type find_from_fifth(std::string_view entry, char letter) {
  if (entry.size() < 5) return std::string::npos;
  return entry.find(letter, 4);
}

// The address letter, sent until the card echoes it. Each attempt shows the
// letter, waits 0.1 s, sends it and waits up to 5 s for one byte. A wrong
// byte, or silence, with nothing else waiting gives the address fault message.
// Once an attempt has failed the operator may leave with any key: the card is
// reset and the run ends, as a key during the order's acknowledgement wait
// would have done.
void send_address(CardLine& line, std::string_view address) {
  bool retrying = false;
  const auto stop_on_key = [&] {
    if (retrying && line.take_key() != CardLine::Key::none) stop_run(line, "key during a wait");
  };
  for (;;) {
    stop_on_key();
    Screen::write_text(address);
    pause_on(line, kAddressPause);
    line.send(address);
    const LineWatch w(line);
    bool silent = false;
    while (line.bytes_waiting() == 0) {
      if (w.passed(kAddressEchoWait)) {
        silent = true;
        break;
      }
      stop_on_key();
      line.wait({.keys = retrying, .bytes = true}, w.deadline(kAddressEchoWait));
    }
    retrying = true;
    std::string echo;
    if (!silent) {
      echo = line.read(1);
      if (echo == address) return;
      if (line.bytes_waiting() != 0) continue;  // next byte, next attempt
    }
    console::capture::event("address fault: card " + std::string(address) +
                            (silent ? std::string(", no echo") : ", echo " + echo));
    Screen::set_color(12, 7);
    Screen::write_text(kAddressFault);
    Screen::write_line(address);
    Screen::set_color(7, 1);
  }
}

}  // namespace

void send_plain_order(CardLine& line, std::string_view entry) {
  Screen::set_color(15, 1);
  const std::string_view address = entry.substr(0, 1);
  for (size_t i = 0; i < entry.size(); ++i) {
    const std::string_view c = entry.substr(i, 1);
    Screen::write_text(c);
    send_echoed(line, c, address);
  }
  if (acknowledged(entry)) wait_ack(line, kAck);
}

BytePair byte_pair(float value) {
  BytePair p;
  const double rounded = round_even(value);
  if (!(std::fabs(rounded) < 2147483648.0)) {
    // No 32-bit integer holds it: the value cannot be sent.
    p.high = std::numeric_limits<double>::infinity();
    return p;
  }
  p.high = std::trunc(rounded / 256.0);
  p.low = value - 256.0f * static_cast<float>(p.high);
  return p;
}

std::string to_byte(double value) {
  const double b = round_even(value);
  if (!(b >= 0 && b <= 255)) throw console::RunError(5);
  return std::string(1, static_cast<char>(static_cast<unsigned char>(b)));
}

void send_motion_order(Runner& r, CardLine& line, std::string_view entry) {
  MotionParameters& m = r.motion;
  auto p = find_from_fifth(entry, 'G');
  if (p == std::string::npos) p = find_from_fifth(entry, 'D');
  if (p != std::string::npos) {
    m.separator = std::string(entry.substr(p, 1));
    m.first_value = static_cast<float>(console::number_from_text(entry.substr(3, p - 3)));
    m.second_value = static_cast<float>(console::number_from_text(entry.substr(p + 1)));
  }
  const BytePair first = byte_pair(m.first_value);
  const BytePair second = byte_pair(m.second_value);

  const std::string_view address = entry.substr(0, 1);
  send_address(line, address);
  const std::string_view second_char = entry.substr(1, 1);
  const std::string_view third_char = entry.size() > 2 ? entry.substr(2, 1) : std::string_view();
  send_echoed(line, second_char, address);
  Screen::write_text(second_char);
  send_echoed(line, third_char, address);
  Screen::write_text(third_char);
  send_echoed(line, to_byte(first.high), address);
  send_echoed(line, to_byte(first.low), address);
  Screen::write_number(m.first_value, false);
  send_echoed(line, m.separator, address);
  Screen::write_text(m.separator);
  send_echoed(line, to_byte(second.high), address);
  send_echoed(line, to_byte(second.low), address);
  Screen::write_number(m.second_value, false);
  wait_ack(line, kAck);
}

}  // namespace runner
