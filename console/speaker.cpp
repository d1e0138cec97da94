#include "console/speaker.h"

#include <fcntl.h>
#include <linux/kd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "console/clock.h"
#include "console/errors.h"
#include "console/events.h"
#include "console/screen.h"

namespace console {
namespace speaker {
namespace {

constexpr double kTimerHz = 582.6;
constexpr long kPeriodsPerUnit = 33;
constexpr long kMaxPeriods = 65535;
constexpr double kPitClockHz = 1193180.0;  // the console tone generator's clock

// The console's tone generator when standard output or input is a virtual
// console that lets us use it; else a terminal bell per tone.
class HostBackend : public Backend {
 public:
  void start(int frequency, double seconds) override {
    const int fd = console_fd();
    if (fd < 0) {
      Screen::bell();
      return;
    }
    const long period = std::clamp(std::lround(kPitClockHz / frequency), 1L, 65535L);
    const long ms = std::clamp(std::lround(seconds * 1000.0), 1L, 65535L);
    ::ioctl(fd, KDMKTONE, static_cast<unsigned long>((ms << 16) | period));
  }
  void stop() override {
    if (const int fd = console_fd(); fd >= 0) ::ioctl(fd, KIOCSOUND, 0);
  }

 private:
  static int console_fd() {
    static const int fd = [] {
      for (int candidate : {STDOUT_FILENO, STDIN_FILENO}) {
        int mode = 0;
        if (::ioctl(candidate, KDGETMODE, &mode) == 0 && ::ioctl(candidate, KIOCSOUND, 0) == 0)
          return candidate;
      }
      return -1;
    }();
    return fd;
  }
};

class HostClock : public Clock {
 public:
  double now() override { return monotonic_seconds(); }
  // The program's event wait: the screen and the keyboard's timing go on
  // while a tone sounds. The lines are left to their devices: a monitor
  // plays its tones right after opening its port again, and a fast line must
  // not fill the fresh receive buffer while nothing can show it.
  void sleep_until(double when) override {
    while (now() < when) wait_for_event({.leave_lines = true}, when);
  }
};

struct State {
  HostBackend host_backend;
  HostClock host_clock;
  Backend* backend = &host_backend;
  Clock* clock = &host_clock;
  double busy_until = 0;  // on clock's scale; the end of the tone in progress
};

State& state() {
  static State s;
  return s;
}

}  // namespace

void set_backend(Backend* backend) {
  state().backend = backend != nullptr ? backend : &state().host_backend;
  state().busy_until = 0;
}

void set_clock(Clock* clock) {
  state().clock = clock != nullptr ? clock : &state().host_clock;
  state().busy_until = 0;
}

double tone_seconds(long units) {
  return static_cast<double>(std::min(units * kPeriodsPerUnit, kMaxPeriods)) / kTimerHz;
}

}  // namespace speaker

void play_tone(int frequency, float duration_ticks) {
  if (!std::isfinite(duration_ticks)) throw RunError(5);
  const double rounded = std::round(static_cast<double>(duration_ticks));
  if (rounded < 0 || rounded > 65535) throw RunError(5);
  if (frequency < 0 || (frequency >= 1 && frequency <= 36)) throw RunError(5);

  speaker::State& s = speaker::state();
  if (rounded == 0) {
    s.backend->stop();
    s.busy_until = 0;
    return;
  }
  if (s.busy_until > s.clock->now()) s.clock->sleep_until(s.busy_until);
  const double seconds = speaker::tone_seconds(static_cast<long>(rounded));
  if (frequency > 0) s.backend->start(frequency, seconds);
  s.busy_until = s.clock->now() + seconds;
}

}  // namespace console
