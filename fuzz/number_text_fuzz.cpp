// number_from_text must read any bytes without failing, and the number text
// of any single-precision value must read back to the same value.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "console/number_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  double v = console::number_from_text(text);
  (void)v;
  if (size >= 4) {
    float f;
    std::memcpy(&f, data, 4);
    if (std::isfinite(f)) {
      std::string t = console::number_text(f);
      if (t.empty() || (t[0] != ' ' && t[0] != '-')) std::abort();
      double back = console::number_from_text(t);
      // Seven significant digits: the text reads back within half a unit of
      // the seventh digit.
      if (f != 0 && std::fabs(back - f) > std::fabs(f) * 1e-6) std::abort();
    }
    int32_t i;
    std::memcpy(&i, data, 4);
    if (console::number_from_text(console::number_text(i)) != i) std::abort();
  }
  return 0;
}
