// The serial channel's rules against a fake line.
#include "console/serial_channel.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "console/clock.h"
#include "console/errors.h"
#include "console/events.h"
#include "console/host/seam.h"
#include "console/port_device.h"
#include "fakes/fake_port.h"
#include "unit/run_error_of.h"
#include "unit/waits.h"

namespace console {
namespace {

using fakes::FakeLine;
using namespace std::chrono_literals;

using test::error_of;

using test::blocked_in;
using test::eventually;

class SerialChannelTest : public ::testing::Test {
 protected:
  void TearDown() override { close_all_channels(); }
  // Every lasting effect of a failed open is visible on the line and in the
  // file table.
  void expect_nothing_left(int number, const FakeLine& line) {
    EXPECT_FALSE(SerialChannel::is_channel(number));
    EXPECT_FALSE(line.is_open());
    EXPECT_FALSE(line.dtr());
    EXPECT_FALSE(line.rts());
  }
  std::shared_ptr<FakeLine> com1 = std::make_shared<FakeLine>();
  std::shared_ptr<FakeLine> com2 = std::make_shared<FakeLine>();
  fakes::FakePorts ports_{com1, com2};
  host::Replace<PortOpener> use_ports_{ports_};
};

TEST_F(SerialChannelTest, OpeningFailuresInOrderLeaveNothing) {
  EXPECT_EQ(error_of([] { SerialChannel::open(1, ""); }), 52);
  EXPECT_EQ(error_of([] { SerialChannel::open(0, "COM1:9600,N,8,1"); }), 52);
  EXPECT_EQ(error_of([] { SerialChannel::open(256, "COM1:9600,N,8,1"); }), 52);
  EXPECT_EQ(error_of([] { SerialChannel::open(1, "COM3:9600,N,8,1"); }), 64);
  EXPECT_EQ(error_of([] { SerialChannel::open(1, "COM1:9600,N,8,1,XY"); }), 64);
  EXPECT_EQ(com1->times_opened(), 0) << "a grammar refusal touches no port";

  // Settings the port cannot carry are refused only once it is known to exist.
  com1->set_present(false);
  EXPECT_EQ(error_of([] { SerialChannel::open(1, "COM1:200,N,8,1"); }), 68);
  EXPECT_EQ(error_of([] { SerialChannel::open(1, "COM1:0"); }), 68);
  com1->set_present(true);
  EXPECT_EQ(error_of([] { SerialChannel::open(1, "COM1:200,N,8,1"); }), 64);
  EXPECT_EQ(error_of([] { SerialChannel::open(1, "COM1:9600,E,8,1"); }), 64);
  expect_nothing_left(1, *com1);
  EXPECT_FALSE(com1->configured().has_value());

  com1->set_held_elsewhere(true);
  EXPECT_EQ(error_of([] { SerialChannel::open(1, "COM1:9600,N,8,1"); }), 70);
  com1->set_held_elsewhere(false);

  com1->set_lines(kCts);  // no DSR: opening waits OP ms for it
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([] { SerialChannel::open(1, "COM1:9600,N,8,1,OP100"); }), 24);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  expect_nothing_left(1, *com1);

