// The host's clocks: the exact and the coarse monotonic clock, and the wall
// clock.
//
// Principles of operation
// - monotonic_seconds() is CLOCK_MONOTONIC at full resolution; every wait of
//   the layer is measured on it, so none stretches or hangs at midnight.
// - coarse_seconds() is the last timer tick (CLOCK_MONOTONIC_COARSE), one
//   coarse_resolution() behind at most: on some hosts the exact clock costs
//   tens of nanoseconds, and a monitor changes the screen five times per
//   received byte. A resolution the host does not give is reported as 1 s,
//   so the coarse clock is never trusted for frame times.
// - The wall clock stamps the capture files: UTC in microseconds and the
//   local offset at a given time.
// - A service (host/seam.h), so a test may replace it.
#pragma once

#include <cstdint>

namespace console::host {

class SystemClock {
 public:
  virtual ~SystemClock() = default;
  virtual double monotonic_seconds() = 0;
  virtual double coarse_seconds() = 0;
  virtual double coarse_resolution() = 0;
  // The wall clock in microseconds since 1970 (UTC), async-signal-safe, and
  // the local time's offset from UTC in seconds at such a time.
  virtual int64_t utc_microseconds() = 0;
  virtual int utc_offset_at(int64_t utc_us) = 0;

  static SystemClock& host();
};

}  // namespace console::host
