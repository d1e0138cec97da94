// Fakes of the host services (console/host/seam.h), installed for a scope
// with host::Replace<Service>.
#pragma once

#include <cerrno>
#include <string>
#include <vector>

#include "console/host/files.h"
#include "console/host/tone_generator.h"

namespace console::fakes {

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
