#include "console/clock.h"

#include <gtest/gtest.h>

#include "console/host/seam.h"
#include "fakes/fake_host.h"

namespace console {
namespace {

TEST(Clock, SecondsSinceMidnightInHundredths) {
  struct Case {
    host::TimeOfDay t;
    float expect;
  } cases[] = {
      {{0, 0, 0, 0}, 0.0f},
      {{0, 0, 0, 50}, 0.5f},
      {{12, 34, 56, 78}, static_cast<float>(4529678 / 100.0)},
      {{23, 59, 59, 99}, static_cast<float>(8639999 / 100.0)},
  };
  {
    fakes::FakeClock clock;
    host::Replace<host::SystemClock> fake(clock);
    for (const Case& c : cases) {
      clock.time = c.t;
      EXPECT_EQ(clock_seconds(), c.expect) << c.t.hours << ":" << c.t.minutes;
    }
  }
  const float now = clock_seconds();
  EXPECT_GE(now, 0.0f);
  EXPECT_LT(now, 86400.0f);
}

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
