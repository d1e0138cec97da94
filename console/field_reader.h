// FieldReader: the sequential reading rules of a text file, over any source
// of bytes, so that the rules are tested and fuzzed without files.
//
// Principles of operation
// - Bytes come from a ByteSource through a 512-byte buffer. The data ends
//   where the source runs dry or at the first byte 26 (Ctrl-Z); nothing after
//   a byte 26 is ever delivered. Once the end has been met the end flag stays
//   set and every later read raises RunError 62.
// - read_field() takes one field of a command file: blanks skipped, a quoted
//   field up to its closing quote (commas, CR and LF inside it are part of
//   it), otherwise up to a comma or a line end; NUL bytes are dropped. A line
//   end is CR LF, LF CR, or CR or LF alone: files written on this host end
//   their lines with LF, DOS files with CR LF, and both read alike. After a
//   closing quote, blanks and then one comma or one line end are taken.
// - read_line() takes one line up to a carriage return and keeps everything
//   else (blanks, commas, quotes, line feeds) except NUL bytes.
// - A text holds at most 32767 bytes. A longer field or line is cut there and
//   the rest of it is read and dropped, so the next read starts where the
//   file's next field or line starts.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace console {

// A source of bytes: fills up to `size` bytes, returns how many, 0 at the
// end. May throw RunError for a failing device.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::size_t read(char* buffer, std::size_t size) = 0;
};

// The bytes of a string, for tests and fuzzers.
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  std::size_t read(char* buffer, std::size_t size) override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

class FieldReader {
 public:
  static constexpr std::size_t kBufferSize = 512;
  static constexpr std::size_t kMaxText = 32767;
  static constexpr std::size_t kPiece = 255;

  explicit FieldReader(ByteSource& source) : source_(source) {}

  std::string read_field();
  std::string read_line();
  // True when no more data can be read; does not consume the byte it sees.
  bool at_end();

 private:
  // The next byte (0-255) without taking it, or -1 at the end of the data.
  int peek();
  int take();
  bool take_if(int byte);
  bool take_line_end();  // takes one line end if one comes next

  ByteSource& source_;
  std::array<char, kBufferSize> buffer_{};
  std::size_t fill_ = 0;
  std::size_t pos_ = 0;
  bool ended_ = false;
};

}  // namespace console
