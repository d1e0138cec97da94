// Start-up, configuration files and the recovery routine.
#include <algorithm>
#include <string>
#include <string_view>

#include "console/ascii.h"
#include "console/capture.h"
#include "console/command_tail.h"
#include "console/cp850.h"
#include "console/errors.h"
#include "console/screen.h"
#include "console/serial_channel.h"
#include "console/shell.h"
#include "console/speaker.h"
#include "console/text_file.h"
#include "monitor/monitor.h"

namespace portvue {
namespace {

using console::Screen;

constexpr std::string_view kChangeDirectory = "CD C:\\ATELIER8\\ZK_BIN";
constexpr std::string_view kConfigNotice =
    "UTILISE le FICHIER DE CONFIGURATION PORTVUE.CFG  (COM2)";
constexpr std::string_view kTitle =
    "    ** LECTEUR du COM(X) affichage en HEXA      24/02/94  **   ";
constexpr std::string_view kConfigLabel = " configuration: ";
constexpr std::string_view kHelp =
    " APPUYER SUR [Ech] POUR FINIR .. SUR [F1] POUR ENTRER UNE CHAINE /COMx ";
constexpr std::string_view kErrorMark = "[ERREUR] ";
static_assert(kConfigNotice.size() == 55 && kTitle.size() == 63 && kConfigLabel.size() == 16 &&
              kHelp.size() == 71 && kErrorMark.size() == 9);

}  // namespace

std::string upper_case_letters(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = console::ascii::to_upper(c);
  return out;
}

bool names_port(std::string_view device_string) {
  if (device_string.size() < 5 || device_string[4] != ':') return false;
  const std::string name = upper_case_letters(device_string.substr(0, 4));
  return name == "COM1" || name == "COM2";
}

void Monitor::read_config(std::string_view file_name) {
  console::TextFile::open_read(file_name, kConfigFile);
  std::string line = console::TextFile::read_line(kConfigFile);
  // Files written on this host end their lines with LF alone, which the line
  // reading keeps (only CR ends a line there). Such a line ends at its LF too,
  // so that "COM2:9600,N,8,1" written by any editor opens its port; an LF can
  // never be part of a device string that opens.
  line.erase(std::min(line.find('\n'), line.size()));
  config_line = upper_case_letters(line);
  console::TextFile::close(kConfigFile);
}

// Only a serial port may be opened under the monitor's file number: a line
// naming a file would have every typed key written into that file. An empty
// line names no device at all, which the opening reports first (52), as it
// would for an empty device string.
void Monitor::open_port() {
  if (config_line.empty()) throw console::RunError(52);
  if (!names_port(config_line))
    throw console::RunError(64, {.subject = console::cp850_to_utf8(config_line)});
  console::SerialChannel::open(kPort, config_line);
}

void Monitor::finish_frame() {
  grid_column = kGridStartColumn;
  grid_row = kGridTop;
  Screen::set_color(7, 1);
  Screen::move_cursor(25, 19);
  Screen::write_text(kConfigLabel);
  Screen::write_text(config_line);
  Screen::write_text(" ");
  Screen::set_color(15, 1);
  Screen::move_cursor(25, 5);
  Screen::write_text(kHelp);
  Screen::set_color(7, 1);
  // The twentieth line end scrolls the window once; the row it brings in is
  // blank in the same colours, so every grid row ends up grey on blue. In
  // lines there is no grid to paint: twenty blank lines would only push the
  // title out of an editor's window.
  Screen::set_view(kGridTop, kGridBottom);
  const std::string blank_row(80, ' ');
  if (!line_mode)
    for (int i = 0; i < 20; ++i) Screen::write_line(blank_row);
  frame_done = true;
}

void Monitor::start() {
  // First of all, before the change of directory: a relative file name is
  // the operator's own, and a file that cannot be opened is refused (and
  // reported, the handler not armed yet) before any port is touched.
  console::capture::open_from_environment("PORTVUE_LOG", "portvue");
  line_mode = Screen::line_terminal();
  Screen::reset_view();
  Screen::clear();
  if (!console::command_tail().empty()) console::run_shell(kChangeDirectory);
  console::RunError::arm_handler();
  // Whatever the change of directory printed goes away.
  Screen::clear();
  Screen::move_cursor(22, 11);
  Screen::write_line(kConfigNotice);
  Screen::set_color(15, 1);
  Screen::move_cursor(2, 7);
  Screen::write_line(kTitle);
  Screen::set_color(7, 1);
  read_config("PORTVUE.CFG");
  finish_frame();
  open_port();
}

void Monitor::recover() {
  // What came before the failure is shown before the recovery's own mark.
  if (line_mode) show_open_line();
  console::close_all_channels();
  // PORTVUE.CFG failed before the frame was set up: set it up now, so the
  // fallback port runs in the same screen as after a refused device string.
  if (!frame_done) finish_frame();
  const int number = console::RunError::number();
  try {
    read_config("SECOURS1.CFG");
  } catch (const console::RunError& e) {
    console::capture::event("recovery: error " + std::to_string(number) +
                            ", SECOURS1.CFG unreadable: error " + std::to_string(e.code()));
    throw;
  }
  console::capture::event("recovery: error " + std::to_string(number) + ", SECOURS1.CFG " +
                          config_line);
  open_port();
  console::play_tone(2000, 2);
  console::play_tone(3000, 2);
  ++grid_row;
  // In lines every line is the bottom row's: each recovery leaves its mark,
  // where the grid shows it only once the grid has reached row 23.
  if (grid_row > kGridBottom || line_mode) {
    grid_row = kGridBottom;
    Screen::move_cursor(kGridBottom, 1);
    Screen::write_line(kErrorMark);
  }
}

}  // namespace portvue
