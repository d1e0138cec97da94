// The number of the RunError a call raises, 0 when it raises none.
#pragma once

#include <functional>

#include "console/errors.h"

namespace console::test {

inline int error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const RunError& e) {
    return e.code();
  }
  return 0;
}

}  // namespace console::test
