#include "console/clock.h"

#include <gtest/gtest.h>

namespace console {
namespace {

TEST(Clock, MonotonicResolution) {
  // Two readings a few microseconds apart differ: far finer than the 1/100 s
  // of the time of day, so short waits do not round up to a clock step.
  const double a = monotonic_seconds();
  double b = a;
  while (b == a) b = monotonic_seconds();
  EXPECT_LT(b - a, 0.001);
}

}  // namespace
}  // namespace console