  com1->set_lines(kAllLines);
  ASSERT_EQ(error_of([] { SerialChannel::open(1, "COM1:9600,N,8,1"); }), 0);
  EXPECT_TRUE(com1->dtr());
  EXPECT_TRUE(com1->rts());
  EXPECT_EQ(com1->configured()->speed, 9600);
  EXPECT_GE(com1->discards(), 1);
}

TEST_F(SerialChannelTest, PortOpenOnceAndFileNumberOnce) {
  SerialChannel::open(1, "COM1:9600,N,8,1");
  EXPECT_EQ(error_of([] { SerialChannel::open(1, "COM1:9600,N,8,1"); }), 55);
  EXPECT_EQ(error_of([] { SerialChannel::open(2, "com1:1200"); }), 55);
  EXPECT_EQ(error_of([] { SerialChannel::open(1, "COM2:9600,N,8,1"); }), 55);
  EXPECT_EQ(com1->times_opened(), 1);
  EXPECT_TRUE(com1->rts());
  // COM2 beside it is independent.
  SerialChannel::open(4, "COM2:9600,N,8,1");
  com2->arrive("z");
  ASSERT_TRUE(eventually([] { return SerialChannel::bytes_waiting(4) == 1; }));
  EXPECT_EQ(SerialChannel::bytes_waiting(1), 0);
  EXPECT_EQ(error_of([] { SerialChannel::bytes_waiting(3); }), 52);
}

TEST_F(SerialChannelTest, OpenRaisesDtrAloneThenRtsAndWaitsForDsrAndCd) {
  com1->set_lines(kCts | kDsr);  // CD missing
  int result = -1;
  std::thread opener(
      [&] { result = error_of([] { SerialChannel::open(1, "COM1:9600,N,8,1,CD2000"); }); });
  // RTS comes up once the settings are made, then reception runs during the wait.
  ASSERT_TRUE(eventually([&] { return com1->rts(); }));
  EXPECT_TRUE(com1->dtr());
  com1->arrive("early");
  EXPECT_TRUE(com1->wait_all_taken()) << "nothing received while the open waits";
  com1->set_lines(kAllLines);
  opener.join();
  ASSERT_EQ(result, 0);
  ASSERT_TRUE(eventually([] { return SerialChannel::bytes_waiting(1) == 5; }));
  EXPECT_EQ(SerialChannel::read(5, 1), "early");

  // RS leaves RTS off; DS0 makes opening not wait at all.
  com2->set_lines(0);
  SerialChannel::open(2, "COM2:9600,N,8,1,RS,DS0");
  EXPECT_TRUE(com2->dtr());
  EXPECT_FALSE(com2->rts());
  SerialChannel::write(2, "ok");  // nothing is watched
  EXPECT_TRUE(com2->wait_sent_size(2));
}

TEST_F(SerialChannelTest, LineOffGives24WhileEarlierBytesWaitForIt) {
  SerialChannel::open(1, "COM1:9600,N,8,1,DS100");
  com1->set_lines(kCts);
  SerialChannel::write(1, "");  // the empty text does not look at the lines
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([] { SerialChannel::write(1, "x"); }), 24);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

  // Bytes queued while the line was on are held when it drops, and go out
  // when it is back.
  com1->set_lines(kAllLines);
  com1->set_accepting(false);
  SerialChannel::write(1, "ab");
  com1->set_lines(kCts);
  com1->set_accepting(true);
  EXPECT_EQ(error_of([] { SerialChannel::write(1, "c"); }), 24);
  EXPECT_EQ(com1->sent(), "");
  com1->set_lines(kAllLines);
  EXPECT_TRUE(com1->wait_sent([](const std::string& s) { return s == "ab"; }));
}

TEST_F(SerialChannelTest, FullTransmitBufferWaitsForRoomOrTimesOut) {
  SerialChannel::open(1, "COM1:9600,N,8,1,TB2,CS100");
  com1->set_accepting(false);
  SerialChannel::write(1, "ab");
  const int looks = com1->queue_looks();
  std::thread later([&] {
    // The send waits for room: it looks at what the device still holds.
    EXPECT_TRUE(com1->wait_queue_looks_above(looks));
    com1->set_accepting(true);
  });
  SerialChannel::write(1, "cd");  // waits for room, lines on
  later.join();
  EXPECT_TRUE(com1->wait_sent([](const std::string& s) { return s == "abcd"; }));

  com1->set_accepting(false);
  SerialChannel::write(1, "ef");
  com1->set_lines(kDsr);
  EXPECT_EQ(error_of([] { SerialChannel::write(1, "g"); }), 24);
}

