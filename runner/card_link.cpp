// The character-level dialogue with the card: one character sent and its echo
// checked, the acknowledgement wait, the start-up exchange and the reset.
#include <string>

#include "console/ascii.h"
#include "console/capture.h"
#include "console/clock.h"
#include "console/errors.h"
#include "console/events.h"
#include "console/screen.h"
#include "console/serial_channel.h"
#include "console/waits.h"
#include "runner/runner.h"

namespace runner {

using console::Screen;
using console::SerialChannel;
using console::Stopwatch;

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

void drop_waiting_bytes() {
  const int32_t waiting = SerialChannel::bytes_waiting(kChannel);
  if (waiting != 0) SerialChannel::read(waiting, kChannel);
}

}  // namespace

void send_echoed(std::string_view c, std::string_view address) {
  drop_waiting_bytes();
  for (;;) {
    console::pause_for(kSendDelay);
    SerialChannel::write(kChannel, c);
    Stopwatch w;
    // The echo is hardly ever there yet: the wait comes before the first
    // look, and its own look at the line (it returns at once for an echo
    // that came) stands for a read of an empty device, one system call per
    // character fewer.
    console::wait_for_event({.bytes = true}, w.deadline(kEchoTimeout));
    for (;;) {
      // The buffer first: an echo that is there counts, even when the
      // program itself was held past the window (stopped, swapped out).
      if (SerialChannel::bytes_waiting(kChannel) != 0) break;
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
      console::wait_for_event({.bytes = true}, w.deadline(kEchoTimeout));
    }
    std::string e;
    do {
      e = SerialChannel::read(1, kChannel);
      if (e == c) return;
    } while (SerialChannel::bytes_waiting(kChannel) != 0);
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

void wait_ack(std::string_view expected) {
  for (;;) {
    Stopwatch w;
    for (;;) {
      const bool waiting = SerialChannel::bytes_waiting(kChannel) != 0;
      if (!waiting && w.passed(kAckTimeout)) {
        console::capture::event("acknowledgement time-out");
        Screen::set_color(12, 1);
        Screen::write_line("");
        Screen::write_line(kTimeOut);
        Screen::set_color(7, 1);
        return;
      }
      if (key_typed()) stop_run("key during a wait");
      if (waiting) break;
      console::wait_for_event({.keys = true, .bytes = true}, w.deadline(kAckTimeout));
    }
    const std::string byte = SerialChannel::read(1, kChannel);
    if (byte == expected) {
      Screen::set_color(12, 1);
      Screen::write_text(byte);
      Screen::set_color(7, 1);
      return;
    }
    // Any other byte is dropped and the wait starts afresh.
  }
}

void sync_card() {
  drop_waiting_bytes();
  std::string response;
  while (response != kStartupAnswer) {
    // The operator's way out when the card never answers: Esc, seen once per
    // pass, resets the card and ends the run as Esc between entries does.
    // Other keys are dropped, one per pass.
    if (esc_typed()) stop_run("Esc during the start-up exchange");
    Screen::write_text(kStartupLetter);
    send_echoed(kStartupLetter, kStartupLetter);
    console::pause_for(kStartupPause);
    if (SerialChannel::bytes_waiting(kChannel) != 0) response = SerialChannel::read(1, kChannel);
  }
}

void reset_card() {
  Screen::write_line("");
  Screen::set_color(15, 1);
  Screen::tab_to(20);
  Screen::write_line(kResetHeading);
  Screen::set_color(7, 1);
  for (std::string_view c : {"A", "R", "R"}) send_echoed(c, "A");
  console::close_all_channels();
  wait_key();
  console::close_all_channels();
}

void stop_run(std::string_view why) {
  console::capture::end(why);
  reset_card();
  console::end_program();
}

}  // namespace runner
