// One space of file numbers, 1 to 255, shared by text files and serial
// channels: one number names one open file of either kind.
#pragma once

#include <memory>
#include <vector>

namespace console {

class OpenFile {
 public:
  virtual ~OpenFile() = default;
  // Releases everything the file holds. May throw RunError only where the
  // caller documents it (a text-mode serial channel's final byte 26).
  virtual void close() = 0;
};

namespace file_table {

// RunError 52 for a number outside 1-255.
void check_number(int number);
// RunError 52 for a bad number, 55 for a number in use.
void check_free(int number);
// The open file under the number, or nullptr.
OpenFile* find(int number);
// The open file under the number as the given kind: RunError 52 when the
// number is bad or not open, 54 when it names a file of another kind.
template <class T>
T& get_as(int number);
void put(int number, std::unique_ptr<OpenFile> file);
// Removes the entry without closing it.
std::unique_ptr<OpenFile> take(int number);
std::vector<int> open_numbers();
template <class T>
std::vector<T*> all_of_kind();

}  // namespace file_table
}  // namespace console

#include "console/file_table_impl.h"