// Runs `send` on a thread and returns its error and how long it took. A
// send that is still waiting after `within` has its far end unstuck, so that
// a send that would wait for ever still ends and the test can say so.
struct Timed {
  int error = -1;
  std::chrono::milliseconds took{};
};
Timed timed_send(const std::function<void()>& send, const std::function<void()>& unstick,
                 std::chrono::milliseconds within = 5s) {
  Timed r;
  std::atomic<bool> done{false};
  const auto start = std::chrono::steady_clock::now();
  std::thread t([&] {
    r.error = error_of(send);
    r.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    done = true;
  });
  if (!eventually([&] { return done.load(); }, within)) unstick();
  t.join();
  return r;
}

// A device that takes nothing while every line is on (a far end that reads
// nothing): the send fails with 24 once no byte has left for the CTS time-out,
// or for a second when CTS is not looked at; the close that follows gives up
// at once and throws away what the device holds. The bound is never less
// than a slow line needs for 64 characters.
TEST_F(SerialChannelTest, SendThatMakesNoProgressFailsAndTheCloseDoesNotWait) {
  struct Case {
    std::string_view device;
    std::chrono::milliseconds bound;
  } cases[] = {
      {"COM1:9600,N,8,1,TB2,CS150", 150ms},
      {"COM1:9600,N,8,1,TB2,CS0", 1000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.device));
    auto line = std::make_shared<FakeLine>();
    fakes::FakePorts ports(line);
    host::Replace<PortOpener> use_ports(ports);
    SerialChannel::open(1, c.device);
    line->set_accepting(false);
    const Timed send =
        timed_send([] { SerialChannel::write(1, "abc"); }, [&] { line->set_accepting(true); });
    EXPECT_EQ(send.error, 24);
    EXPECT_GE(send.took, c.bound);
    EXPECT_LT(send.took, c.bound + 500ms);
    const Timed close =
        timed_send([] { SerialChannel::close(1); }, [&] { line->set_accepting(true); });
    EXPECT_EQ(close.error, 0);
    EXPECT_LT(close.took, 100ms) << "nothing left since the send gave up";
    EXPECT_EQ(line->last_drain_bound_ms(), 0);
    EXPECT_FALSE(line->is_open());
    EXPECT_EQ(line->sent(), "");
  }

  // A close with nothing stalled lets the device drain for the bound, at a
  // slow line's pace at least.
  SerialChannel::open(1, "COM1:75,N,8,1,CS150");
  SerialChannel::close(1);
  EXPECT_EQ(com1->last_drain_bound_ms(), 64 * 12 * 1000 / 75);
  SerialChannel::open(1, "COM1:9600,N,8,1,CS150");
  SerialChannel::close(1);
  EXPECT_EQ(com1->last_drain_bound_ms(), 150);
}

// A device that takes a byte now and then is slow, not stalled: the bound
// counts from the last byte that left, however long the whole send takes.
// The far end's pace is what is tried here, so it is real time; a byte every
// twelfth of the bound leaves the scheduler most of the bound as slack.
TEST_F(SerialChannelTest, SlowButMovingDeviceNeverTimesOut) {
  constexpr auto kBound = 300ms;  // CS300
  constexpr auto kPace = 25ms;
  SerialChannel::open(1, "COM1:9600,N,8,1,TB2,CS300");
  com1->set_accepting(false);
  // With two bytes of room, the send ends once all but two have left: 26
  // paces, more than twice the bound.
  const std::string text = "0123456789abcdefghijklmnop!?";
  std::atomic<bool> feeding{true};
  const auto start = std::chrono::steady_clock::now();
  std::thread far_end([&] {
    while (feeding) {
      std::this_thread::sleep_for(kPace);
      com1->accept_more(1);
    }
  });
  EXPECT_EQ(error_of([&] { SerialChannel::write(1, text); }), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * kBound);
  feeding = false;
  far_end.join();
  EXPECT_TRUE(com1->wait_sent(
      [&](const std::string& s) { return s.starts_with(text.substr(0, text.size() - 2)); }));
  EXPECT_EQ(
      timed_send([] { SerialChannel::write(1, "ab"); }, [&] { com1->set_accepting(true); }).error,
      24);
}

