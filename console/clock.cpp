#include "console/clock.h"

#include <time.h>

namespace console {
namespace {

std::function<TimeOfDay()>& source() {
  static std::function<TimeOfDay()> s;
  return s;
}

TimeOfDay host_time_of_day() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  ::localtime_r(&now.tv_sec, &local);
  return {local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(now.tv_nsec / 10'000'000)};
}

}  // namespace

void set_time_of_day_source(std::function<TimeOfDay()> s) { source() = std::move(s); }

float clock_seconds() {
  const TimeOfDay t = source() ? source()() : host_time_of_day();
  const double hundredths =
      ((t.hours * 60.0 + t.minutes) * 60.0 + t.seconds) * 100.0 + t.hundredths;
  return static_cast<float>(hundredths / 100.0);
}

double monotonic_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace console
