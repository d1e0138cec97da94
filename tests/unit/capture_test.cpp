// The capture file's lines, with the times passed in.
#include "console/capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "console/errors.h"
#include "console/host/capture_file.h"
#include "console/host/seam.h"
#include "console/port_device.h"
#include "console/serial_channel.h"
#include "fakes/fake_port.h"
#include "unit/run_error_of.h"
#include "unit/waits.h"

namespace console::capture {
namespace {

constexpr int64_t kSecond = 1000000;
// 2026-12-24 01:40:00 UTC.
constexpr int64_t kChristmasEve = 1798076400LL * kSecond;
constexpr int64_t kChar9600 = 10000000 / 9600;  // 1041 us

std::string bytes_line(Direction d, int64_t local_us, std::string_view bytes) {
  char out[kMaxByteLine];
  const std::size_t n = format_byte_line(
      d, local_us, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out);
  return std::string(out, n);
}

std::string time_of(int64_t local_us) {
  char out[15];
  return std::string(out, format_time_of_day(local_us, out));
}

TEST(Capture, TimeOfDay) {
  const struct {
    int64_t us;
    const char* text;
  } cases[] = {
      {0, "00:00:00.000000"},
      {kChristmasEve + 123456, "01:40:00.123456"},
      {kChristmasEve - 1, "01:39:59.999999"},
      {86400 * kSecond - 1, "23:59:59.999999"},
      {-1, "23:59:59.999999"},  // before the epoch: still a time of day
      {(12 * 3600 + 34 * 60 + 56) * kSecond + 7, "12:34:56.000007"},
  };
  for (const auto& c : cases) EXPECT_EQ(time_of(c.us), c.text) << c.us;
}

// The hex column is 48 characters whatever the count; the printable form
// keeps 0x20-0x7E and shows "." for the rest.
TEST(Capture, ByteLines) {
  const int64_t t = kChristmasEve + 123456;
  const struct {
    Direction d;
    std::string bytes;
    std::string line;
  } cases[] = {
      {Direction::kReceived, "ABC\r\n",
       "01:40:00.123456 RX 41 42 43 0D 0A                                  |ABC..|\n"},
      {Direction::kSent, "\x1b",
       "01:40:00.123456 TX 1B                                              |.|\n"},
      {Direction::kReceived, std::string("\x00\x1f\x20\x7e\x7f\x80\xff", 7),
       "01:40:00.123456 RX 00 1F 20 7E 7F 80 FF                            |.. ~...|\n"},
      {Direction::kReceived, "0123456789abcdef",
       "01:40:00.123456 RX 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 |0123456789abcdef|\n"},
      {Direction::kSent, "|\\",
       "01:40:00.123456 TX 7C 5C                                           ||\\|\n"},
  };
  for (const auto& c : cases) {
    const std::string line = bytes_line(c.d, t, c.bytes);
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(line.find('|'), 67u) << line;
  }
}

TEST(Capture, EscapedTexts) {
  EXPECT_EQ(escaped("AHG100G250"), "AHG100G250");
  EXPECT_EQ(escaped(std::string("A\x01\x7f\xff\\ b", 7)), "A\\x01\\x7F\\xFF\\x5C b");
  EXPECT_EQ(escaped("\r\n"), "\\x0D\\x0A");
}

TEST(Capture, Headers) {
  const struct {
    const char* name;
    int offset_s;
    std::string device;
    std::string line;
  } cases[] = {
      {"UTC", 0, "COM2:9600,N,8,1",
       "# portvue capture 2026-12-24 01:40:00.123456 +0000, COM2:9600,N,8,1\n"},
      {"east of UTC", 3600, "COM2:9600,N,8,1",
       "# portvue capture 2026-12-24 02:40:00.123456 +0100, COM2:9600,N,8,1\n"},
      {"west, across midnight", -(3 * 3600 + 1800), "COM1:9600,N,8,1",
       "# portvue capture 2026-12-23 22:10:00.123456 -0330, COM1:9600,N,8,1\n"},
      {"no port yet", 0, "", "# portvue capture 2026-12-24 01:40:00.123456 +0000\n"},
      {"a device string from a file", 0, std::string("COM2:\x01", 6),
       "# portvue capture 2026-12-24 01:40:00.123456 +0000, COM2:\\x01\n"},
  };
  for (const auto& c : cases) {
    LineFormatter f;
    std::string out;
    f.header("portvue", c.device, kChristmasEve + 123456, c.offset_s, kChar9600, out);
    EXPECT_EQ(out, c.line) << c.name;
  }
}

// What goes in, in order: bytes of a direction at a time (microseconds after
// 01:40:00), an event, or a look at the clock with nothing new.
struct Input {
  enum Kind { kBytes, kEvent, kLook } kind;
  Direction d;
  std::string text;
  int64_t at_us;
};
Input rx(std::string b, int64_t at) {
  return {Input::kBytes, Direction::kReceived, std::move(b), at};
}
Input tx(std::string b, int64_t at) { return {Input::kBytes, Direction::kSent, std::move(b), at}; }
Input ev(std::string text, int64_t at) {
  return {Input::kEvent, Direction::kReceived, std::move(text), at};
}
Input look(int64_t at) { return {Input::kLook, Direction::kReceived, "", at}; }

// The lines as "time-offset-in-us DIR bytes" to keep the table short: the
// bytes as their printable form.
std::string shorthand(const std::string& out) {
  std::string s;
  size_t at = 0;
  while (at < out.size()) {
    const size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    const int64_t us = std::stoll(line.substr(9, 6)) + std::stoll(line.substr(6, 2)) * kSecond;
    const std::string kind = line.substr(16, 2);
    s += std::to_string(us) + " " + kind + " ";
    if (kind == "EV") {
      s += line.substr(19);
    } else {
      const size_t bar = line.find('|');
      s += line.substr(bar + 1, line.size() - bar - 2);
    }
    s += "; ";
  }
  return s;
}

TEST(Capture, BurstsMakeLines) {
  const struct {
    const char* name;
    std::vector<Input> in;
    std::string lines;
  } cases[] = {
      {"bytes within three character times join",
       {rx("A", 0), rx("B", 1100), rx("C", 2200), rx("D", 2200 + 4 * kChar9600)},
       "0 RX ABCD; "},
      {"a longer quiet starts a line with the time of its byte",
       {rx("A", 0), rx("B", 1100), rx("C", 1100 + 4 * kChar9600 + 1)},
       "0 RX AB; 5265 RX C; "},
      {"a read of bytes that gathered in the device continues the line",
       {rx("0123", 0), rx("456789abcdefghij", 16000), rx("k", 17000)},
       "0 RX 0123456789abcdef; 16000 RX ghijk; "},
      {"the same read after a real pause does not",
       {rx("0123", 0), rx("4567", 16000)},
       "0 RX 0123; 16000 RX 4567; "},
      {"sixteen bytes a line, a long burst goes on in the next",
       {rx(std::string(20, 'x'), 0), rx("yy", 500)},
       "0 RX xxxxxxxxxxxxxxxx; 0 RX xxxxyy; "},
      {"the other direction ends the line, in the order of the wire",
       {rx("AB", 0), tx("C", 100), rx("D", 200), tx("EF", 300)},
       "0 RX AB; 100 TX C; 200 RX D; 300 TX EF; "},
      {"an event ends the line and takes its place",
       {rx("AB", 0), ev("overflow: 2 bytes dropped", 10), rx("C", 20)},
       "0 RX AB; 10 EV overflow: 2 bytes dropped; 20 RX C; "},
      {"a look before the line has been quiet long enough keeps it open",
       {rx("A", 0), look(3500), rx("B", 4000)},
       "0 RX AB; "},
      {"a look after a long quiet ends it",
       {rx("A", 0), look(3 * kChar9600 + 20000), rx("B", 3 * kChar9600 + 20001)},
       "0 RX A; 23124 RX B; "},
      {"events with texts from outside",
       {ev("entry 1: AH\r\x01", 0)},
       "0 EV entry 1: AH\\x0D\\x01; "},
  };
  for (const auto& c : cases) {
    LineFormatter f;
    std::string head;
    f.header("kv360", "COM2:9600,N,8,2", kChristmasEve, 0, kChar9600, head);
    std::string out;
    for (const Input& i : c.in) {
      const int64_t t = kChristmasEve + i.at_us;
      if (i.kind == Input::kBytes)
        f.bytes(i.d, reinterpret_cast<const uint8_t*>(i.text.data()), i.text.size(), t, out);
      else if (i.kind == Input::kEvent)
        f.event(i.text, t, out);
      else
        f.close_if_quiet(t, out);
    }
    // What a signal handler would write is the line as it would close.
    char open[kMaxByteLine];
    const std::string open_line(open, f.open_line(open));
    std::string closed;
    f.close_line(closed);
    EXPECT_EQ(open_line, closed) << c.name;
    EXPECT_EQ(shorthand(out + closed), c.lines) << c.name;
    EXPECT_FALSE(f.quiet_at().has_value()) << c.name;
  }
}

TEST(Capture, AnOpenLineEndsByItself) {
  LineFormatter f;
  std::string out;
  f.header("portvue", "COM2:9600,N,8,1", kChristmasEve, 0, kChar9600, out);
  out.clear();
  EXPECT_FALSE(f.quiet_at().has_value());
  const uint8_t b = 'A';
  f.bytes(Direction::kReceived, &b, 1, kChristmasEve + 100, out);
  ASSERT_TRUE(f.quiet_at().has_value());
  // The gap, and a frame or so for the bytes a monitor lets gather.
  EXPECT_GT(*f.quiet_at(), kChristmasEve + 100 + 3 * kChar9600);
  EXPECT_LE(*f.quiet_at(), kChristmasEve + 100 + 3 * kChar9600 + 40000);
  f.close_if_quiet(*f.quiet_at() - 1, out);
  EXPECT_EQ(out, "");
  f.close_if_quiet(*f.quiet_at(), out);
  EXPECT_EQ(out, "01:40:00.000100 RX 41                                              |A|\n");
}

}  // namespace
}  // namespace console::capture

