#include "console/clock.h"

#include "console/host/seam.h"
#include "console/host/system_clock.h"

namespace console {

float clock_seconds() {
  const host::TimeOfDay t = host::use<host::SystemClock>().time_of_day();
  const double hundredths =
      ((t.hours * 60.0 + t.minutes) * 60.0 + t.seconds) * 100.0 + t.hundredths;
  return static_cast<float>(hundredths / 100.0);
}

double monotonic_seconds() { return host::use<host::SystemClock>().monotonic_seconds(); }

}  // namespace console
