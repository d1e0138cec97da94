/*
 * Checks when a wait for modem lines ends and when a blocked send counts as stalled. Times are
 * made up and passed in, so nothing sleeps and limits are tested to the millisecond. A LineWait is
 * given line states look by look; a SendBound yields a SendProgress that is asked again as the
 * device's counts change, and it remembers a failed send until reset.
 */
#include "console/line_waits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "console/port_device.h"

namespace console::serial {
namespace {

using Look = LineWait::Look;
using std::chrono::milliseconds;

// The 10,000 ms offset keeps at(0) distinct from a default-constructed time point.
LineClock::time_point at(int ms) { return LineClock::time_point{} + milliseconds(10'000 + ms); }

TEST(LineWait, WhenAWaitEnds) {
  struct Step {
    int ms;
    unsigned lines;
    Look look;
  };
  struct Case {
    const char* name;
    LineTimeouts t;
    std::vector<Step> steps;
  };
  // Only CTS is missing from this mask.
  const unsigned kNoCts = kDsr | kCd;
  // Time-outs stand in the order CTS, DSR, CD, and 0 means the line is not looked at. A time-out
  // is reached at its exact value: 999 ms of 1000 is still kOff. With CTS 1000 and DSR 500, a
  // first miss of CTS at 0 means that DSR, first seen off at 600, has already run out.
  const Case cases[] = {
      {"every looked-at line on", {1000, 1000, 0}, {{0, kCts | kDsr, Look::kOn}}},
      {"a line not looked at may be off", {0, 1000, 0}, {{0, kDsr, Look::kOn}}},
      {"CTS off: blocks, then 24 at its time-out",
       {1000, 1000, 0},
       {{0, kNoCts, Look::kFirstMiss}, {999, kNoCts, Look::kOff}, {1000, kNoCts, Look::kTimedOut}}},
      {"a line back on ends the wait",
       {1000, 0, 0},
       {{0, 0, Look::kFirstMiss}, {500, kCts, Look::kOn}}},
      {"CD looked at alone", {0, 0, 200}, {{0, kCts, Look::kFirstMiss}, {200, 0, Look::kTimedOut}}},
      {"each time-out counts from the first miss of any line",
       {1000, 500, 0},
       {{0, kDsr, Look::kFirstMiss}, {400, kCts | kDsr, Look::kOn}}},
      {"DSR off later: its time-out is already past at its first look",
       {1000, 500, 0},
       {{0, kDsr, Look::kFirstMiss}, {600, 0, Look::kTimedOut}}},
      {"the shorter time-out of two lines off ends it",
       {1000, 300, 0},
       {{0, 0, Look::kFirstMiss}, {299, 0, Look::kOff}, {300, 0, Look::kTimedOut}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One wait serves all steps of a case, because the time of the first miss must last from look
    // to look.
    LineWait wait(c.t);
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.ms);
      EXPECT_EQ(wait.look(s.lines, at(s.ms)), s.look);
    }
  }
}

TEST(LineWait, TheLinesLookedAtFromTheSettings) {
  SerialSettings s;
  s.cts_timeout_ms = 100;
  s.dsr_timeout_ms = 200;
  s.cd_timeout_ms = 0;
  s.open_timeout_ms = 5000;
  const LineTimeouts sending = monitored_lines(s);
  EXPECT_EQ((std::vector<int>{sending.cts, sending.dsr, sending.cd}),
            (std::vector<int>{100, 200, 0}));
  // CTS drops out even though its own time-out is 100. DSR takes the 5000 of the opening instead
  // of its 200, while CD stays 0 because its own setting turns it off.
  const LineTimeouts opening = lines_at_open(s);
  EXPECT_EQ((std::vector<int>{opening.cts, opening.dsr, opening.cd}),
            (std::vector<int>{0, 5000, 0}))
      << "the opening waits the open time-out for DSR and CD only";
  s.dsr_timeout_ms = 0;
  // With DSR and CD both at 0 no line is left to wait for, whatever the open time-out says.
  EXPECT_FALSE(lines_at_open(s).any());
}

TEST(SendBound, TheBound) {
  struct Case {
    uint16_t speed;
    uint16_t cts_ms;
    int bound_ms;
  };
  // The bound is the larger of the CTS time-out (1000 if that is 0) and the time for 64 × 12 = 768
  // bits: 80 ms at 9600 baud, 2560 ms at 300.
  const Case cases[] = {
      {9600, 1000, 1000},  // the CTS time-out
      {9600, 0, 1000},     // a second when CTS is not looked at
      {9600, 50, 80},      // never less than 64 characters of 12 bits take
      {300, 1000, 2560},   // a slow line
      {300, 0, 2560},     {19200, 5000, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.speed << " baud, CTS " << c.cts_ms);
    SerialSettings s;
    s.speed = c.speed;
    s.cts_timeout_ms = c.cts_ms;
    EXPECT_EQ(SendBound(s).bound_ms(), c.bound_ms);
  }
}

// A wait for room on a bound of 1000 ms, started at 0 with the device at
// 100 bytes taken and 10 in its queue.
TEST(SendBound, WhenAWaitingSendStalls) {
  struct Step {
    int ms;
    uint64_t taken;
    std::size_t queued;
    bool held;     // a line was off: the count starts again
    bool stalled;  // (not asked when held)
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Progress is a higher taken count or a shorter queue, and the 1000 ms run again from the moment
  // it is seen: a byte taken at 500 moves the stall to 1500. A queue growing to 11 leaves the
  // stall at 1000.
  const Case cases[] = {
      {"nothing leaves", {{999, 100, 10, false, false}, {1000, 100, 10, false, true}}},
      {"a byte taken starts the count again",
       {{500, 101, 10, false, false}, {1499, 101, 10, false, false}, {1500, 101, 10, false, true}}},
      {"the device's queue going down is progress",
       {{700, 100, 9, false, false}, {1699, 100, 9, false, false}, {1700, 100, 9, false, true}}},
      {"its queue growing is not", {{500, 100, 11, false, false}, {1000, 100, 11, false, true}}},
      {"a held line starts it again",
       {{800, 100, 10, true, false}, {1799, 100, 10, false, false}, {1800, 100, 10, false, true}}},
  };
  SerialSettings s;
  s.speed = 9600;
  s.cts_timeout_ms = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The SendBound is a temporary that ends with this statement, so the progress must work
    // without it.
    SendProgress p = SendBound(s).start(100, 10, at(0));
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.ms);
      if (step.held)
        p.restart(step.taken, step.queued, at(step.ms));
      else
        EXPECT_EQ(p.stalled(step.taken, step.queued, at(step.ms)), step.stalled);
    }
  }
}

// After a send failed on the bound, the close's wait gives up at once,
// unless a byte left since.
TEST(SendBound, AfterAFailureTheNextWaitGivesUpAtOnce) {
  // The device when the close's wait starts, and whether it gives up at once.
  struct Case {
    const char* name;
    uint64_t taken;
    std::size_t queued;
    bool at_once;
  } const cases[] = {
      {"nothing left since", 100, 10, true},
      {"more queued since, nothing left", 100, 12, true},
      {"a byte taken since", 101, 10, false},
      {"the device's queue went down", 100, 9, false},
  };
  SerialSettings s;
  s.speed = 9600;
  s.cts_timeout_ms = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendBound bound(s);
    // The failure is kept with its counts. Later counts of 100 and 12 still mean nothing left,
    // whereas 101 taken or 9 queued show that a byte did.
    bound.failed_at(100, 10);
    // Start and question share the same instant, so no time has passed and a stall can come only
    // from the remembered failure.
    EXPECT_EQ(bound.start(c.taken, c.queued, at(0)).stalled(c.taken, c.queued, at(0)), c.at_once);
    bound.reset();
    EXPECT_FALSE(bound.start(c.taken, c.queued, at(0)).stalled(c.taken, c.queued, at(0)))
        << "a fresh taking of the port forgets the failure";
  }
}

}  // namespace
}  // namespace console::serial
