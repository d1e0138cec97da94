// The command-file interpreter: one field of the file per entry, shown,
// waited or sent, each closed by ";".
#include <algorithm>
#include <limits>
#include <string>

#include "console/capture.h"
#include "console/clock.h"
#include "console/number_text.h"
#include "console/screen.h"
#include "console/text_file.h"
#include "console/waits.h"
#include "runner/card_line.h"
#include "runner/runner.h"

namespace runner {

using console::Screen;
using console::TextFile;

namespace {

constexpr std::string_view kEntryEnd = ";";
constexpr std::string_view kPauseOpening = "[TEMPO:";
constexpr std::string_view kPauseClosing = "]";
constexpr std::string_view kEndBanner =
    "********************************** FIN DU FICHIER *****************************";
static_assert(kEndBanner.size() == 79);

void show_comment(std::string_view entry) {
  Screen::set_color(14, 1);
  Screen::write_line("");
  Screen::write_line(entry);
  Screen::set_color(7, 1);
}

}  // namespace

float pause_length(std::string_view entry) {
  const double seconds = console::number_from_text(entry.substr(1)) / 10.0;
  // A single holds no more than this; a longer pause is the longest one
  // (rounding such a double to single precision has no defined result).
  constexpr double kLongest = std::numeric_limits<float>::max();
  return static_cast<float>(std::clamp(seconds, -kLongest, kLongest));
}

namespace {

// "T" and a number of tenths of a second. Only the clock is looked at: a key
// typed meanwhile waits for the next entry. The longest pause sleeps like any
// other, in the event wait, until its deadline.
void pause_entry(std::string_view entry) {
  const float length = pause_length(entry);
  console::Stopwatch w;
  Screen::set_color(14, 7);
  Screen::write_text(kPauseOpening);
  std::string shown = console::number_text(length);
  if (!shown.empty() && shown.front() == ' ') shown.erase(0, 1);
  Screen::write_text(shown);
  Screen::write_text(kPauseClosing);
  Screen::set_color(7, 1);
  console::pause_for(length, w);
}

bool is_motion_order(std::string_view entry) {
  return entry.size() >= 2 && (entry[1] == 'H' || entry[1] == 'F');
}

}  // namespace

void run_command_file(Runner& r, CardLine& line) {
  TextFile::open_read(r.command_file_name, kCommandFile);
  long entries = 0;
  for (;;) {
    if (TextFile::at_end(kCommandFile) != 0) {
      Screen::write_line("");
      Screen::write_line("");
      Screen::write_text(kEndBanner);
      stop_run(line, "end of file");
    }
    if (line.take_key() == CardLine::Key::esc) stop_run(line, "Esc");
    const std::string entry = TextFile::read_field(kCommandFile);
    console::capture::event("entry " + std::to_string(++entries) + ": " + entry);
    if (entry.starts_with('\'')) {
      show_comment(entry);
    } else if (entry.starts_with('T')) {
      pause_entry(entry);
    } else if (is_motion_order(entry)) {
      send_motion_order(r, line, entry);
    } else {
      send_plain_order(line, entry);
    }
    Screen::write_text(kEntryEnd);
  }
}

}  // namespace runner
