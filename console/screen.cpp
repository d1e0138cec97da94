// Screen: the global ScreenModel, when its changes reach the terminal, and
// the prompted line input (the keyboard's queue is screen_keys.cpp's).
//
// Output is immediate to the eye but not one write() per character: when a
// frame goes is FramePacer's rule (at once after a quiet spell, one per 16 ms
// while busy, never held when the program blocks), asked by every Screen
// operation and by the event wait. Frames never wait for the terminal: one
// that the terminal cannot take now is finished when it can, and the next
// one is the difference from what it got; meanwhile the model goes on.
//
// When standard output is not a terminal, or is one that cannot address its
// cursor (TERM=dumb, an editor's shell buffer), there are no escape
// sequences at all: the items written become a plain teletype transcript,
// each byte as its glyph in the locale's codeset and each line end as "\n".
#include "console/screen.h"

#include <cstdio>
#include <optional>
#include <string>

#include "console/clock.h"
#include "console/cp850.h"
#include "console/errors.h"
#include "console/events.h"
#include "console/frame_pacer.h"
#include "console/host/event_poll.h"
#include "console/host/seam.h"
#include "console/host/system_clock.h"
#include "console/host/terminal.h"
#include "console/line_editor.h"
#include "console/number_text.h"
#include "console/renderer.h"
#include "console/waits.h"

