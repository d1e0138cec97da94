/*
 * Received bytes gather in open_ until the line is full, its gap has passed or the caller asks for
 * it; each way goes through take, which formats the line and empties open_.
 */
#include "monitor/byte_lines.h"

#include "console/ascii.h"

namespace portvue {

std::string ByteLines::format(Direction d, std::string_view bytes) {
  bytes = bytes.substr(0, kPerLine);
  std::string line = d == Direction::kReceived ? "RX " : "TX ";
  line.append(3 * kPerLine, ' ');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto code = static_cast<uint8_t>(bytes[i]);
    // Byte i fills columns 3 + 3i and 4 + 3i of the blank field: the last, i = 15, uses 48 and 49,
    // which leaves a space before the bar.
    line[3 + 3 * i] = console::ascii::hex_digit(code >> 4);
    line[4 + 3 * i] = console::ascii::hex_digit(code);
  }
  line += '|';
  for (const char c : bytes) line += c >= 0x20 && c <= 0x7E ? c : '.';
  line += '|';
  return line;
}

std::optional<std::string> ByteLines::add(uint8_t byte, double now) {
  std::optional<std::string> ended = take_due(now);
  open_ += static_cast<char>(byte);
  last_ = now;
  // This cannot overwrite a line that take_due gave: open_ was emptied then and holds just this
  // byte.
  if (open_.size() == kPerLine) ended = take();
  return ended;
}

std::optional<double> ByteLines::due_at() const {
  if (open_.empty()) return std::nullopt;
  return last_ + kBurstGap;
}

std::optional<std::string> ByteLines::take_due(double now) {
  if (open_.empty() || now < last_ + kBurstGap) return std::nullopt;
  return take();
}

std::optional<std::string> ByteLines::take() {
  if (open_.empty()) return std::nullopt;
  std::string line = format(Direction::kReceived, open_);
  open_.clear();
  return line;
}

}  // namespace portvue
