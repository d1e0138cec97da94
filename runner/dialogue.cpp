// Port choice and opening, the command-file listing and prompt, the status
// row, and the program's error report.
#include <cstdint>
#include <string>

#include "console/capture.h"
#include "console/command_tail.h"
#include "console/errors.h"
#include "console/number_text.h"
#include "console/screen.h"
#include "console/serial_channel.h"
#include "console/shell.h"
#include "runner/runner.h"

namespace runner {

using console::Screen;

namespace {

constexpr std::string_view kPortMessage = " Ouverture du port RS232 ";
constexpr std::string_view kListing = "Dir *.dat /W";
constexpr std::string_view kFilePrompt = "Nom du fichier de commande?: ";
constexpr std::string_view kStatusText = "[ECH]: STOP EXECUTION:             Fichier en cours:";
constexpr std::string_view kErrorHeading = " DEFAUT DE DIALOGUE. ERR n\xF8:";

static_assert(kPortMessage.size() == 25);
static_assert(kFilePrompt.size() == 29);
static_assert(kStatusText.size() == 52);
static_assert(kErrorHeading.size() == 28);

std::string without_sign_blank(std::string text) {
  if (!text.empty() && text.front() == ' ') text.erase(0, 1);
  return text;
}

}  // namespace

void choose_port(Runner& r) {
  // Anything but blanks after the program's name selects COM1.
  const std::string tail = console::command_tail();
  r.port_number = tail.find_first_not_of(' ') == std::string::npos ? 2 : 1;
  r.device_string =
      "COM" + without_sign_blank(console::number_text(int32_t{r.port_number})) + ":9600,N,8,2";
  Screen::set_color(14, 1);
  Screen::move_cursor(12, 25);
  Screen::write_text(kPortMessage);
  Screen::write_line(r.device_string);
  Screen::set_color(7, 1);
}

void open_port_and_choose_file(Runner& r) {
  // A capture file that cannot be opened is refused before the port is.
  console::capture::open_from_environment("KV360_LOG", "kv360");
  console::SerialChannel::open(kChannel, r.device_string);
  Screen::clear_view();
  console::run_shell(kListing);
  Screen::set_color(0, 7);
  Screen::reset_view();
  Screen::move_cursor(25, 1);
  r.command_file_name = Screen::prompt_text(kFilePrompt);
  if (r.command_file_name.empty()) {
    // The operator changed his mind: the card has received nothing.
    console::capture::end("no command file");
    Screen::set_color(7, 1);
    Screen::clear();
    console::close_all_channels();
    console::end_program();
  }

  // The status row is written once with the window at rows 1-25, then again
  // after the frame is redrawn, so that a name too long for row 25 has
  // scrolled into the window the first time and row 25 keeps the text alone.
  Screen::move_cursor(25, 1);
  Screen::write_text(std::string(79, ' '));
  Screen::move_cursor(25, 1);
  Screen::write_text(kStatusText);
  Screen::write_line(r.command_file_name);
  Screen::set_color(7, 1);
  Screen::set_view(2, 24);
  Screen::clear_view();
  draw_frame();
  Screen::set_color(0, 7);
  Screen::move_cursor(25, 1);
  Screen::write_text(kStatusText);
  Screen::write_text(r.command_file_name);
  Screen::set_color(7, 1);
  Screen::move_cursor(24, 1);
}

void report_dialogue_error(int number) {
  console::capture::end("error " + std::to_string(number));
  Screen::set_color(12, 1);
  Screen::write_line("");
  Screen::write_text(kErrorHeading);
  Screen::write_number(static_cast<int16_t>(number), true);
  Screen::set_color(7, 1);
  console::capture::flush();  // the key may be a long time coming
  wait_key();
  Screen::clear();
  console::end_program();
}

}  // namespace runner