TEST_F(SerialChannelTest, OverflowDropsTheByteAfterCapacity) {
  SerialChannel::open(1, "COM1:9600,N,8,1");
  std::string bytes;
  for (int i = 0; i < 513; ++i) bytes.push_back(static_cast<char>(i & 0xFF));
  com1->arrive(bytes);
  ASSERT_TRUE(eventually([] { return SerialChannel::bytes_waiting(1) == 512; }));
  EXPECT_EQ(error_of([] { SerialChannel::read(1, 1); }), 69);
  EXPECT_EQ(SerialChannel::bytes_waiting(1), 512);
  EXPECT_EQ(SerialChannel::read(1, 1), std::string(1, '\0'));
  EXPECT_EQ(SerialChannel::read(511, 1), bytes.substr(1, 511));
}

// Once the program has waited, its own thread receives. Bytes that come
// while it waits for something else (a pause, a key) are stored as they come,
// under the buffer's capacity; a look at the buffer by a monitor that shows
// what it takes reads no more from the device than the buffer holds, the rest
// waiting there for the next look.
TEST_F(SerialChannelTest, TheProgramsOwnWaitReceivesUnderTheBufferRules) {
  SerialChannel::open(1, "COM1:9600,N,8,1");
  wait_for_event({}, monotonic_seconds() + 0.01);  // the program's thread takes reception
  std::string bytes;
  for (int i = 0; i < 600; ++i) bytes.push_back(static_cast<char>(i & 0xFF));
  com1->arrive(bytes);
  wait_for_event({}, monotonic_seconds() + 0.05);  // a pause: the device is watched
  EXPECT_EQ(SerialChannel::bytes_waiting(1), 512);
  EXPECT_EQ(error_of([] { SerialChannel::read(1, 1); }), 69);
  EXPECT_EQ(SerialChannel::read(512, 1), bytes.substr(0, 512));

  com1->arrive(bytes);
  EXPECT_EQ(SerialChannel::bytes_waiting(1), 512) << "taken in the look, up to the room";
  EXPECT_EQ(SerialChannel::read(512, 1), bytes.substr(0, 512)) << "no overflow";
  EXPECT_EQ(SerialChannel::bytes_waiting(1), 88);
  EXPECT_EQ(SerialChannel::read(88, 1), bytes.substr(512));
}

// A byte wakes a wait for bytes at once; a read that has to wait for its
// byte hands reception back to the channel's thread, which delivers it.
TEST_F(SerialChannelTest, AByteWakesTheWaitAndAWaitingReadStillGetsIt) {
  SerialChannel::open(1, "COM1:9600,N,8,1");
  const pid_t program = gettid();
  std::thread far_end([&] {
    // The byte comes while the program's wait sleeps, so that it is the byte
    // that wakes it.
    EXPECT_TRUE(eventually([&] { return blocked_in(program) == SYS_ppoll; }));
    com1->arrive("e");
  });
  const double start = monotonic_seconds();
  while (SerialChannel::bytes_waiting(1) == 0 && monotonic_seconds() < start + 5)
    wait_for_event({.bytes = true}, start + 5);
  far_end.join();
  EXPECT_LT(monotonic_seconds() - start, 2.0);
  EXPECT_EQ(SerialChannel::read(1, 1), "e");

  std::thread later([&] {
    // Once the read has handed reception back, the channel's thread watches.
    EXPECT_TRUE(com1->wait_watching_input());
    com1->arrive("f");
  });
  EXPECT_EQ(SerialChannel::read(1, 1), "f");
  later.join();
}

