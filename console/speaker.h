// The speaker: play_tone and what stands behind it.
//
// Principles of operation
// - One tone sounds at a time. play_tone starts a tone and returns at once;
//   a call made while a tone still sounds first sleeps in the program's event
//   wait (no spin; received bytes are stored and frames sent meanwhile)
//   until that tone has ended. Duration 0 silences the speaker and forgets
//   the tone in progress.
// - A duration unit is 33 periods of a 582.6 Hz timer (about 0.057 s); a
//   tone lasts at most 65535 periods (about 112 s).
// - The sound itself comes from a Backend: on a Linux virtual console the
//   console's tone generator (KDMKTONE, which stops by itself; KIOCSOUND 0 to
//   silence), elsewhere one terminal bell per tone through the screen model.
//   Frequency 0 is a silent pause: the queue waits, nothing sounds.
// - Backend and Clock are replaceable, so the queue is tested without sound
//   and without sleeping.
#pragma once

namespace console {

// Queues a tone: frequency in Hz (0 a silent pause), duration in units of
// 33/582.6 s (0 stops the speaker). RunError 5 for a duration outside
// 0-65535 after rounding or a frequency below 37 other than 0.
void play_tone(int frequency, float duration_ticks);

}  // namespace console

namespace console::speaker {

class Backend {
 public:
  virtual ~Backend() = default;
  virtual void start(int frequency, double seconds) = 0;
  virtual void stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual double now() = 0;                   // monotonic seconds
  virtual void sleep_until(double when) = 0;  // blocks
};

// nullptr restores the host's. Replacing either forgets the tone in progress.
void set_backend(Backend* backend);
void set_clock(Clock* clock);

// The length in seconds of a tone of `units` duration units.
double tone_seconds(long units);

}  // namespace console::speaker
