/*
 * Times are handed to the pacer as plain numbers, so no test has to sleep. The table brings a
 * fresh pacer into one state per case and asks once whether a frame is due. The second test
 * follows a single pacer through changes and sent frames, checking when it wants to be woken and
 * what each call resets.
 */
#include "console/frame_pacer.h"

#include <gtest/gtest.h>

#include <optional>

namespace console {
namespace {

using Moment = FramePacer::Moment;
constexpr double kI = FramePacer::kInterval;

struct Case {
  const char* name;
  bool first_sent;    // a frame went out at 10.0
  double changed_at;  // a change is pending since then (< 0: none)
  bool full;          // the terminal has not taken the last frame
  bool gathering;     // a wait took bytes in for the frame
  double now;
  Moment moment;
  bool due;
};

// Start at 10.0; when first_sent, the last frame went out at 10.0 as well.
TEST(FramePacer, WhenAFrameGoes) {
  // Same state, different moments: with a change at 11.0, long after the last frame, a wait sends
  // at 11.0 but an operation only from 11.0 + kI. Gathering moves the limit for operations from
  // 10.0 + kI to 10.0 + 2 * kI, so 10.0 + 1.5 * kI is still held, while a wait keeps the earlier
  // limit.
  const Case cases[] = {
      {"nothing changed", true, -1, false, false, 11.0, Moment::blocking, false},
      {"first frame: at the first wait", false, 10.0, false, false, 10.001, Moment::wait, true},
      {"first frame: not from an operation at once", false, 10.0, false, false, 10.001,
       Moment::operation, false},
      {"first frame: from operations that went on an interval", false, 10.0, false, false,
       10.0 + kI, Moment::operation, true},
      {"quiet spell: the wait sends it at once", true, 11.0, false, false, 11.0, Moment::wait,
       true},
      {"quiet spell: an operation leaves it to the wait", true, 11.0, false, false, 11.001,
       Moment::operation, false},
      {"quiet spell: an operation once the change is an interval old", true, 11.0, false, false,
       11.0 + kI, Moment::operation, true},
      {"within the interval: held at a wait", true, 10.001, false, false, 10.0 + kI / 2,
       Moment::wait, false},
      {"within the interval: held at an operation", true, 10.0, false, false, 10.0 + kI / 2,
       Moment::operation, false},
      {"within the interval: not when blocking for input", true, 10.001, false, false,
       10.0 + kI / 2, Moment::blocking, true},
      {"busy: the wait sends it when the interval ends", true, 10.001, false, false, 10.0 + kI,
       Moment::wait, true},
      {"terminal full: never a new frame", true, 10.001, true, false, 20.0, Moment::blocking,
       false},
      {"gathering: operations hold it one interval more", true, 10.001, false, true,
       10.0 + 1.5 * kI, Moment::operation, false},
      {"gathering: not past two intervals", true, 10.001, false, true, 10.0 + 2 * kI,
       Moment::operation, true},
      {"gathering: the wait sends it", true, 10.001, false, true, 10.0 + kI, Moment::wait, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FramePacer p;
    p.start(10.0);
    // Has to come before the case's own change and gather(), because sent() clears both.
    if (c.first_sent) {
      p.changed(10.0);
      p.sent(10.0);
    }
    if (c.changed_at >= 0) p.changed(c.changed_at);
    if (c.gathering) p.gather();
    p.set_terminal_full(c.full);
    EXPECT_EQ(p.due(c.now, c.moment), c.due);
  }
}

TEST(FramePacer, WakeTimeAndWhatASentFrameClears) {
  FramePacer p;
  p.start(5.0);
  EXPECT_EQ(p.wake_at(), std::nullopt) << "nothing to send";
  p.changed(5.0);
  EXPECT_EQ(p.wake_at(), 5.0 + kI);
  p.set_terminal_full(true);
  EXPECT_EQ(p.wake_at(), std::nullopt) << "the terminal must take the last frame first";
  p.set_terminal_full(false);
  p.gather();
  // Sending drops the pending change and the gathering, and the next interval runs from 6.0.
  p.sent(6.0);
  EXPECT_FALSE(p.unsent());
  EXPECT_FALSE(p.gathering());
  EXPECT_EQ(p.next_frame_time(), 6.0 + kI);
  p.changed(6.001);
  EXPECT_FALSE(p.due(6.0 + kI / 2, Moment::wait));
  EXPECT_TRUE(p.due(6.0 + kI, Moment::wait));
  // Drops the change made at 6.001 but leaves the interval begun by sent(6.0) alone, so a later
  // change is not held back any longer.
  p.nothing_to_send();
  EXPECT_FALSE(p.unsent());
  EXPECT_EQ(p.next_frame_time(), 6.0 + kI) << "a frame that showed nothing restarts nothing";
}

}  // namespace
}  // namespace console
