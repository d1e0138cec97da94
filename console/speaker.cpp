#include "console/speaker.h"

#include <algorithm>
#include <cmath>

#include "console/clock.h"
#include "console/events.h"
#include "console/host/seam.h"
#include "console/host/tone_generator.h"
#include "console/run_error.h"
#include "console/screen.h"

namespace console {
namespace speaker {
namespace {

constexpr double kTimerHz = 582.6;
constexpr long kPeriodsPerUnit = 33;
constexpr long kMaxPeriods = 65535;

ToneQueue& queue() {
  static ToneQueue q;
  return q;
}

// The program's event wait: the screen and the keyboard's timing go on while
// a tone sounds. The lines are left to their devices: a monitor plays its
// tones right after opening its port again, and a fast line must not fill
// the fresh receive buffer while nothing can show it.
void sleep_until(double when) {
  while (monotonic_seconds() < when) wait_for_event({.leave_lines = true}, when);
}

}  // namespace

long checked_units(int frequency, float duration_ticks) {
  if (!std::isfinite(duration_ticks)) throw RunError(5);
  const double rounded = std::round(static_cast<double>(duration_ticks));
  if (rounded < 0 || rounded > 65535) throw RunError(5);
  if (frequency < 0 || (frequency >= 1 && frequency <= 36)) throw RunError(5);
  return static_cast<long>(rounded);
}

double tone_seconds(long units) {
  return static_cast<double>(std::min(units * kPeriodsPerUnit, kMaxPeriods)) / kTimerHz;
}

}  // namespace speaker

void play_tone(int frequency, float duration_ticks) {
  const long units = speaker::checked_units(frequency, duration_ticks);
  speaker::ToneQueue& q = speaker::queue();
  host::ToneGenerator& tone = host::use<host::ToneGenerator>();
  if (units == 0) {
    tone.stop();
    q.stopped();
    return;
  }
  if (std::optional<double> until = q.wait_until(monotonic_seconds())) speaker::sleep_until(*until);
  const double seconds = speaker::tone_seconds(units);
  if (frequency > 0 && !tone.start(frequency, seconds)) Screen::bell();
  q.started(monotonic_seconds(), seconds);
}

}  // namespace console