TEST_F(SerialChannelTest, LineErrorsAreMarkedAndParityCountsOnlyWhenChecked) {
  struct Case {
    std::string_view device;
    uint8_t errors;
    bool reported;
  } cases[] = {
      {"COM1:9600,N,8,1", kFraming, true},   {"COM1:9600,N,8,1", kBreak, true},
      {"COM1:9600,N,8,1", kOverrun, true},   {"COM1:9600,E,7,1", kParity, false},
      {"COM1:9600,E,7,1,PE", kParity, true}, {"COM1:9600,N,8,1,PE", kParity, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.device));
    SerialChannel::open(1, c.device);
    com1->arrive({{'a', 0}, {'b', c.errors}, {'c', 0}});
    ASSERT_TRUE(eventually([] { return SerialChannel::bytes_waiting(1) == 3; }));
    if (c.reported) {
      EXPECT_EQ(error_of([] { SerialChannel::read(3, 1); }), 57);
      EXPECT_EQ(SerialChannel::read(3, 1),
                "a\xE2"
                "c");
    } else {
      EXPECT_EQ(SerialChannel::read(3, 1), "abc");
    }
    SerialChannel::close(1);
  }
}

TEST_F(SerialChannelTest, ReadCountsAndWaiting) {
  SerialChannel::open(1, "COM1:9600,N,8,1");
  EXPECT_EQ(SerialChannel::read(0, 1), "");
  EXPECT_EQ(error_of([] { SerialChannel::read(-1, 1); }), 5);
  EXPECT_EQ(SerialChannel::bytes_waiting(1), 0);
  std::string got;
  std::thread reader([&] { got = SerialChannel::read(3, 1); });
  com1->arrive("x");
  com1->arrive("yz");
  reader.join();
  EXPECT_EQ(got, "xyz");
  com1->arrive("q");
  ASSERT_TRUE(eventually([] { return SerialChannel::bytes_waiting(1) == 1; }));
}

