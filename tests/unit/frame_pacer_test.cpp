#include "console/frame_pacer.h"

#include <gtest/gtest.h>

#include <optional>

namespace console {
namespace {

using Moment = FramePacer::Moment;
constexpr double kI = FramePacer::kInterval;

struct Case {
  const char* name;
  bool first_sent;          // a frame went out at 10.0
  bool changed;             // a change is pending
  bool full;                // the terminal has not taken the last frame
  bool gathering;           // a wait took bytes in for the frame
  double now;
  Moment moment;
  bool due;
};

// Start at 10.0; when first_sent, the last frame went out at 10.0 as well.
TEST(FramePacer, WhenAFrameGoes) {
  const Case cases[] = {
      {"nothing changed", true, false, false, false, 11.0, Moment::blocking, false},
      {"first frame: not from an operation at once", false, true, false, false, 10.001,
       Moment::operation, false},
      {"first frame: at the first wait", false, true, false, false, 10.001, Moment::wait, true},
      {"first frame: from operations after an interval", false, true, false, false, 10.0 + kI,
       Moment::operation, true},
      {"quiet spell: at once", true, true, false, false, 10.0 + kI, Moment::operation, true},
      {"within the interval: held", true, true, false, false, 10.0 + kI / 2, Moment::operation,
       false},
      {"within the interval: held at a wait too", true, true, false, false, 10.0 + kI / 2,
       Moment::wait, false},
      {"within the interval: not when blocking for input", true, true, false, false,
       10.0 + kI / 2, Moment::blocking, true},
      {"terminal full: never a new frame", true, true, true, false, 20.0, Moment::blocking, false},
      {"gathering: operations hold it one interval more", true, true, false, true,
       10.0 + 1.5 * kI, Moment::operation, false},
      {"gathering: not past two intervals", true, true, false, true, 10.0 + 2 * kI,
       Moment::operation, true},
      {"gathering: the wait sends it", true, true, false, true, 10.0 + kI, Moment::wait, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FramePacer p;
    p.start(10.0);
    if (c.first_sent) {
      p.changed();
      p.sent(10.0);
    }
    if (c.changed) p.changed();
    if (c.gathering) p.gather();
    p.set_terminal_full(c.full);
    EXPECT_EQ(p.due(c.now, c.moment), c.due);
  }
}

TEST(FramePacer, WakeTimeAndWhatASentFrameClears) {
  FramePacer p;
  p.start(5.0);
  EXPECT_EQ(p.wake_at(), std::nullopt) << "nothing to send";
  p.changed();
  EXPECT_EQ(p.wake_at(), 5.0 + kI);
  p.set_terminal_full(true);
  EXPECT_EQ(p.wake_at(), std::nullopt) << "the terminal must take the last frame first";
  p.set_terminal_full(false);
  p.gather();
  p.sent(6.0);
  EXPECT_FALSE(p.unsent());
  EXPECT_FALSE(p.gathering());
  EXPECT_EQ(p.next_frame_time(), 6.0 + kI);
  p.changed();
  EXPECT_FALSE(p.due(6.0 + kI / 2, Moment::wait));
  EXPECT_TRUE(p.due(6.0 + kI, Moment::wait));
}

}  // namespace
}  // namespace console