// ---------------------------------------------------------------- on a channel

namespace console {
namespace {

using namespace std::chrono_literals;

using test::eventually;

// The lines of a capture file as "RX 30 31", "TX 68", "EV text" and "#",
// with every byte of each direction.
struct Lines {
  std::vector<std::string> events;
  std::string rx, tx;
  std::vector<std::string> headers;
};

Lines read_back(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Lines out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("# ")) {
      out.headers.push_back(line);
      continue;
    }
    const std::string kind = line.substr(16, 2);
    if (kind == "EV") {
      out.events.push_back(line.substr(19));
      continue;
    }
    std::string& bytes = kind == "RX" ? out.rx : out.tx;
    for (size_t at = 19; at + 2 <= 67 && line[at] != ' '; at += 3)
      bytes.push_back(static_cast<char>(std::stoi(line.substr(at, 2), nullptr, 16)));
  }
  return out;
}

class CaptureChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("CAPTURE_UNIT_FILE", path.c_str(), 1);
    capture::open_from_environment("CAPTURE_UNIT_FILE", "unit");
  }
  void TearDown() override {
    close_all_channels();
    capture::close();
    ::unsetenv("CAPTURE_UNIT_FILE");
    std::remove(path.c_str());
  }
  std::shared_ptr<fakes::FakeLine> com1 = std::make_shared<fakes::FakeLine>();
  fakes::FakePorts ports_{com1};
  host::Replace<PortOpener> use_ports_{ports_};
  std::string path = ::testing::TempDir() + "capture_unit_" + std::to_string(::getpid()) + ".log";
};