TEST_F(SerialChannelTest, ModesTranslateWhatIsSent) {
  struct Case {
    std::string_view device;
    std::string_view text;
    std::string_view sent;  // before closing
  } cases[] = {
      {"COM1:9600,N,8,1", "a\r\nb\x1a\xff", "a\r\nb\x1a\xff"},
      {"COM1:9600,N,8,1,LF", "a\rb", "a\r\nb"},
      {"COM1:9600,N,8,1,LF", "a\r\nb\n", "a\r\nb\n"},
      {"COM1:9600,N,8,1,BIN,LF", "a\r\nb", "a\r\nb"},
      {"COM1:9600,N,8,1,ASC", "ab\tc", "ab      c"},
      {"COM1:9600,N,8,1,ASC", "\t|\x01\t|", "        |\x01       |"},
      {"COM1:9600,N,8,1,ASC", "abc\b\b\b\b\tx", "abc\b\b\b\b        x"},
      {"COM1:9600,N,8,1,ASC", "ab\r\tx\r\ny\nz", "ab\r        x\ry\nz"},
      {"COM1:9600,N,8,1,ASC,LF", "a\r\nb", "a\r\nb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.device) + " " + std::string(c.text));
    auto line = std::make_shared<FakeLine>();
    fakes::FakePorts ports(line);
    host::Replace<PortOpener> use_ports(ports);
    SerialChannel::open(1, c.device);
    SerialChannel::write(1, c.text);
    EXPECT_TRUE(line->wait_sent_size(c.sent.size()));
    EXPECT_EQ(line->sent(), c.sent);
    const bool text_mode = c.device.find("ASC") != std::string_view::npos;
    SerialChannel::close(1);
    EXPECT_EQ(line->sent(), std::string(c.sent) + (text_mode ? "\x1a" : ""));
  }
}

TEST_F(SerialChannelTest, TextModeEndsAtByte26) {
  SerialChannel::open(1, "COM1:9600,N,8,1,ASC");
  com1->arrive("a\x1a");
  ASSERT_TRUE(eventually([] { return SerialChannel::bytes_waiting(1) == 2; }));
  EXPECT_EQ(SerialChannel::read(1, 1), "a");
  EXPECT_EQ(error_of([] { SerialChannel::read(1, 1); }), 62);
}

TEST_F(SerialChannelTest, CloseSendsWhatIsQueuedThenDropsTheLines) {
  SerialChannel::open(1, "COM1:9600,N,8,1");
  com1->set_accepting(false);
  SerialChannel::write(1, "abc");
  const int looks = com1->queue_looks();
  std::thread later([&] {
    // The close waits for the queue to go: it looks at what the device holds.
    EXPECT_TRUE(com1->wait_queue_looks_above(looks));
    com1->set_accepting(true);
  });
  SerialChannel::close(1);
  later.join();
  EXPECT_EQ(com1->sent(), "abc");
  EXPECT_GE(com1->drains(), 1);
  EXPECT_FALSE(com1->is_open());
  EXPECT_FALSE(com1->dtr());
  EXPECT_FALSE(com1->rts());
  EXPECT_FALSE(SerialChannel::is_channel(1));
  EXPECT_EQ(error_of([] { SerialChannel::close(1); }), 52);

  // A line that stays off drops the rest without a word.
  SerialChannel::open(1, "COM1:9600,N,8,1,DS50");
  com1->set_accepting(false);
  SerialChannel::write(1, "def");
  com1->set_lines(kCts);
  EXPECT_EQ(error_of([] { SerialChannel::close(1); }), 0);
  EXPECT_FALSE(com1->is_open());
  EXPECT_EQ(com1->sent(), "abc");
}

TEST_F(SerialChannelTest, TextModeCloseNeedsItsByte26ButTheEndDoesNot) {
  SerialChannel::open(1, "COM1:9600,N,8,1,ASC,DS50");
  com1->set_lines(kCts);
  EXPECT_EQ(error_of([] { SerialChannel::close(1); }), 24);
  EXPECT_TRUE(SerialChannel::is_channel(1));
  EXPECT_TRUE(com1->is_open());
  EXPECT_NO_THROW(close_all_channels());
  EXPECT_FALSE(SerialChannel::is_channel(1));
  EXPECT_FALSE(com1->is_open());
  EXPECT_FALSE(com1->dtr());
}

TEST_F(SerialChannelTest, VanishedDeviceEndsWaitsWith57) {
  SerialChannel::open(1, "COM1:9600,N,8,1");
  const pid_t program = gettid();
  std::thread pull([&] {
    // The read sleeps on its buffer: the channel's thread receives already.
    EXPECT_TRUE(eventually([&] { return blocked_in(program) == SYS_futex; }));
    com1->vanish();
  });
  EXPECT_EQ(error_of([] { SerialChannel::read(1, 1); }), 57);  // was waiting
  pull.join();
  EXPECT_EQ(error_of([] { SerialChannel::read(1, 1); }), 57);
  EXPECT_EQ(error_of([] { SerialChannel::write(1, "x"); }), 57);
  // With nothing stored, the count says so too, so a program that only
  // watches the line learns of it.
  EXPECT_EQ(error_of([] { SerialChannel::bytes_waiting(1); }), 57);
  EXPECT_EQ(error_of([] { SerialChannel::close(1); }), 0);
  EXPECT_FALSE(com1->is_open());

  // Bytes stored before are still counted; the vanish is reported first.
  SerialChannel::open(1, "COM1:9600,N,8,1");
  com1->arrive("ab");
  ASSERT_TRUE(eventually([] { return SerialChannel::bytes_waiting(1) == 2; }));
  com1->vanish();
  ASSERT_TRUE(eventually([] { return error_of([] { SerialChannel::write(1, "\x01"); }) == 57; }));
  EXPECT_EQ(SerialChannel::bytes_waiting(1), 2);
  EXPECT_EQ(error_of([] { SerialChannel::read(1, 1); }), 57);
  EXPECT_EQ(SerialChannel::read(2, 1), "ab");
}

// An adapter pulled while the driver is asked for the modem lines: the look
// is all that learns it, and every monitored line then reads off. That is
// the vanish, not a line to wait for until its time-out (24).
TEST_F(SerialChannelTest, AVanishMetByALineLookIs57AtOnce) {
  SerialChannel::open(1, "COM1:9600,N,8,1,CS60000,DS60000");
  com1->vanish_at_line_look();
  EXPECT_EQ(error_of([] { SerialChannel::write(1, "x"); }), 57);
  EXPECT_EQ(com1->sent(), "");
  EXPECT_EQ(error_of([] { SerialChannel::bytes_waiting(1); }), 57);
  EXPECT_EQ(error_of([] { SerialChannel::read(1, 1); }), 57);
  EXPECT_EQ(error_of([] { SerialChannel::close(1); }), 0);
  EXPECT_FALSE(com1->is_open());
}

// A failure names what failed: the port's binding for an opening or an open
// channel's operation, the device string for a refused one.
TEST_F(SerialChannelTest, FailuresNameTheBindingOrTheDeviceString) {
  ::setenv("COM1", "/dev/ttyUSB9", 1);
  const auto subject_of = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const RunError& e) {
      return std::to_string(e.code()) + " " + e.subject();
    }
    return std::string("none");
  };
  EXPECT_EQ(subject_of([] { SerialChannel::open(1, "COM1:9600,N,8,1,XY"); }),
            "64 COM1:9600,N,8,1,XY");
  com1->set_present(false);
  EXPECT_EQ(subject_of([] { SerialChannel::open(1, "COM1:9600,N,8,1"); }), "68 COM1=/dev/ttyUSB9");
  com1->set_present(true);
  SerialChannel::open(1, "COM1:9600,N,8,1");
  com1->vanish();
  EXPECT_EQ(subject_of([] { SerialChannel::read(1, 1); }), "57 COM1=/dev/ttyUSB9");
  EXPECT_EQ(subject_of([] { SerialChannel::write(1, "x"); }), "57 COM1=/dev/ttyUSB9");
  ::unsetenv("COM1");
}

