// What the renderer sends to the terminal and what a frame costs: one changed
// cell, one 80-byte line, a line end that scrolls the programs' window 2-24,
// and a full repaint. "bytes" is the size of the frame written to the tty.
#include <benchmark/benchmark.h>

#include <string>

#include "console/renderer.h"
#include "console/screen.h"
#include "console/screen_model.h"

namespace {

using console::EscapeTable;
using console::Renderer;
using console::Screen;
using console::ScreenModel;

struct Setup {
  ScreenModel model;
  Renderer renderer{EscapeTable::xterm()};
  std::string out;
  Setup() {
    model.set_view(2, 24);
    model.set_color(7, 1);
    model.clear();
    frame();
  }
  size_t frame() {
    out.clear();
    renderer.frame(model, Screen::CursorShape::hidden, out);
    return out.size();
  }
};

void BM_OneCellChange(benchmark::State& state) {
  Setup s;
  size_t bytes = 0;
  char c = 'a';
  for (auto _ : state) {
    s.model.move_cursor(12, 40);
    s.model.write_text(std::string_view(&c, 1));
    c = c == 'a' ? 'b' : 'a';
    bytes = s.frame();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_OneCellChange);

void BM_Line80(benchmark::State& state) {
  Setup s;
  const std::string lines[2] = {std::string(80, 'x'), std::string(80, 'y')};
  size_t bytes = 0;
  int i = 0;
  for (auto _ : state) {
    s.model.move_cursor(12, 1);
    s.model.write_text(lines[i ^= 1]);
    bytes = s.frame();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Line80);

// KV360's transcript: a line end on the window's bottom row moves 23 rows.
void BM_ScrollingLine(benchmark::State& state) {
  Setup s;
  for (int r = 2; r <= 24; ++r) s.model.write_line("ligne " + std::to_string(r) + " du transcript");
  s.frame();
  size_t bytes = 0;
  int n = 0;
  for (auto _ : state) {
    s.model.write_line("ligne " + std::to_string(++n) + " du transcript");
    bytes = s.frame();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ScrollingLine);

void BM_FullRepaint(benchmark::State& state) {
  Setup s;
  for (int r = 2; r <= 24; ++r) s.model.write_line(std::string(79, static_cast<char>('A' + r)));
  s.frame();
  size_t bytes = 0;
  for (auto _ : state) {
    s.renderer.invalidate();
    bytes = s.frame();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FullRepaint);

}  // namespace

BENCHMARK_MAIN();
