/*
 * Sounds tones through console ioctls on a descriptor probed once at first use, which start() and
 * stop() share; without one, start() returns false and stop() does nothing.
 */
#include "console/host/tone_generator.h"

#include <linux/kd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace console::host {
namespace {

constexpr double kPitClockHz = 1193180.0;  // the console tone generator's clock

class ConsoleTone final : public ToneGenerator {
 public:
  bool start(int frequency, double seconds) override {
    const int fd = console_fd();
    if (fd < 0) return false;
    // The period shares one argument with the duration, so each must fit 16 bits: 440 Hz gives
    // 2712 ticks, and 18 Hz is clamped to 65535.
    const long period = std::clamp(std::lround(kPitClockHz / frequency), 1L, 65535L);
    const long ms = std::clamp(std::lround(seconds * 1000.0), 1L, 65535L);
    ::ioctl(fd, KDMKTONE, static_cast<unsigned long>((ms << 16) | period));
    return true;
  }
  void stop() override {
    if (const int fd = console_fd(); fd >= 0) ::ioctl(fd, KIOCSOUND, 0);
  }

 private:
  static int console_fd() {
    static const int fd = [] {
      for (int candidate : {STDOUT_FILENO, STDIN_FILENO}) {
        int mode = 0;
        // Sounding 0 makes no noise but fails where this program may not use the speaker.
        if (::ioctl(candidate, KDGETMODE, &mode) == 0 && ::ioctl(candidate, KIOCSOUND, 0) == 0)
          return candidate;
      }
      return -1;
    }();
    return fd;
  }
};

}  // namespace

ToneGenerator& ToneGenerator::host() {
  static ConsoleTone tone;
  return tone;
}

}  // namespace console::host