namespace console {
namespace {

using Moment = FramePacer::Moment;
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
        out_ += terminal_charset().glyph(b);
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
  std::optional<Renderer> renderer;
  bool started = false;
  bool stopped = false;
  bool terminal = false;  // output is a terminal (else the transcript)
  FramePacer pacer;
  double coarse_resolution = 1.0;
  unsigned gathered_operations = 0;  // since the last look at the clock while gathering
  double last_output_try = 0;        // the last write to a terminal that was full
  // What the signal restore text was made for (it names the prompt's row,
  // and undoes a cursor shape once one was shown).
  Renderer::PromptPlace restore_place;
  bool restore_styled = false;
  bool restore_region = false;
  Screen::CursorShape cursor = Screen::CursorShape::hidden;
};

State& st() {
  static State s;
  return s;
}

bool teletype() { return st().started && !st().terminal; }

// The coarse clock (host/system_clock.h): a monitor changes the screen five
// times per received byte, and the exact clock may cost tens of nanoseconds.
double coarse_seconds() { return host::use<host::SystemClock>().coarse_seconds(); }

// Makes the next frame and hands it to the terminal.
void render(double now) {
  State& s = st();
  if (host::terminal::take_repaint_request()) {
    int rows = 0, columns = 0;
    if (host::terminal::size(rows, columns)) s.renderer->set_size(rows, columns);
    s.renderer->invalidate();
  }
  std::string& frame = host::terminal::frame_buffer();
  s.renderer->frame(s.model, s.cursor, frame);
  if (frame.empty()) {
    s.pacer.nothing_to_send();
    return;
  }
  s.pacer.sent(now);
  // The restore text names the prompt's row and undoes what frames left set
  // (a cursor shape, the scroll region): made again only when one of those
  // changed, and before the frame goes, so that a signal that ends the
  // program during its output finds it right.
  const Renderer::PromptPlace place = s.renderer->prompt_place(s.model);
  const bool styled = s.renderer->cursor_styled();
  const bool region = s.renderer->region_set();
  if (place != s.restore_place || styled != s.restore_styled || region != s.restore_region) {
    s.restore_place = place;
    s.restore_styled = styled;
    s.restore_region = region;
    host::terminal::set_signal_restore(s.renderer->restore_sequence(s.model));
  }
  host::terminal::begin_frame_output();
  s.pacer.set_terminal_full(host::terminal::output_pending());
}

void send_transcript() {
  State& s = st();
  s.pacer.sent(monotonic_seconds());
  s.model.take_beeps();
  if (!s.transcript.pending().empty()) {
    host::terminal::write_out(s.transcript.pending());
    s.transcript.pending().clear();
  }
}

// Goes on with a frame the terminal has not taken yet, then makes the next
// one if the pacer says so.
void send_if_due(Moment moment, double now) {
  State& s = st();
  if (!s.started || s.stopped) return;
  if (!s.terminal) {
    if (s.pacer.due(now, moment)) send_transcript();
    return;
  }
  if (s.pacer.terminal_full()) {
    host::terminal::send_frame();
    s.last_output_try = now;
    s.pacer.set_terminal_full(host::terminal::output_pending());
  }
  if (s.pacer.due(now, moment)) render(now);
}

// Called after every operation: sends the frame when a program draws on
// without waiting (the wait sends it otherwise).
void after_change() {
  State& s = st();
  // Only the first change since the last frame is timed.
  const bool first = !s.pacer.unsent();
  double coarse = first ? coarse_seconds() : 0;
  s.pacer.changed(coarse);
  if (!s.started || s.stopped) return;
  // While a wait has gathered bytes for the frame, the frame goes when the
  // program comes back to its wait; only a loop that never does is looked
  // after, every so many operations.
  if (s.pacer.gathering() && ++s.gathered_operations % 256 != 0) return;
  if (!first) coarse = coarse_seconds();
  const double ahead = coarse + s.coarse_resolution;
  if (s.pacer.terminal_full()) {
    // A terminal that took nothing more: one try per interval, not per operation.
    if (ahead < s.last_output_try + FramePacer::kInterval) return;
  } else if (ahead < s.pacer.operation_due_at()) {
    return;
  }
  send_if_due(Moment::operation, monotonic_seconds());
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

// ------------------------------------------------------------ line input

std::string Screen::prompt_text(std::string_view prompt) {
  State& s = st();
  for (;;) {
    write_text(prompt);
    LineEditor editor(s.model);
    LineEditor::Result result = LineEditor::Result::editing;
    while (result == LineEditor::Result::editing) {
      const Key key = wait_for_key(
          [&] { set_cursor(editor.insert_mode() ? CursorShape::block : CursorShape::underline); });
      if (key == Key::esc && input_ended()) {
        // No Enter will come: a line never confirmed is not taken, and the
        // answer is the empty text. (An Esc typed last would have erased the
        // line all the same.)
        set_cursor(CursorShape::hidden);
        if (teletype()) {
          s.transcript.pending() += terminal_charset().text(editor.line());
          s.transcript.pending() += '\n';
        }
        return {};
      }
      result = editor.key(key);
      after_change();
    }
    set_cursor(CursorShape::hidden);
    if (result == LineEditor::Result::broken) {
      // The editor has put the cursor after the typed text.
      discard_keys();
      if (teletype()) s.transcript.pending() += terminal_charset().text(editor.line());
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
      end_program();
    }
    if (teletype()) {
      // The editor drew the line on the model only; paper gets it once.
      s.transcript.pending() += terminal_charset().text(editor.line());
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
  start_keyboard();
  // The card link waits 0.1 ms before every character; the default timer
  // slack of 50 us would stretch each of those waits by half.
  host::tighten_timer_slack();
  s.terminal = host::terminal::output_is_terminal();
  if (s.terminal) {
    s.renderer.emplace(host::terminal::escape_table(), terminal_charset());
    int rows = 0, columns = 0;
    if (host::terminal::size(rows, columns)) s.renderer->set_size(rows, columns);
    s.renderer->invalidate();
    s.restore_place = s.renderer->prompt_place(s.model);
    host::terminal::set_signal_restore(s.renderer->restore_sequence(s.model));
  }
  s.cursor = CursorShape::hidden;
  s.coarse_resolution = host::use<host::SystemClock>().coarse_resolution();
  s.pacer.start(monotonic_seconds());
  s.started = true;
}

void Screen::flush() { send_if_due(Moment::blocking, monotonic_seconds()); }

void Screen::send_frame_if_due(FramePacer::Moment moment, double now) { send_if_due(moment, now); }

std::optional<double> Screen::frame_wake_at() {
  const State& s = st();
  if (!s.started || s.stopped) return std::nullopt;
  return s.pacer.wake_at();
}

int Screen::output_fd_to_watch() {
  const State& s = st();
  if (!s.started || s.stopped || !s.terminal || !s.pacer.terminal_full()) return -1;
  return host::terminal::output_fd();
}

void Screen::bell() {
  st().model.beep();
  st().pacer.changed(monotonic_seconds());
  flush();
}

void Screen::repaint() {
  st().pacer.changed(monotonic_seconds());
  flush();
}

double Screen::next_frame_time() { return st().pacer.next_frame_time(); }

void Screen::gather() {
  st().pacer.gather();
  st().gathered_operations = 0;
}

void Screen::set_cursor(CursorShape shape) {
  st().cursor = shape;
  after_change();
}

void Screen::stop() {
  State& s = st();
  if (!s.started || s.stopped) return;
  // The last screen is what the operator keeps: it goes out whole, however
  // long the terminal takes (a signal still ends the program at once).
  for (;;) {
    send_if_due(Moment::blocking, monotonic_seconds());
    if (!s.terminal || (!s.pacer.unsent() && !s.pacer.terminal_full())) break;
    host::terminal::finish_output();
    s.pacer.set_terminal_full(false);
  }
  s.stopped = true;
  host::terminal::stop(s.terminal ? s.renderer->restore_sequence(s.model) : std::string());
}

bool Screen::redirected() { return host::terminal::redirected(); }

bool Screen::line_terminal() {
  return teletype() && host::terminal::output_lacks_cursor_addressing();
}

}  // namespace console
