// The speaker: play_tone and the rule of its queue.
//
// Principles of operation
// - One tone sounds at a time. play_tone starts a tone and returns at once;
//   a call made while a tone still sounds first sleeps in the program's event
//   wait (no spin; received bytes are stored and frames sent meanwhile)
//   until that tone has ended. Duration 0 silences the speaker and forgets
//   the tone in progress.
// - A duration unit is 33 periods of a 582.6 Hz timer (about 0.057 s); a
//   tone lasts at most 65535 periods (about 112 s).
// - The sound comes from the host's tone generator (host/tone_generator.h)
//   where there is one, else from one terminal bell per tone. Frequency 0 is
//   a silent pause: the queue waits, nothing sounds.
// - The queue's rule is ToneQueue, with the time passed in, so it is tested
//   without sound and without sleeping.
#pragma once

#include <optional>

namespace console {

// Queues a tone: frequency in Hz (0 a silent pause), duration in units of
// 33/582.6 s (0 stops the speaker). RunError 5 for a duration outside
// 0-65535 after rounding or a frequency below 37 other than 0.
void play_tone(int frequency, float duration_ticks);

}  // namespace console

namespace console::speaker {

// The duration of play_tone's arguments in whole units, or RunError 5.
long checked_units(int frequency, float duration_ticks);

// The length in seconds of a tone of `units` duration units.
double tone_seconds(long units);

// One tone at a time: a tone asked at `now` waits for the end of the one in
// progress (a silent pause counts as one); a stop forgets it.
class ToneQueue {
 public:
  // When a tone asked at `now` may start, if not at once.
  std::optional<double> wait_until(double now) const {
    if (busy_until_ > now) return busy_until_;
    return std::nullopt;
  }
  void started(double at, double seconds) { busy_until_ = at + seconds; }
  void stopped() { busy_until_ = 0; }

 private:
  double busy_until_ = 0;
};

}  // namespace console::speaker
