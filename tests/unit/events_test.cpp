#include "console/events.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "console/clock.h"
#include "console/screen.h"
#include "unit/pty_child.h"
#include "unit/waits.h"

namespace console {
namespace {

using test::read_until;

// Waits up to 5 s for a thread of this process to sleep in ppoll: the event
// wait, once it has announced itself and looked at the notices one last time.
bool sleeps_in_ppoll(pid_t thread) {
  return test::eventually([thread] { return test::blocked_in(thread) == SYS_ppoll; });
}

TEST(EventWait, BytesArrivingWakeTheWaitAndTheDeadlineEndsIt) {
  // A notice that the channels of earlier tests left would end the wait at
  // once. One more, and the wait it ends, take them all.
  notify_bytes_arrived();
  wait_for_event({.bytes = true}, monotonic_seconds() + 5);
  const double start = monotonic_seconds();
  const pid_t waiter = gettid();
  std::atomic<bool> notified{false};
  std::thread reception([&] {
    EXPECT_TRUE(sleeps_in_ppoll(waiter));
    notified = true;
    notify_bytes_arrived();
  });
  wait_for_event({.bytes = true}, start + 5);
  const bool after_the_notice = notified;
  reception.join();
  EXPECT_TRUE(after_the_notice) << "the wait ended before anything came";
  EXPECT_LT(monotonic_seconds() - start, 2.0);

  // A notice before the wait is not lost: the wait returns at once.
  notify_bytes_arrived();
  const double t0 = monotonic_seconds();
  wait_for_event({.bytes = true}, t0 + 5);
  EXPECT_LT(monotonic_seconds() - t0, 1.0);

  // Nothing comes: the wait lasts until the deadline, a fraction of a
  // millisecond included.
  for (double span : {0.0004, 0.02}) {
    const double t = monotonic_seconds();
    wait_for_event({.bytes = true}, t + span);
    EXPECT_GE(monotonic_seconds() - t, span);
  }
}

// A deadline further off than a timespec can say (a pause of T1E20 tenths
// is 1E+19 s, the longest 3.4E+38 s) sleeps in ppoll like any other, until
// something comes: it never returns at once to be asked again.
TEST(EventWait, DeadlinesBeyondWhatATimespecHoldsSleep) {
  notify_bytes_arrived();
  wait_for_event({.bytes = true}, monotonic_seconds() + 5);
  for (double ahead : {1e19, 3.4028235e38, std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(ahead);
    const pid_t waiter = gettid();
    std::atomic<bool> notified{false};
    std::thread reception([&] {
      EXPECT_TRUE(sleeps_in_ppoll(waiter));
      notified = true;
      notify_bytes_arrived();
    });
    wait_for_event({.bytes = true}, monotonic_seconds() + ahead);
    const bool after_the_notice = notified;
    reception.join();
    EXPECT_TRUE(after_the_notice) << "the wait ended before anything came";
  }
}

// Frames: a change made right after a frame waits for that frame's end, and
// the wait sends it then, whatever the program waits for: keys only, a far
// deadline, or bytes that never come.
TEST(FramesOnPty, AChangeRightAfterAFrameReachesTheTerminalWhileTheProgramWaits) {
  struct Case {
    const char* name;
    void (*wait)();
  } cases[] = {
      {"keys, no deadline", [] { wait_for_event({.keys = true}, std::nullopt); }},
      {"a far deadline", [] { wait_for_event({}, monotonic_seconds() + 30); }},
      {"batched bytes",
       [] { wait_for_event({.keys = true, .bytes = true, .bytes_batch = true}, std::nullopt); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int master = -1;
    winsize ws{};
    ws.ws_row = 25;
    ws.ws_col = 80;
    const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Screen::start();
      Screen::write_text("first");    // after a quiet spell: out at once
      Screen::write_text("-second");  // within the frame: held back
      for (;;) c.wait();
    }
    std::string got;
    EXPECT_TRUE(read_until(master, got, "-second", 5)) << got;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    close(master);
  }
}

// A batching wait on a quiet line is woken by the first byte at once; once
// bytes stream, it is not woken by a few while the next frame is not due,
// and is, at once, by a buffer a quarter full. The child reports whether each
// wait returned before the frame's time.
TEST(FramesOnPty, BatchedBytesWaitForTheFrameUnlessABufferFillsUp) {
  int master = -1;
  const pid_t pid = test::fork_on_pty(master);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Screen::start();
    const auto early = [](std::size_t stored) {
      Screen::write_text("x");
      Screen::flush();  // a frame: the next one is 16 ms away
      const double frame = Screen::next_frame_time();
      std::thread reception([stored] { notify_bytes_arrived(stored, 512); });
      wait_for_event({.keys = true, .bytes = true, .bytes_batch = true}, monotonic_seconds() + 5);
      const bool before = monotonic_seconds() < frame;
      reception.join();
      return before;
    };
    const bool quiet = early(1);
    const bool few = early(3);
    const bool quarter = early(128);
    Screen::write_text(std::string("<quiet ") + (quiet ? "early" : "held") + ", few " +
                       (few ? "early" : "held") + ", quarter " + (quarter ? "early" : "held") +
                       ">");
    Screen::flush();
    for (;;) wait_for_event({.keys = true}, std::nullopt);
  }
  std::string got;
  EXPECT_TRUE(read_until(master, got, ">", 5)) << got;
  EXPECT_NE(got.find("<quiet early, few held, quarter early>"), std::string::npos) << got;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  close(master);
}

}  // namespace
}  // namespace console