// A port on a port server is named in the header: the device string alone
// would say a local port.
TEST_F(CaptureChannel, TheHeaderNamesARemotePort) {
  ::setenv("COM1", "rfc2217://rack7.lab:7001", 1);
  SerialChannel::open(1, "COM1:9600,N,8,1");
  ::unsetenv("COM1");
  close_all_channels();
  capture::close();
  const Lines l = read_back(path);
  ASSERT_EQ(l.headers.size(), 1u);
  EXPECT_TRUE(l.headers[0].ends_with(", COM1:9600,N,8,1 on rfc2217://rack7.lab:7001"))
      << l.headers[0];
}

// What the channel's own thread sends and receives while the program is
// elsewhere is captured as well as what the program's thread does; bytes
// the buffer drops and bytes with line errors are in the file as they came,
// marked where they came, and the marks again where the program met them.
TEST_F(CaptureChannel, BothThreadsAndEveryMark) {
  SerialChannel::open(1, "COM1:9600,N,8,1,RB8");
  com1->set_accepting(false);  // queued: the channel's thread sends it later
  SerialChannel::write(1, "hello");
  com1->set_accepting(true);
  ASSERT_TRUE(com1->wait_sent_size(5));

  com1->arrive("0123456789");  // the program does not wait: the channel's thread takes them
  ASSERT_TRUE(eventually([] { return SerialChannel::bytes_waiting(1) == 8; }));
  EXPECT_EQ(test::error_of([] { SerialChannel::read(1, 1); }), 69);
  EXPECT_EQ(SerialChannel::read(8, 1), "01234567");

  com1->arrive(std::vector<ReceivedByte>{{'x', kFraming}});
  ASSERT_TRUE(eventually([] { return SerialChannel::bytes_waiting(1) == 1; }));
  EXPECT_EQ(test::error_of([] { SerialChannel::read(1, 1); }), 57);
  EXPECT_EQ(SerialChannel::read(1, 1), "\xF8");  // stored with bit 7 set
  SerialChannel::write(1, "!");
  com1->vanish();
  ASSERT_TRUE(
      eventually([] { return test::error_of([] { SerialChannel::bytes_waiting(1); }) == 57; }));
  EXPECT_EQ(test::error_of([] { SerialChannel::read(1, 1); }), 57);  // the vanish's mark
  close_all_channels();
  capture::close();

  const Lines l = read_back(path);
  ASSERT_EQ(l.headers.size(), 1u);
  EXPECT_TRUE(l.headers[0].starts_with("# unit capture ")) << l.headers[0];
  EXPECT_TRUE(l.headers[0].ends_with(", COM1:9600,N,8,1,RB8")) << l.headers[0];
  EXPECT_EQ(l.tx, "hello!");
  EXPECT_EQ(l.rx, "0123456789x");
  const std::vector<std::string> events = {
      "overflow: 2 bytes dropped",
      "overflow: error 69",
      "line error: 1 bytes stored with bit 7 set",
      "line error: error 57",
      "line gone",
      "line error: error 57",
      "end",
  };
  EXPECT_EQ(l.events, events);
}

