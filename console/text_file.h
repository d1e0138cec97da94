// TextFile: a file read sequentially under a file number, by field (the
// command files of the runner) or by line (the monitor's configuration).
//
// Principles of operation
// - A text file is an entry of the shared file-number table (file_table.h);
//   its reading rules are those of FieldReader (field_reader.h), fed from the
//   host file through a 512-byte buffer.
// - Names are DOS names (dos_path.h): refused characters raise 64,
//   an empty name 52, and the host's refusals are mapped:
//     ENOENT, file's directory present  53    ENOTDIR               76
//     ENOENT, a directory missing       76    EACCES, EPERM         75
//     a directory                       75    EWOULDBLOCK (a lock)  70
//     a drive other than C:             68    anything else         53
//   A file held under an exclusive lock (flock) by another program counts as
//   held by that program: the file is opened with a shared lock, which stays
//   while it is open.
// - A device name with its colon ("COM1:") is not a file name here: the colon
//   in a place other than the second makes it a refused name (64).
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
