// Any device string ends in settings or a RunError 64, and accepted settings
// stay inside the ranges the grammar admits.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "console/device_string.h"
#include "console/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!console::is_device_string(text)) return 0;
  try {
    console::SerialSettings s = console::parse_device_string(text);
    if (s.port != 1 && s.port != 2) std::abort();
    if (s.data_bits < 5 || s.data_bits > 8) std::abort();
    if (s.receive_capacity == 0 || s.transmit_capacity == 0) std::abort();
    (void)console::line_settings_refused(s);
  } catch (const console::RunError& e) {
    if (e.code() != 64) std::abort();
  }
  return 0;
}