// A port that cannot be opened leaves its header and the failure's number.
TEST_F(CaptureChannel, AFailedOpenIsInTheFile) {
  com1->set_held_elsewhere(true);
  EXPECT_EQ(test::error_of([] { SerialChannel::open(1, "COM1:9600,N,8,1"); }), 70);
  capture::end("error 70");
  capture::close();
  const Lines l = read_back(path);
  ASSERT_EQ(l.headers.size(), 1u);
  EXPECT_EQ(l.events, (std::vector<std::string>{"open failed: error 70", "end: error 70"}));
}

}  // namespace
}  // namespace console

// ---------------------------------------------------------------- a file that falls behind

namespace console {
namespace {

using test::eventually;

// The text of entry N as a run of comments records it: about 200 bytes.
std::string entry_text(int n) {
  return "entry " + std::to_string(n) + ": " + std::string(200, 'c');
}

// Every "entry N" of the text in order from 1, each line whole; the count.
int entries_in_order(const std::string& text, std::string* last_event) {
  int next = 1;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) return -1;  // a line left half written
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.starts_with("# ") || line.substr(15, 4) != " EV ") continue;
    *last_event = line.substr(19);
    if (!last_event->starts_with("entry ")) continue;
    if (*last_event != entry_text(next)) return -1;
    ++next;
  }
  return next - 1;
}

