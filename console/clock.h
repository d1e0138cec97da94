// Clocks. Every wait is measured on monotonic_seconds(), which never jumps or
// restarts at midnight.
//
// Principles of operation
// - monotonic_seconds() is CLOCK_MONOTONIC at full resolution, so a wait of
//   0.0001 s lasts about 0.1 ms and no wait stretches or hangs at midnight.
// - It reads the host's SystemClock (host/system_clock.h), a service that a
//   test may replace.
#pragma once

namespace console {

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
