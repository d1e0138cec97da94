// Screen: the global ScreenModel, when its changes reach the terminal, the
// keyboard poll and the prompted line input.
//
// Output is immediate to the eye but not one write() per character: a change
// is sent at once when the last frame went out 16 ms ago or more, otherwise
// with the first Screen operation after that or by the event wait when that
// frame's time comes (it sleeps no longer than that while a change is
// unsent), and always before any other blocking call (a serial read, the
// tone queue, a shell command flush first). A stream of writes thus costs
// one frame per 16 ms, busy or idle, while a lone echoed character still
// shows at once.
//
// When standard output is not a terminal there are no escape sequences at
// all: the items written become a plain teletype transcript, each byte as its
// glyph in UTF-8 and each line end as "\n".
#include "console/screen.h"

#include <sys/prctl.h>

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include "console/clock.h"
#include "console/cp850.h"
#include "console/errors.h"
#include "console/events.h"
#include "console/host/terminal.h"
#include "console/line_editor.h"
#include "console/number_text.h"

namespace console {
namespace {

constexpr double kFrameInterval = 0.016;
constexpr std::string_view kRestart =
    "Recommencer depuis le d\x82"
    "but";
constexpr std::string_view kBreak = "*Rupture*";

// The teletype transcript of a redirected output. It drives the model byte by
// byte (the item rule is the model's: a line end first when the item does not
// fit, then the character rule for each byte) and notes what a teletype
// would print.
class Transcript {
 public:
  explicit Transcript(ScreenModel& model) : model_(model) {}

  void item(std::string_view text) {
    if (text.empty()) return;
    const size_t room = static_cast<size_t>(ScreenModel::kCols + 1 - model_.cursor_column());
    if (text.size() > room && model_.cursor_column() != 1) line_end();
    for (char c : text) put(static_cast<uint8_t>(c));
  }

  void line_end() {
    model_.line_end();
    newline();
  }

  void put(uint8_t b) {
    const int before = model_.cursor_column();
    model_.put_char(b);
    const int after = model_.cursor_column();
    switch (b) {
      case 10:
      case 13:
        newline();
        break;
      case 9:
        if (after > before) {
          blanks(after - before);
        } else {
          newline();
          blanks(after - 1);
        }
        break;
      case 7:
      case 11:
      case 12:
      case 28:
      case 29:
      case 30:
      case 31:
        break;  // beeps and cursor moves leave no trace on paper
      default:
        // A wrap at column 80 is the screen's width, not a line end: a file
        // keeps the text whole, so a report can be searched for as one line.
        out_ += cp850_glyph_utf8(b);
        open_ = true;
    }
  }

  // After the model's own tab_to: what it did, as blanks or a line end.
  void tabbed(int before, int after) {
    if (after < before) {
      newline();
      blanks(after - 1);
    } else {
      blanks(after - before);
    }
  }

  // A clear or a cursor jump: a teletype can only start a fresh line.
  void jump() {
    if (open_) newline();
  }

  std::string& pending() { return out_; }

 private:
  void newline() {
    out_ += '\n';
    open_ = false;
  }
  void blanks(int n) {
    if (n <= 0) return;
    out_.append(static_cast<size_t>(n), ' ');
    open_ = true;
  }

