// The reading rules must take any bytes: every read ends, texts stay within
// 32767 bytes and never hold a byte 26, a failing read is always 62 at the
// end of the data, and the result does not depend on how the source hands
// out its bytes (the 512-byte buffer's refills fall anywhere).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "console/errors.h"
#include "console/field_reader.h"

namespace {

// Hands out at most `step` bytes per read.
class DribbleSource : public console::ByteSource {
 public:
  DribbleSource(std::string data, std::size_t step) : data_(std::move(data)), step_(step) {}
  std::size_t read(char* buffer, std::size_t size) override {
    const std::size_t n = std::min({size, step_, data_.size() - pos_});
    data_.copy(buffer, n, pos_);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

// The texts read with the op sequence `ops` (bit set: by line), "#62" for a
// failed read, until the end or a bounded number of reads.
std::vector<std::string> read_all(console::ByteSource& source, uint8_t ops, std::size_t limit) {
  console::FieldReader reader(source);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < limit; ++i) {
    const bool line = (ops >> (i % 8)) & 1;
    const bool end = reader.at_end();
    try {
      std::string text = line ? reader.read_line() : reader.read_field();
      if (end && line) std::abort();  // read_line fails exactly at the end
      if (text.size() > console::FieldReader::kMaxText) std::abort();
      if (text.find('\x1a') != std::string::npos) std::abort();
      out.push_back(std::move(text));
    } catch (const console::RunError& e) {
      if (e.code() != 62 || !reader.at_end()) std::abort();
      out.emplace_back("#62");
      if (end) break;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t ops = data[0];
  const std::size_t step = data[1] % 7 + 1;
  const std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  console::StringSource whole(bytes);
  DribbleSource dribble(bytes, step);
  // Each read takes at least one byte or fails, so size + 2 reads reach the end.
  if (read_all(whole, ops, bytes.size() + 2) != read_all(dribble, ops, bytes.size() + 2))
    std::abort();
  return 0;
}
