#include "console/field_reader.h"

#include <algorithm>
#include <cstring>

#include "console/run_error.h"

namespace console {
namespace {

constexpr int kEndOfData = 26;

// Assembles a text in pieces of 255 bytes, keeping at most 32767 of them.
class TextBuilder {
 public:
  void add(int byte) {
    if (total_ == FieldReader::kMaxText) return;
    piece_[used_++] = static_cast<char>(byte);
    ++total_;
    if (used_ == piece_.size()) flush();
  }
  std::string finish() {
    flush();
    return std::move(text_);
  }

 private:
  void flush() {
    text_.append(piece_.data(), used_);
    used_ = 0;
  }
  std::string text_;
  std::array<char, FieldReader::kPiece> piece_{};
  std::size_t used_ = 0;
  std::size_t total_ = 0;
};

}  // namespace

std::size_t StringSource::read(char* buffer, std::size_t size) {
  const std::size_t n = std::min(size, data_.size() - pos_);
  std::memcpy(buffer, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

int FieldReader::peek() {
  if (ended_) return -1;
  if (pos_ == fill_) {
    fill_ = source_.read(buffer_.data(), buffer_.size());
    pos_ = 0;
    if (fill_ == 0) {
      ended_ = true;
      return -1;
    }
  }
  const int byte = static_cast<unsigned char>(buffer_[pos_]);
  if (byte == kEndOfData) {
    ended_ = true;
    return -1;
  }
  return byte;
}

int FieldReader::take() {
  const int byte = peek();
  if (byte >= 0) ++pos_;
  return byte;
}

bool FieldReader::take_if(int byte) {
  if (peek() != byte) return false;
  ++pos_;
  return true;
}

bool FieldReader::at_end() { return peek() < 0; }

// CR LF as DOS editors write, LF as editors of this host write, and either
// byte alone: one line end each. LF CR is one too, so that a file that pairs
// them the other way round does not get an empty entry between its lines
// (an empty entry is an order, sent to the card).
bool FieldReader::take_line_end() {
  if (take_if('\r')) {
    take_if('\n');
    return true;
  }
  if (take_if('\n')) {
    take_if('\r');
    return true;
  }
  return false;
}

std::string FieldReader::read_field() {
  int c;
  while ((c = peek()) == ' ') take();
  if (c < 0) throw RunError(62);
  TextBuilder text;

  if (c == '"') {
    take();
    while ((c = take()) >= 0 && c != '"')
      if (c != 0) text.add(c);
    if (c == '"') {
      while (peek() == ' ') take();
      if (!take_if(',')) take_line_end();
    }
    return text.finish();
  }

  // The line ends of take_line_end, taken byte by byte: this loop reads
  // every byte of a command file.
  for (;;) {
    c = take();
    if (c < 0 || c == ',') break;
    if (c == '\r') {
      take_if('\n');
      break;
    }
    if (c == '\n') {
      take_if('\r');
      break;
    }
    if (c != 0) text.add(c);
  }
  std::string field = text.finish();
  const std::size_t first = field.find_first_not_of('\t');
  field.erase(0, first == std::string::npos ? field.size() : first);
  const std::size_t last = field.find_last_not_of(' ');
  field.erase(last == std::string::npos ? 0 : last + 1);
  if (!field.empty() && field.front() == '"') {
    const std::size_t close = field.find('"', 1);
    field = field.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  return field;
}

std::string FieldReader::read_line() {
  if (peek() < 0) throw RunError(62);
  TextBuilder text;
  for (;;) {
    const int c = take();
    if (c < 0) break;
    if (c == '\r') {
      take_if('\n');
      break;
    }
    if (c == '\n') {
      text.add(c);
      if (take_if('\r')) text.add('\r');  // a pair that does not end the line
      continue;
    }
    if (c != 0) text.add(c);
  }
  return text.finish();
}

}  // namespace console