// A capture into a FIFO whose reader the test is: it reads when the test
// says, stops, and goes away. The test's thread stands for the program's.
class CaptureFifo : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    reader_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader_, 0);
    ::setenv("CAPTURE_UNIT_FIFO", path_.c_str(), 1);
    capture::open_from_environment("CAPTURE_UNIT_FIFO", "unit");
  }
  void TearDown() override {
    capture::close();
    ::unsetenv("CAPTURE_UNIT_FIFO");
    if (reader_ >= 0) ::close(reader_);
    std::remove(path_.c_str());
  }
  // Entries `from` to `to` recorded, on a thread of their own: true when
  // every record came back within the deadline, whatever the reader does.
  bool record_entries(int from, int to) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([=] {
      for (int n = from; n <= to; ++n) capture::event(entry_text(n));
      *done = true;
    }).detach();
    return eventually([&] { return done->load(); });
  }
  // What the pipe holds now.
  std::string drain() {
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::read(reader_, buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }
  // Reads until the text ends with `tail` or the deadline passes.
  bool read_until(const std::string& tail, std::string& text) {
    return eventually(
        [&] {
          text += drain();
          return text.ends_with(tail);
        },
        std::chrono::seconds(10));
  }
  std::string path_ = ::testing::TempDir() + "capture_fifo_" + std::to_string(::getpid());
  int reader_ = -1;
};

// A reader that pauses longer than the pipe holds, resumes, keeps up, then
// stops for good and goes away. While it keeps up nothing is lost; once it
// has taken nothing for the stall limit the capture stops, the program's
// records never waiting; the stop line is there for it when it reads
// again, and the end (with the note) does not wait for a reader gone.
TEST_F(CaptureFifo, AReaderThatPausesResumesStopsAndGoesAway) {
  // 300 KB: several times what the pipe holds, well under what may wait.
  ASSERT_TRUE(record_entries(1, 1500)) << "a record waited for the file";
  std::string text;
  ASSERT_TRUE(read_until(entry_text(1500) + "\n", text));
  ASSERT_TRUE(record_entries(1501, 1600));
  ASSERT_TRUE(read_until(entry_text(1600) + "\n", text));
  std::string last;
  EXPECT_EQ(entries_in_order(text, &last), 1600);
  EXPECT_TRUE(capture::active());

  // Stopped for good: the pipe fills, the file takes nothing, the capture stops.
  ASSERT_TRUE(record_entries(1601, 3000)) << "a record waited for the file";
  ASSERT_TRUE(eventually([] { return !capture::active(); }, std::chrono::seconds(10)));
  capture::event(entry_text(3001));  // ignored: the capture has stopped
  ASSERT_TRUE(read_until("EV capture stopped: error 24, the file took nothing for 2 s\n", text))
      << text.substr(text.size() - std::min<size_t>(text.size(), 300));
  const int kept = entries_in_order(text, &last);
  EXPECT_GT(kept, 1600);
  EXPECT_LT(kept, 3000);

  ::close(reader_);
  reader_ = -1;
  testing::internal::CaptureStderr();
  capture::close();
  const std::string note = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(note.starts_with("unit: capture file " + path_ + " stopped at ")) << note;
  EXPECT_TRUE(note.ends_with(": error 24, the file took nothing for 2 s\n")) << note;
}

// A program that records faster than any file takes it: past 1 MB waiting,
// the capture stops at once rather than grow.
TEST_F(CaptureFifo, OneMegabyteBehindStopsTheCapture) {
  ASSERT_TRUE(record_entries(1, 20000)) << "a record waited for the file";  // 4 MB
  EXPECT_FALSE(capture::active());
  std::string text;
  ASSERT_TRUE(read_until("EV capture stopped: error 24, 1 MB waiting for the file\n", text));
  // Whole lines in order; how many got in first depends on when the
  // writer's thread ran.
  std::string last;
  EXPECT_GE(entries_in_order(text, &last), 0);
  testing::internal::CaptureStderr();
  capture::close();
  EXPECT_NE(testing::internal::GetCapturedStderr().find(": error 24, 1 MB waiting for the file"),
            std::string::npos);
}

// A reader that goes away while the capture runs: the capture stops on the
// broken pipe (no SIGPIPE reaches the program), and the end says so.
TEST_F(CaptureFifo, AReaderThatGoesAwayStopsTheCapture) {
  ASSERT_TRUE(record_entries(1, 10));
  std::string text;
  ASSERT_TRUE(read_until(entry_text(10) + "\n", text));
  ::close(reader_);
  reader_ = -1;
  ASSERT_TRUE(record_entries(11, 20));
  EXPECT_TRUE(eventually([] { return !capture::active(); }));
  testing::internal::CaptureStderr();
  capture::close();
  const std::string note = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(note.ends_with(": error 57, Broken pipe\n")) << note;
}

