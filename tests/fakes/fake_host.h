// Fakes of the host services (console/host/seam.h), installed for a scope
// with host::Replace<Service>.
#pragma once

#include <cerrno>
#include <string>
#include <vector>

#include "console/host/files.h"
#include "console/host/system_clock.h"
#include "console/host/tone_generator.h"

namespace console::fakes {

// A clock whose time of day the test sets; the monotonic clocks stay the
// host's, so waits still end.
class FakeClock : public host::SystemClock {
 public:
  host::TimeOfDay time{};
  double monotonic_seconds() override { return host::SystemClock::host().monotonic_seconds(); }
  double coarse_seconds() override { return host::SystemClock::host().coarse_seconds(); }
  double coarse_resolution() override { return host::SystemClock::host().coarse_resolution(); }
  host::TimeOfDay time_of_day() override { return time; }
  int64_t utc_microseconds() override { return host::SystemClock::host().utc_microseconds(); }
  int utc_offset_at(int64_t utc_us) override {
    return host::SystemClock::host().utc_offset_at(utc_us);
  }
};

// A tone generator that records "frequency@seconds" and "stop".
class FakeTone : public host::ToneGenerator {
 public:
  std::vector<std::string> log;
  bool start(int frequency, double seconds) override {
    log.push_back(std::to_string(frequency) + "@" + std::to_string(seconds));
    return true;
  }
  void stop() override { log.push_back("stop"); }
};

// The host's files, except that opening fails with `refusal` (an errno)
// while it is not 0: the refusals root does not get.
class RefusingFiles : public host::Files {
 public:
  int refusal = 0;
  int open_read(const std::string& path) override {
    if (refusal == 0) return real().open_read(path);
    errno = refusal;
    return -1;
  }
  ssize_t read(int fd, char* buffer, size_t size) override { return real().read(fd, buffer, size); }
  void close(int fd) override { real().close(fd); }
  bool is_directory(const std::string& path) override { return real().is_directory(path); }
  std::vector<host::DirectoryEntry> current_directory() override {
    return real().current_directory();
  }
  host::Volume current_volume() override { return real().current_volume(); }
  bool change_directory(const std::string& path) override { return real().change_directory(path); }

 private:
  static host::Files& real() { return host::Files::host(); }
};

}  // namespace console::fakes
