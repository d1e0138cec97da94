/*
 * Keeps the open files in one table of 256 owning pointers indexed by file number; entry 0 stays
 * empty, since put() refuses it. A free number is a null entry, so take() frees one by moving its
 * pointer out.
 */
#include "console/file_table.h"

#include <array>

namespace console::file_table {
namespace {
std::array<std::unique_ptr<OpenFile>, 256>& slots() {
  static std::array<std::unique_ptr<OpenFile>, 256> s;
  return s;
}
}  // namespace

void check_number(int number) {
  if (number < 1 || number > 255) throw RunError(52);
}

void check_free(int number) {
  check_number(number);
  if (slots()[number]) throw RunError(55);
}

OpenFile* find(int number) {
  if (number < 1 || number > 255) return nullptr;
  return slots()[number].get();
}

void put(int number, std::unique_ptr<OpenFile> file) {
  // Without this check the assignment would destroy a file still open under the number.
  check_free(number);
  slots()[number] = std::move(file);
}

std::unique_ptr<OpenFile> take(int number) {
  if (number < 1 || number > 255) return nullptr;
  return std::move(slots()[number]);
}

std::vector<int> open_numbers() {
  std::vector<int> out;
  for (int n = 1; n <= 255; ++n)
    if (slots()[n]) out.push_back(n);
  return out;
}

}  // namespace console::file_table
