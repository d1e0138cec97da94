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
  TimeOfDay time_of_day() override {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    ::localtime_r(&now.tv_sec, &local);
    return {local.tm_hour, local.tm_min, local.tm_sec,
            static_cast<int>(now.tv_nsec / 10'000'000)};
  }
};

}  // namespace

SystemClock& SystemClock::host() {
  static HostClock clock;
  return clock;
}

}  // namespace console::host