// A signal handler's flush returns within its bound while the file takes
// nothing, and the capture is closed without waiting either.
TEST_F(CaptureFifo, ASignalsFlushDoesNotWaitForAStalledFile) {
  ASSERT_TRUE(record_entries(1, 1000));  // 200 KB: the pipe is full
  auto returned = std::make_shared<std::atomic<bool>>(false);
  std::thread([=] {
    capture::flush_from_signal(15);
    *returned = true;
  }).detach();
  EXPECT_TRUE(eventually([&] { return returned->load(); }, std::chrono::milliseconds(500)));
  testing::internal::CaptureStderr();
  capture::close();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the capture had not stopped";
  // What the pipe took is the run's beginning, in order; the line it was
  // taking when the handler's time ran out stays cut.
  std::string text = drain();
  text.erase(text.rfind('\n') + 1);
  std::string last;
  EXPECT_GT(entries_in_order(text, &last), 0);
}

// What may be a capture: files, FIFOs with a reader and the memory devices;
// never a terminal or another device, however it is named, and never a
// FIFO that nobody reads (the open would wait for one).
TEST(CaptureTargets, TerminalsDevicesAndUnreadFifosAreRefused) {
  const std::string dir = ::testing::TempDir() + "capture_targets_" + std::to_string(::getpid());
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  int master = -1, slave = -1;
  char pty[128];
  ASSERT_EQ(::openpty(&master, &slave, pty, nullptr, nullptr), 0);
  const std::string link = dir + "/by-id-port";
  ASSERT_EQ(::symlink(pty, link.c_str()), 0);
  const std::string unread = dir + "/unread.fifo";
  ASSERT_EQ(::mkfifo(unread.c_str(), 0600), 0);
  const std::string read = dir + "/read.fifo";
  ASSERT_EQ(::mkfifo(read.c_str(), 0600), 0);
  const int reader = ::open(read.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const struct {
    std::string path;
    int number;  // 0: taken
  } cases[] = {
      {pty, 75},
      {link, 75},  // a symbolic link to it
      {"/dev/tty", 75},
      {"/dev/ptmx", 75},
      {unread, 75},
      {dir, 75},
      {dir + "/no/such.log", 76},
      {dir + "/new.log", 0},
      {read, 0},
      {"/dev/null", 0},
  };
  for (const auto& c : cases) {
    int fd = -1;
    EXPECT_EQ(test::error_of([&] { fd = host::open_capture_file(c.path.c_str()); }), c.number)
        << c.path;
    if (fd >= 0) host::close_capture_file(fd);
  }
  // The refused ones were never opened: nothing reached the pty.
  pollfd p{master, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  ::close(reader);
  ::close(master);
  ::close(slave);
  for (const std::string& f : {link, unread, read, dir + "/new.log"}) std::remove(f.c_str());
  ::rmdir(dir.c_str());
}

// The capture's directory removed mid-run: the file is gone with it, and
// what it would take is lost, so the capture stops and says so at the end.
TEST(CaptureRemoved, ADirectoryRemovedMidRunStopsTheCapture) {
  const std::string dir = ::testing::TempDir() + "capture_removed_" + std::to_string(::getpid());
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string file = dir + "/line.log";
  ::setenv("CAPTURE_UNIT_REMOVED", file.c_str(), 1);
  capture::open_from_environment("CAPTURE_UNIT_REMOVED", "unit");
  capture::event("before");
  capture::flush();
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {}).find("EV before") !=
           std::string::npos;
  }));
  ASSERT_EQ(std::remove(file.c_str()), 0);
  ASSERT_EQ(::rmdir(dir.c_str()), 0);
  capture::event("after");
  capture::flush();
  EXPECT_TRUE(eventually([] { return !capture::active(); }));
  testing::internal::CaptureStderr();
  capture::close();
  const std::string note = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(note.ends_with(": the file was removed\n")) << note;
  ::unsetenv("CAPTURE_UNIT_REMOVED");
}

}  // namespace
}  // namespace console
