/*
 * Finds open files by their dynamic type: get_as() for one number, or a RunError, and
 * all_of_kind() for the matching ones in ascending number order, as borrowed pointers.
 */
#pragma once
// Template parts of file_table.h.
#include "console/run_error.h"

namespace console::file_table {

template <class T>
T& get_as(int number) {
  check_number(number);
  OpenFile* f = find(number);
  if (f == nullptr) throw RunError(52);
  T* t = dynamic_cast<T*>(f);
  if (t == nullptr) throw RunError(54);
  return *t;
}

template <class T>
std::vector<T*> all_of_kind() {
  std::vector<T*> out;
  for (int n : open_numbers())
    if (T* t = dynamic_cast<T*>(find(n))) out.push_back(t);
  return out;
}

}  // namespace console::file_table
