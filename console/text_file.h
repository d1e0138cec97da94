// TextFile: a file read sequentially under a file number, by field (the
// command files of the runner) or by line (the monitor's configuration).
#pragma once

#include <string>
#include <string_view>

namespace console {

struct TextFile {
  static void open_read(std::string_view name, int file_number);
  static std::string read_field(int file_number);
  static std::string read_line(int file_number);
  static int at_end(int file_number);  // -1 or 0
  static void close(int file_number);  // a number that is not open is ignored
};

}  // namespace console
