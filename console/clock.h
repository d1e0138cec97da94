// Clocks. clock_seconds() is the time of day the programs show and compute
// with; every wait is measured on monotonic_seconds(), which never jumps or
// restarts at midnight.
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
