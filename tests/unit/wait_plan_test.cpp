/*
 * Checks WaitPlan's decisions on made-up instants, with no real clock, terminal or serial line
 * involved. Rows of a table are turned into plans by plan_for, and the plan's answers are compared
 * with the row's expected columns. The first test asks whether a wait returns and, if not, how
 * long and on which notice it sleeps; the second when a stream is taken and what that does to it;
 * the third how a frame is asked for and what arriving bytes do. Rows with a stream inherit it
 * from an earlier wait, so the tables also rest on a stream outliving the wait that started it.
 */
#include "console/wait_plan.h"

#include <gtest/gtest.h>

#include <optional>

namespace console {
namespace {

using Moment = FramePacer::Moment;
using Look = WaitPlan::Look;
constexpr double kI = FramePacer::kInterval;
constexpr double kS = FramePacer::kStreamInterval;
constexpr WaitFor kPause{};
constexpr WaitFor kKeys{.keys = true};
constexpr WaitFor kBytes{.bytes = true};
constexpr WaitFor kCard{.keys = true, .bytes = true};
constexpr WaitFor kMonitor{.keys = true, .bytes = true, .bytes_batch = true};
// Compared exactly in plan_for, so no row may use this value as a real take.
constexpr double kNoStream = -100;  // the line is quiet

// A plan whose monitor's line streams since a take at `last_take` (none
// for kNoStream), then a new wait.
WaitPlan plan_for(WaitFor what, std::optional<double> deadline, double last_take) {
  WaitPlan p;
  if (last_take != kNoStream) {
    // The order matters: bytes_came starts a stream only under a wait with bytes_batch (the last
    // test shows kCard leaving the line quiet), and stream_taken then sets the time of the last
    // take.
    p.begin(kMonitor, std::nullopt);
    p.bytes_came();
    p.stream_taken(true, false, last_take);
  }
  // Replaces the monitor's wait but keeps its stream, so a row can pair kKeys or kBytes with a
  // line that is already streaming.
  p.begin(what, deadline);
  return p;
}

// Every look is at 10.0.
TEST(WaitPlan, WhenAWaitReturnsWhatItWatchesAndUntilWhen) {
  constexpr auto kNone = BytesNotice::kNone;
  constexpr auto kEvery = BytesNotice::kEveryByte;
  constexpr auto kQuarter = BytesNotice::kQuarterFull;
  constexpr std::nullopt_t kNo = std::nullopt;
  // Instants are absolute, timeouts relative to the look: a deadline of 11.0 gives 1.0, and a
  // partial key due at 10.05 shortens that to 0.05. A partial key already past at 9.9 no longer
  // counts and leaves 1.0, whereas a frame overdue since 9.99 gives 0.0.
  struct Case {
    const char* name;
    WaitFor what;
    std::optional<double> deadline;
    double last_take;
    bool key;  // the look's
    std::optional<double> partial_key, frame;
    double next_frame;
    bool returns;
    std::optional<double> timeout;
    BytesNotice notice;
    bool stream;
  };
  // The stream rows expect a sleep until the later of next_frame and last_take + kS, unless the
  // deadline is sooner. After a take at 10.0 - kI the stream interval decides, giving kS - kI;
  // after one at 9.9 the next frame at 10.01 decides, giving 0.01, which a deadline of 10.005 cuts
  // to 0.005.
  const Case cases[] = {
      {"a key waits", kKeys, kNo, kNoStream, true, kNo, kNo, 0, true, kNo, kNone, false},
      {"a key not watched", kPause, 11.0, kNoStream, true, kNo, kNo, 0, false, 1.0, kNone, false},
      {"the deadline, to the instant", kKeys, 10.0, kNoStream, false, kNo, kNo, 0, true, kNo, kNone,
       false},
      {"nothing due: until something comes", kKeys, kNo, kNoStream, false, kNo, kNo, 0, false, kNo,
       kNone, false},
      {"a partial key", kKeys, 11.0, kNoStream, false, 10.05, kNo, 0, false, 0.05, kNone, false},
      {"a partial key already past", kKeys, 11.0, kNoStream, false, 9.9, kNo, 0, false, 1.0, kNone,
       false},
      {"a partial key, keys not watched", kPause, 11.0, kNoStream, false, 10.05, kNo, 0, false, 1.0,
       kNone, false},
      {"the pending frame", kKeys, kNo, kNoStream, false, kNo, 10.01, 0, false, 0.01, kNone, false},
      {"an overdue frame: at once", kKeys, 11.0, kNoStream, false, kNo, 9.99, 0, false, 0.0, kNone,
       false},
      {"bytes: a notice at every byte", kBytes, 11.0, kNoStream, false, kNo, kNo, 0, false, 1.0,
       kEvery, false},
      {"a monitor's quiet line: every byte", kMonitor, kNo, kNoStream, false, kNo, kNo, 10.01,
       false, kNo, kEvery, false},
      {"a stream: held until the next frame", kMonitor, kNo, 9.9, false, kNo, kNo, 10.01, false,
       0.01, kQuarter, true},
      {"a stream: a stream interval after the last take", kMonitor, kNo, 10.0 - kI, false, kNo, kNo,
       10.0 + kI / 2, false, kS - kI, kQuarter, true},
      {"a stream: a sooner deadline", kMonitor, 10.005, 9.9, false, kNo, kNo, 10.01, false, 0.005,
       kQuarter, true},
      {"a stream, a card's wait: every byte", kBytes, 11.0, 9.9, false, kNo, kNo, 10.01, false, 1.0,
       kEvery, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WaitPlan p = plan_for(c.what, c.deadline, c.last_take);
    const Look look{.now = 10,
                    .key = c.key,
                    .partial_key = c.partial_key,
                    .frame = c.frame,
                    .next_frame = c.next_frame};
    EXPECT_EQ(p.returns(look), c.returns);
    // A wait that returns does not sleep, so the timeout, notice and stream columns of such rows
    // are fillers.
    if (c.returns) continue;
    const WaitPlan::Sleep s = p.sleep(look);
    // An ASSERT, because the timeout is dereferenced next; no timeout means a sleep without a time
    // limit.
    ASSERT_EQ(s.timeout.has_value(), c.timeout.has_value());
    if (c.timeout) {
      // Differences such as 10.05 - 10 are not exact in binary, hence the tolerance.
      EXPECT_NEAR(*s.timeout, *c.timeout, 1e-9);
    }
    EXPECT_EQ(s.notice, c.notice);
    EXPECT_EQ(s.stream, c.stream);
    EXPECT_EQ(s.paced, c.what.bytes_batch);
    EXPECT_TRUE(s.lines);
  }
  const WaitPlan tone = plan_for({.leave_lines = true}, 11.0, kNoStream);
  EXPECT_FALSE(tone.sleep({.now = 10}).lines) << "a short tone leaves the lines to the devices";
}

// A stream's take at 10.0, when the frame after the last may go at
// `next_frame`.
TEST(WaitPlan, AStreamIsTakenAtItsTimeAndIsQuietAfterATakeWithoutBytes) {
  struct Case {
    const char* name;
    WaitFor what;
    double last_take;
    double next_frame;
    bool due;
    bool got;
    bool terminal_full;
    bool returns;
    bool streaming_after;
    double last_take_after;
  };
  // A take is due at next_frame itself (10.0) but not before it (10.001). When it brings no bytes,
  // terminal_full decides: false ends the stream, true keeps it and moves the last take to 10.0,
  // so the next try comes a stream interval later.
  const Case cases[] = {
      {"a quiet line", kMonitor, kNoStream, 9.0, false, false, false, false, false, 0},
      {"a card's wait on a streaming line", kBytes, 9.0, 9.0, false, false, false, false, true,
       9.0},
      {"before the next frame", kMonitor, 9.0, 10.001, false, false, false, false, true, 9.0},
      {"within a stream interval of the last take", kMonitor, 10.0 - kS / 2, 9.9, false, false,
       false, false, true, 10.0 - kS / 2},
      {"bytes: drawn", kMonitor, 9.0, 10.0, true, true, false, true, true, 10.0},
      {"none: quiet again", kMonitor, 9.0, 10.0, true, false, false, false, false, 9.0},
      {"none, the terminal full: again a stream interval later", kMonitor, 9.0, 10.0, true, false,
       true, false, true, 10.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WaitPlan p = plan_for(c.what, std::nullopt, c.last_take);
    EXPECT_EQ(p.takes_stream(10.0, c.next_frame), c.due);
    if (c.due) {
      EXPECT_EQ(p.stream_taken(c.got, c.terminal_full, 10.0), c.returns);
    }
    EXPECT_EQ(p.streaming(), c.streaming_after);
    // The last take counts only while the line streams; rows that end quiet hold fillers here.
    if (c.streaming_after) {
      EXPECT_EQ(p.last_take(), c.last_take_after);
    }
  }
}

// How a frame is asked for, whether what background threads stored is
// looked at, and whether bytes end the wait and start a stream.
TEST(WaitPlan, FrameMomentAndWhatBytesDo) {
  struct Case {
    const char* name;
    WaitFor what;
    std::optional<double> deadline;
    double last_take;
    Moment moment;
    bool looks;          // with no buffer a quarter full
    bool looks_filling;  // with one
    bool bytes_end_it;
    bool streaming_after;
  };
  const Case cases[] = {
      {"keys alone: the program blocks", kKeys, std::nullopt, kNoStream, Moment::blocking, false,
       false, false, false},
      {"keys until a deadline", kKeys, 11.0, kNoStream, Moment::wait, false, false, false, false},
      {"a pause", kPause, 11.0, kNoStream, Moment::wait, false, false, false, false},
      {"keys and bytes", kCard, std::nullopt, kNoStream, Moment::wait, true, true, true, false},
      {"a monitor's quiet line: blocks for its next byte", kMonitor, std::nullopt, kNoStream,
       Moment::blocking, true, true, true, true},
      {"a monitor's stream gathers", kMonitor, std::nullopt, 9.9, Moment::wait, false, true, true,
       true},
      {"a key wait between a monitor's waits keeps its stream", kKeys, std::nullopt, 9.9,
       Moment::blocking, false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WaitPlan p = plan_for(c.what, c.deadline, c.last_take);
    EXPECT_EQ(p.frame_moment(), c.moment);
    // Both questions come before bytes_came, which can start a stream and so change the answer: a
    // monitor's quiet line looks at arrivals at once, a streaming one only when a buffer is a
    // quarter full.
    EXPECT_EQ(p.looks_at_arrivals(false), c.looks);
    EXPECT_EQ(p.looks_at_arrivals(true), c.looks_filling);
    EXPECT_EQ(p.bytes_came(), c.bytes_end_it);
    EXPECT_EQ(p.streaming(), c.streaming_after);
  }
}

}  // namespace
}  // namespace console
