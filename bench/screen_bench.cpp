// The screen model's write path: whole items, single bytes through the
// character rule, and scroll-heavy output in the programs' window 2-24.
#include <benchmark/benchmark.h>

#include <string>

#include "console/number_text.h"
#include "console/screen_model.h"

namespace {

using console::ScreenModel;

// write_text of one 80-byte line from column 1 (ends pending, never scrolls).
void BM_WriteText80(benchmark::State& state) {
  ScreenModel m;
  m.set_view(2, 24);
  const std::string line(80, 'A');
  for (auto _ : state) {
    m.move_cursor(12, 1);
    m.write_text(line);
    benchmark::DoNotOptimize(m.cell(12, 80));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 80);
}
BENCHMARK(BM_WriteText80);

// put_char per byte across the rows of the window, with the wraps and the
// scroll at the bottom that this brings.
void BM_PutCharPerByte(benchmark::State& state) {
  ScreenModel m;
  m.set_view(2, 24);
  uint8_t b = 32;
  for (auto _ : state) {
    m.put_char(b);
    b = b == 126 ? 32 : static_cast<uint8_t>(b + 1);
  }
  benchmark::DoNotOptimize(m.cell(24, 1));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_PutCharPerByte);

// Scroll-heavy: write_line on the window's bottom row, every call scrolls
// the window (rows 2-24, or the whole screen after reset_view).
void BM_WriteLineScroll(benchmark::State& state) {
  ScreenModel m;
  if (state.range(0) == 25) {
    m.reset_view();
  } else {
    m.set_view(2, 24);
  }
  m.move_cursor(m.view_bottom(), 1);
  const std::string line =
      "Commande envoy\x82"
      "e : X+1000 Y-250";
  for (auto _ : state) {
    m.write_line(line);
    benchmark::DoNotOptimize(m.cell(m.view_bottom() - 1, 1));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_WriteLineScroll)->Arg(24)->Arg(25);

// PORTVUE's style: many small items (a hex pair and a blank), wrapping and
// scrolling as the grid window fills; the change marks taken as a renderer
// would.
void BM_SmallItemsWithRenderMarks(benchmark::State& state) {
  ScreenModel m;
  m.set_view(3, 23);
  static const char hex[] = "0123456789ABCDEF";
  unsigned n = 0;
  uint32_t dirty = 0;
  for (auto _ : state) {
    const char item[3] = {hex[(n >> 4) & 15], hex[n & 15], ' '};
    m.write_text(std::string_view(item, 3));
    if ((++n & 63) == 0) dirty |= m.take_dirty_rows();
  }
  benchmark::DoNotOptimize(dirty);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SmallItemsWithRenderMarks);

// Number items: the text of a single and of an integer, written.
void BM_WriteNumber(benchmark::State& state) {
  ScreenModel m;
  m.set_view(2, 24);
  float f = 0.05f;
  int32_t i = -12345;
  for (auto _ : state) {
    m.write_number(f, false);
    m.write_number(i, false);
    f += 1.25f;
    ++i;
  }
  benchmark::DoNotOptimize(m.cell(24, 1));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2);
}
BENCHMARK(BM_WriteNumber);

}  // namespace

BENCHMARK_MAIN();
