// Whatever a command prints, the screen gets only printable code page 850
// bytes and the filter's own control bytes, and cutting the output into
// pieces changes nothing.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "console/shell_output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::size_t cut = data[0];
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  console::ShellOutputFilter whole, pieces;
  std::string a, b;
  whole.feed(in, a);
  whole.finish(a);
  for (std::size_t pos = 0; pos < in.size(); pos += cut % 5 + 1)
    pieces.feed(in.substr(pos, cut % 5 + 1), b);
  pieces.finish(b);
  if (a != b) std::abort();
  for (char c : a) {
    const auto u = static_cast<unsigned char>(c);
    const bool control = c == '\n' || c == '\r' || c == '\b' || c == '\t' || c == '\a';
    if (!control && (u < 32 || u == 127)) std::abort();
  }
  return 0;
}
