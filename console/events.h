// One way for a polling loop to sleep until something it looks at may have
// changed: a key typed, a byte received on a serial channel, or a deadline.
// A loop calls wait_for_event when a pass found nothing to do; the pass is
// then repeated, so the loop keeps its observable behaviour without burning
// CPU.
#pragma once

#include <optional>

namespace console {

struct WaitFor {
  bool keys = false;   // wake when terminal input arrives
  bool bytes = false;  // wake when a serial channel receives bytes
};

// Flushes the screen, then blocks until a watched source has something new or
// the deadline (monotonic seconds, see clock.h) has passed. May return early
// (a spurious wake is harmless: the caller polls again).
void wait_for_event(WaitFor what, std::optional<double> deadline);

// Called by reception threads after they stored bytes. Thread-safe and cheap.
void notify_bytes_arrived();

}  // namespace console
