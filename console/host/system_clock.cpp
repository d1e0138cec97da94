/*
 * Reads the kernel's clocks and turns each timespec into seconds as a double, or into whole
 * microseconds for the wall clock; one stateless object, built on first use, answers through the
 * interface.
 */
#include "console/host/system_clock.h"

#include <time.h>

namespace console::host {
namespace {

double seconds_of(const timespec& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

class HostClock final : public SystemClock {
 public:
  double monotonic_seconds() override {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return seconds_of(now);
  }
  double coarse_seconds() override {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return seconds_of(now);
  }
  double coarse_resolution() override {
    timespec r{};
    if (::clock_getres(CLOCK_MONOTONIC_COARSE, &r) != 0) return 1.0;
    return seconds_of(r);
  }
  int64_t utc_microseconds() override {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // Integer arithmetic throughout, with nanoseconds below a microsecond cut off: 5 s and 1999 ns
    // give 5000001.
    return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
  }
  int utc_offset_at(int64_t utc_us) override {
    const time_t t = static_cast<time_t>(utc_us / 1000000);
    tm local{};
    // A time whose year does not fit in tm gets offset 0, as UTC would.
    if (::localtime_r(&t, &local) == nullptr) return 0;
    return static_cast<int>(local.tm_gmtoff);
  }
};

}  // namespace

SystemClock& SystemClock::host() {
  static HostClock clock;
  return clock;
}

}  // namespace console::host
