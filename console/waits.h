// The two waits the programs and the layer write most: a pause, and a wait
// for one key. Both sleep in wait_for_event, so neither costs CPU, and both
// go on receiving: bytes that come meanwhile are stored as they come.
#pragma once

#include <functional>

#include "console/clock.h"
#include "console/key.h"

namespace console {

// Sleeps until `seconds` have passed on `since` (by default: from now),
// looking at nothing: a key typed meanwhile waits in the queue. A wait that
// began before the caller's own work (a pause shown first) passes its
// Stopwatch; at 0 or below it does not sleep.
void pause_for(double seconds, const Stopwatch& since = Stopwatch());

// Waits for one key and returns it (Screen::poll_key: at the end of input,
// Esc at once). `before_sleep`, when given, runs each time no key is there
// yet, just before the wait sleeps (the line editor shows its cursor then).
Key wait_for_key(const std::function<void()>& before_sleep = {});

}  // namespace console
