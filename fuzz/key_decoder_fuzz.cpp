// Terminal input bytes of any kind: every key out of the decoder is a key,
// and nothing is left pending forever.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "console/key_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  console::KeyDecoder decoder;
  double now = 0;
  size_t i = 0;
  while (i < size) {
    size_t n = 1 + data[i] % 7;
    size_t take = n < size - i ? n : size - i;
    decoder.feed(std::string_view(reinterpret_cast<const char*>(data + i), take), now);
    i += take;
    now += 0.01;
    while (auto key = decoder.next(now)) {
      if (key->empty()) std::abort();
    }
  }
  now += 1.0;
  while (decoder.next(now)) {
  }
  if (decoder.pending_deadline()) std::abort();
  return 0;
}
