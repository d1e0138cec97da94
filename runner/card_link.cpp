// The character-level dialogue with the card: one character sent and its echo
// checked, the acknowledgement wait, the start-up exchange and the reset.
#include <string>

#include "console/ascii.h"
#include "console/capture.h"
#include "console/errors.h"
#include "console/screen.h"
#include "runner/card_line.h"
#include "runner/runner.h"

namespace runner {

using console::Screen;

namespace {

constexpr double kSendDelay = 0.0001;
constexpr double kEchoTimeout = 8.0;
constexpr double kAckTimeout = 30.0;
constexpr double kStartupPause = 0.05;
constexpr std::string_view kRetryByte = "!";
constexpr std::string_view kStartupLetter = "A";
constexpr std::string_view kStartupAnswer = "?";

constexpr std::string_view kEchoFault = " DEFAUT D'IDENTIFICATION. ADRESSE KV360:";
constexpr std::string_view kTimeOut = " * TPS d\x82pass\x82 * ";
constexpr std::string_view kResetHeading = "* RESET DE LA CARTE *";
static_assert(kEchoFault.size() == 40);
static_assert(kTimeOut.size() == 17);
static_assert(kResetHeading.size() == 21);

// "41" for "A": how the capture names a byte.
std::string hex_of(std::string_view c) {
  std::string out;
  for (char ch : c) {
    const auto b = static_cast<unsigned char>(ch);
    out += console::ascii::hex_digit(b >> 4);
    out += console::ascii::hex_digit(b);
  }
  return out.empty() ? "nothing" : out;
}

void drop_waiting_bytes(CardLine& line) {
  const int32_t waiting = line.bytes_waiting();
  if (waiting != 0) line.read(waiting);
}

}  // namespace

void send_echoed(CardLine& line, std::string_view c, std::string_view address) {
  drop_waiting_bytes(line);
  for (;;) {
    pause_on(line, kSendDelay);
    line.send(c);
    const LineWatch w(line);
    // The echo is hardly ever there yet: the wait comes before the first
    // look, and its own look at the line (it returns at once for an echo
    // that came) stands for a read of an empty device, one system call per
    // character fewer.
    line.wait({.bytes = true}, w.deadline(kEchoTimeout));
    for (;;) {
      // The buffer first: an echo that is there counts, even when the
      // program itself was held past the window (stopped, swapped out).
      if (line.bytes_waiting() != 0) break;
      if (w.passed(kEchoTimeout)) {
        console::capture::event("echo time-out: sent " + hex_of(c) + ", card " +
                                std::string(address));
        Screen::set_color(12, 1);
        Screen::write_line("");
        Screen::write_text(kEchoFault);
        Screen::write_line(address);
        Screen::set_color(7, 1);
        return;
      }
      line.wait({.bytes = true}, w.deadline(kEchoTimeout));
    }
    std::string e;
    do {
      e = line.read(1);
      if (e == c) return;
    } while (line.bytes_waiting() != 0);
    // The card asks for the character again with "!"; any other wrong echo
    // is let pass without a word (on the screen).
    if (e != kRetryByte) {
      console::capture::event("wrong echo: sent " + hex_of(c) + ", got " + hex_of(e) + ", card " +
                              std::string(address));
      return;
    }
    console::capture::event("echo retry: sent " + hex_of(c) + ", card " + std::string(address) +
                            " asks again");
  }
}

void wait_ack(CardLine& line, std::string_view expected) {
  for (;;) {
    const LineWatch w(line);
    for (;;) {
      const bool waiting = line.bytes_waiting() != 0;
      if (!waiting && w.passed(kAckTimeout)) {
        console::capture::event("acknowledgement time-out");
        Screen::set_color(12, 1);
        Screen::write_line("");
        Screen::write_line(kTimeOut);
        Screen::set_color(7, 1);
        return;
      }
      if (line.take_key() != CardLine::Key::none) stop_run(line, "key during a wait");
      if (waiting) break;
      line.wait({.keys = true, .bytes = true}, w.deadline(kAckTimeout));
    }
    const std::string byte = line.read(1);
    if (byte == expected) {
      Screen::set_color(12, 1);
      Screen::write_text(byte);
      Screen::set_color(7, 1);
      return;
    }
    // Any other byte is dropped and the wait starts afresh.
  }
}

void sync_card(CardLine& line) {
  drop_waiting_bytes(line);
  std::string response;
  while (response != kStartupAnswer) {
    // The operator's way out when the card never answers: Esc, seen once per
    // pass, resets the card and ends the run as Esc between entries does.
    // Other keys are dropped, one per pass.
    if (line.take_key() == CardLine::Key::esc) stop_run(line, "Esc during the start-up exchange");
    Screen::write_text(kStartupLetter);
    send_echoed(line, kStartupLetter, kStartupLetter);
    pause_on(line, kStartupPause);
    if (line.bytes_waiting() != 0) response = line.read(1);
  }
}

void reset_card(CardLine& line) {
  Screen::write_line("");
  Screen::set_color(15, 1);
  Screen::tab_to(20);
  Screen::write_line(kResetHeading);
  Screen::set_color(7, 1);
  for (std::string_view c : {"A", "R", "R"}) send_echoed(line, c, "A");
  console::close_all_channels();
  wait_key(line);
  console::close_all_channels();
}

void stop_run(CardLine& line, std::string_view why) {
  console::capture::end(why);
  reset_card(line);
  console::end_program();
}

}  // namespace runner
