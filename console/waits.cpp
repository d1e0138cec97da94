/*
 * Both waits loop around wait_for_event and test their own condition again after each return, so a
 * wake that brings nothing wanted only starts another sleep.
 */
#include "console/waits.h"

#include "console/events.h"
#include "console/screen.h"

namespace console {

void pause_for(double seconds, const Stopwatch& since) {
  while (!since.passed(seconds)) wait_for_event({}, since.deadline(seconds));
}

Key wait_for_key(const std::function<void()>& before_sleep) {
  for (;;) {
    const Key key = Screen::poll_key();
    if (!key.empty()) return key;
    if (before_sleep) before_sleep();
    wait_for_event({.keys = true}, std::nullopt);
  }
}

}  // namespace console