TEST_F(SerialChannelTest, SuspendKeepsDtrAndResumeTakesThePortAgain) {
  SerialChannel::open(1, "COM1:9600,N,8,1");
  com1->arrive("lost");
  ASSERT_TRUE(eventually([] { return SerialChannel::bytes_waiting(1) == 4; }));
  SerialChannel::suspend();
  EXPECT_FALSE(com1->is_open());
  EXPECT_TRUE(com1->dtr());
  EXPECT_FALSE(com1->rts());
  EXPECT_TRUE(SerialChannel::is_channel(1));
  SerialChannel::resume();
  EXPECT_TRUE(com1->is_open());
  EXPECT_TRUE(com1->rts());
  EXPECT_EQ(SerialChannel::bytes_waiting(1), 0);
  SerialChannel::write(1, "k");
  EXPECT_TRUE(com1->wait_sent_size(1));

  // A port that cannot be taken again: the next read or write fails with 57.
  SerialChannel::suspend();
  com1->set_present(false);
  EXPECT_NO_THROW(SerialChannel::resume());
  EXPECT_EQ(SerialChannel::bytes_waiting(1), 0);
  EXPECT_EQ(error_of([] { SerialChannel::read(1, 1); }), 57);
  EXPECT_EQ(error_of([] { SerialChannel::write(1, "x"); }), 57);
  EXPECT_EQ(error_of([] { SerialChannel::close(1); }), 0);
  EXPECT_FALSE(SerialChannel::is_channel(1));
}

}  // namespace
}  // namespace console