  ScreenModel& model_;
  std::string out_;
  bool open_ = false;
};

struct State {
  ScreenModel model;
  Transcript transcript{model};
  std::optional<host::Renderer> renderer;
  bool started = false;
  bool stopped = false;
  bool terminal = false;  // output is a terminal (else the transcript)
  double last_flush = -1e9;  // when the last frame went out
  bool unsent = false;       // a change since then
  bool gathering = false;    // see Screen::gather
  double coarse_resolution = 1.0;
  Screen::CursorShape cursor = Screen::CursorShape::hidden;
};

State& st() {
  static State s;
  return s;
}

bool teletype() { return st().started && !st().terminal; }

// The coarse clock: the last timer tick, one resolution behind at most. On
// some hosts the exact clock costs tens of nanoseconds, and a monitor changes
// the screen five times per received byte.
double coarse_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double coarse_resolution() {
  timespec r{};
  if (::clock_getres(CLOCK_MONOTONIC_COARSE, &r) != 0) return 1.0;  // never trusted
  return static_cast<double>(r.tv_sec) + static_cast<double>(r.tv_nsec) * 1e-9;
}

// Sends the pending frame when it is due.
void flush_if_due() {
  State& s = st();
  if (!s.started || s.stopped || !s.unsent) return;
  // Most of a frame's interval is ruled out by the coarse clock alone; only
  // its last tick needs the exact one.
  if (coarse_seconds() + s.coarse_resolution - s.last_flush < kFrameInterval) return;
  const double since = monotonic_seconds() - s.last_flush;
  if (since < kFrameInterval) return;
  // A loop that never comes back to its wait still gets a frame per interval.
  if (s.gathering && since < 2 * kFrameInterval) return;
  Screen::flush();
}

// Called after every operation.
void after_change() {
  st().unsent = true;
  flush_if_due();
}

void update_signal_restore() {
  State& s = st();
  if (s.terminal) host::terminal::set_signal_restore(s.renderer->restore_sequence(s.model));
}

}  // namespace

ScreenModel& Screen::model() { return st().model; }

// ------------------------------------------------------------ operations

void Screen::clear() {
  st().model.clear();
  if (teletype()) st().transcript.jump();
  after_change();
}

void Screen::clear_view() {
  st().model.clear_view();
  if (teletype()) st().transcript.jump();
  after_change();
}

void Screen::set_view(int top, int bottom) {
  st().model.set_view(top, bottom);
  if (teletype()) st().transcript.jump();
  after_change();
}

void Screen::reset_view() {
  st().model.reset_view();
  if (teletype()) st().transcript.jump();
  after_change();
}

void Screen::set_color(std::optional<int> foreground, std::optional<int> background) {
  st().model.set_color(foreground, background);
  after_change();
}

void Screen::move_cursor(std::optional<int> row, std::optional<int> column) {
  const int before = st().model.cursor_row();
  st().model.move_cursor(row, column);
  if (teletype() && st().model.cursor_row() != before) st().transcript.jump();
  after_change();
}

void Screen::write_text(std::string_view text) {
  if (teletype())
    st().transcript.item(text);
  else
    st().model.write_text(text);
  after_change();
}

void Screen::write_line(std::string_view text) {
  if (teletype()) {
    st().transcript.item(text);
    st().transcript.line_end();
  } else {
    st().model.write_line(text);
  }
  after_change();
}

namespace {
template <typename T>
void write_number_item(T value, bool end_line) {
  if (teletype()) {
    std::string text = number_text(value);
    text.push_back(' ');
    st().transcript.item(text);
    if (end_line) st().transcript.line_end();
  } else {
    st().model.write_number(value, end_line);
  }
  after_change();
}
}  // namespace

void Screen::write_number(int16_t value, bool end_line) {
  write_number_item(static_cast<int32_t>(value), end_line);
}
void Screen::write_number(int32_t value, bool end_line) { write_number_item(value, end_line); }
void Screen::write_number(float value, bool end_line) { write_number_item(value, end_line); }

void Screen::tab_to(int column) {
  const int before = st().model.cursor_column();
  st().model.tab_to(column);
  if (teletype()) st().transcript.tabbed(before, st().model.cursor_column());
  after_change();
}

// ------------------------------------------------------------ keyboard

std::string Screen::poll_key() {
  flush_if_due();
  if (!st().started) return {};
  host::terminal::pump_input();
  std::optional<std::string> key = host::terminal::next_key();
  return key ? std::move(*key) : std::string();
}

void Screen::discard_keys() { host::terminal::discard_input(); }

std::string Screen::prompt_text(std::string_view prompt) {
  State& s = st();
  for (;;) {
    write_text(prompt);
    LineEditor editor(s.model);
    LineEditor::Result result = LineEditor::Result::editing;
    while (result == LineEditor::Result::editing) {
      std::string key = poll_key();
      if (key.empty()) {
        set_cursor(editor.insert_mode() ? CursorShape::block : CursorShape::underline);
        wait_for_event({.keys = true}, std::nullopt);
        continue;
      }
      result = editor.key(key);
      after_change();
    }
    set_cursor(CursorShape::hidden);
    if (result == LineEditor::Result::broken) {
      // The editor has put the cursor after the typed text.
      discard_keys();
      if (teletype()) s.transcript.pending() += cp850_to_utf8(editor.line());
      // Right after the typed text, through the character rule: not an item,
      // which could start a new line first.
      for (char c : kBreak) {
        if (teletype())
          s.transcript.put(static_cast<uint8_t>(c));
        else
          s.model.put_char(static_cast<uint8_t>(c));
      }
      after_change();
      try {
        close_all_channels();
      } catch (const RunError&) {
      }
      if (!redirected()) wait_return_key();
      shut_down();
      std::fflush(nullptr);
      _exit(0);
    }
    if (teletype()) {
      // The editor drew the line on the model only; paper gets it once.
      s.transcript.pending() += cp850_to_utf8(editor.line());
      s.transcript.pending() += '\n';
    }
    const TextField field = take_text_field(editor.line());
    if (field.valid) return field.text;
    write_line("");
    write_line(kRestart);
  }
}

// ------------------------------------------------------------ host side

void Screen::start() {
  State& s = st();
  if (s.started) return;
  host::terminal::start();
  // The card link waits 0.1 ms before every character; the default timer
  // slack of 50 us would stretch each of those waits by half.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  s.terminal = host::terminal::output_is_terminal();
  if (s.terminal) {
    s.renderer.emplace(host::terminal::escape_table());
    int rows = 0, columns = 0;
    if (host::terminal::size(rows, columns)) s.renderer->set_size(rows, columns);
    s.renderer->invalidate();
    update_signal_restore();
  }
  s.cursor = CursorShape::hidden;
  s.coarse_resolution = coarse_resolution();
  s.started = true;
  std::atexit([] { Screen::stop(); });
}

void Screen::flush() {
  State& s = st();
  if (!s.started || s.stopped) return;
  s.unsent = false;
  s.gathering = false;
  if (!s.terminal) {
    s.model.take_beeps();
    if (!s.transcript.pending().empty()) {
      host::terminal::write_out(s.transcript.pending());
      s.transcript.pending().clear();
      s.last_flush = monotonic_seconds();
    }
    return;
  }
  if (host::terminal::take_repaint_request()) {
    int rows = 0, columns = 0;
    if (host::terminal::size(rows, columns)) s.renderer->set_size(rows, columns);
    s.renderer->invalidate();
  }
  std::string frame;
  s.renderer->frame(s.model, s.cursor, frame);
  if (frame.empty()) return;
  s.last_flush = monotonic_seconds();
  host::terminal::write_out(frame);
  update_signal_restore();
}

bool Screen::frame_unsent() {
  const State& s = st();
  return s.started && !s.stopped && s.unsent;
}

double Screen::next_frame_time() { return st().last_flush + kFrameInterval; }

void Screen::gather() { st().gathering = true; }

void Screen::set_cursor(CursorShape shape) {
  st().cursor = shape;
  after_change();
}

void Screen::stop() {
  State& s = st();
  if (!s.started || s.stopped) return;
  flush();
  s.stopped = true;
  host::terminal::stop(s.terminal ? s.renderer->restore_sequence(s.model) : std::string());
}

bool Screen::redirected() { return isatty(STDIN_FILENO) == 0 || isatty(STDOUT_FILENO) == 0; }

}  // namespace console
