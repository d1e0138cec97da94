// Clocks. clock_seconds() is the time of day the programs show and compute
// with; every wait is measured on monotonic_seconds(), which never jumps or
// restarts at midnight.
//
// Principles of operation
// - clock_seconds() reads the local time of day to the hundredth and gives
//   ((h x 60 + m) x 60 + s) x 100 + hundredths over 100, computed in double
//   and rounded once to single precision; 0 at midnight.
// - monotonic_seconds() is CLOCK_MONOTONIC at full resolution, so a wait of
//   0.0001 s lasts about 0.1 ms and no wait stretches or hangs at midnight.
// - Both read the host's SystemClock (host/system_clock.h), so a test sets
//   the time of day with a fake.
#pragma once

namespace console {

// Seconds since local midnight, hundredths, as single precision.
float clock_seconds();
// Monotonic seconds at full resolution (arbitrary origin).
double monotonic_seconds();

// Waits of the programs: `Stopwatch w; while (!w.passed(8.0)) { ... }`.
class Stopwatch {
 public:
  Stopwatch() : start_(monotonic_seconds()) {}
  void restart() { start_ = monotonic_seconds(); }
  double elapsed() const { return monotonic_seconds() - start_; }
  bool passed(double seconds) const { return elapsed() >= seconds; }
  double deadline(double seconds) const { return start_ + seconds; }

 private:
  double start_;
};

}  // namespace console
