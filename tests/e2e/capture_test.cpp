// Capture files of the real programs (PORTVUE_LOG, KV360_LOG), read back as
// a script would: every byte of the line in order, the events where they
// happened, and a line that never waits for the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/session.h"

namespace {

using e2e::PacedStream;
using e2e::PortPair;
using e2e::TempDir;
using e2e::Terminal;
using e2e::session::file_text;
using e2e::session::flat;
using e2e::session::seconds_since;
using e2e::session::SteadyClock;

// A capture file as a script reads it; every line is checked against the
// form as it is taken.
struct CaptureFile {
  std::vector<std::string> headers;
  std::string rx, tx;
  std::vector<std::string> events;
  // RX, TX and EV in file order: "R41", "T1B", "Eend: Esc".
  std::vector<std::string> order;
  std::string fault;  // the first line that breaks the form
  size_t byte_lines = 0;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_time(std::string_view t) {
  if (t.size() != 15 || t[2] != ':' || t[5] != ':' || t[8] != '.') return false;
  for (size_t i : {0, 1, 3, 4, 6, 7, 9, 10, 11, 12, 13, 14})
    if (t[i] < '0' || t[i] > '9') return false;
  return true;
}

// Checks one line of bytes and appends its bytes; false when it breaks the form.
bool take_bytes(const std::string& line, std::string& bytes) {
  if (line.size() < 15 + 4 + 48 + 2 || line[67] != '|' || line.back() != '|') return false;
  const std::string hex = line.substr(19, 48);
  const std::string shown = line.substr(68, line.size() - 69);
  if (shown.empty() || shown.size() > 16) return false;
  for (size_t i = 0; i < 16; ++i) {
    const std::string cell = hex.substr(3 * i, 3);
    if (i >= shown.size()) {
      if (cell != "   ") return false;
      continue;
    }
    const int hi = hex_value(cell[0]), lo = hex_value(cell[1]);
    if (hi < 0 || lo < 0 || cell[2] != ' ') return false;
    const auto b = static_cast<unsigned char>(hi * 16 + lo);
    if (shown[i] != (b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : '.')) return false;
    bytes.push_back(static_cast<char>(b));
  }
  return true;
}

CaptureFile parse(const std::string& text) {
  CaptureFile c;
  size_t at = 0;
  std::string last_time;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      if (c.fault.empty()) c.fault = "no line end: " + text.substr(at, 100);
      break;
    }
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.starts_with("# ")) {
      c.headers.push_back(line);
      continue;
    }
    const std::string kind = line.size() > 19 ? line.substr(15, 4) : "";
    bool ok = is_time(line.substr(0, 15));
    // Times never go back, but at midnight.
    const std::string time = line.substr(0, 15);
    if (ok && time < last_time && !(last_time >= "23:59" && time < "00:01")) ok = false;
    last_time = time;
    if (ok && (kind == " RX " || kind == " TX ")) {
      std::string bytes;
      ok = take_bytes(line, bytes);
      (kind == " RX " ? c.rx : c.tx) += bytes;
      for (unsigned char b : bytes) {
        char token[4];
        std::snprintf(token, sizeof token, "%c%02X", kind[1], b);
        c.order.push_back(token);
      }
      ++c.byte_lines;
    } else if (ok && kind == " EV ") {
      c.events.push_back(line.substr(19));
      c.order.push_back("E" + line.substr(19));
    } else {
      ok = false;
    }
    if (!ok && c.fault.empty()) c.fault = line;
  }
  return c;
}

// Index of the first token at or after `from` that is `token`, or npos.
size_t find_token(const CaptureFile& c, const std::string& token, size_t from = 0) {
  for (size_t i = from; i < c.order.size(); ++i)
    if (c.order[i] == token) return i;
  return std::string::npos;
}

bool has_event(const CaptureFile& c, std::string_view text) {
  for (const std::string& e : c.events)
    if (e == text) return true;
  return false;
}

// ---------------------------------------------------------------- PORTVUE

class Capture : public ::testing::Test {
 protected:
  void start(const std::string& log_path, const std::string& primary = "COM2:9600,N,8,1\r\n") {
    dir_.write("PORTVUE.CFG", primary);
    dir_.write("SECOURS1.CFG", "COM2:9600,N,8,1\r\n");
    e2e::session::watch_opening(com2_);
    e2e::Options o = e2e::session::portvue_options(dir_, com1_.path(), com2_.path());
    o.env["PORTVUE_LOG"] = log_path;
    term_ = std::make_unique<Terminal>(o);
    ASSERT_TRUE(e2e::session::wait_opened(*term_, com2_)) << term_->screen_text();
    ASSERT_TRUE(term_->wait_text(25, "APPUYER SUR [Ech]")) << term_->screen_text();
  }
  // RX bytes of the complete lines in the last `tail` bytes of the file.
  std::string rx_at_end(size_t tail = 8192) {
    std::string text = file_text(log_);
    if (text.size() > tail) text = text.substr(text.find('\n', text.size() - tail) + 1);
    text.erase(text.rfind('\n') + 1);
    return parse(text).rx;
  }
  bool wait_rx_end(const std::string& end, double timeout_s = 20) {
    return term_->wait_for([&] { return rx_at_end().ends_with(end); }, timeout_s);
  }
  void end_with_esc() {
    term_->send_keys("\x1b");
    EXPECT_EQ(term_->wait_exit(5), 0);
  }

  TempDir dir_;
  PortPair com1_, com2_;
  std::unique_ptr<Terminal> term_;
  std::string log_ = dir_.path() + "/line.log";
};

// A megabyte of random bytes, as fast as the line takes them, with keys
// typed meanwhile: the file holds the stream byte for byte, the keys as TX
// in the order they went out, and the end.
TEST_F(Capture, PortvueEveryByteOfAMegabyteStreamInOrder) {
  ASSERT_NO_FATAL_FAILURE(start(log_));
  std::mt19937 random(1790);
  std::string stream(1 << 20, '\0');
  for (char& b : stream) b = static_cast<char>(random() & 0xFF);
  const std::string marker(64, 'Z');
  stream += marker;
  const auto start = SteadyClock::now();
  std::thread sender([&] { com2_.send(stream); });
  std::string typed;
  for (const char key : std::string("kv360")) {
    com2_.clear_received();
    term_->send_keys(std::string(1, key));
    typed += key;
    ASSERT_TRUE(com2_.wait_bytes(1, 5)) << "key " << key << " never reached the line";
  }
  sender.join();
  ASSERT_TRUE(wait_rx_end(marker)) << "the stream's end never reached the file";
  const double taken_s = seconds_since(start);
  term_->send_keys("!");
  ASSERT_TRUE(com2_.wait_bytes(1, 5));
  typed += '!';
  end_with_esc();

  const std::string text = file_text(log_);
  const CaptureFile c = parse(text);
  std::printf(
      "[ figures ] portvue capture: %zu bytes received and written in %.2f s, file %zu bytes, %zu "
      "lines\n",
      stream.size(), taken_s, text.size(), c.byte_lines);
  EXPECT_EQ(c.fault, "");
  ASSERT_EQ(c.headers.size(), 1u);
  EXPECT_TRUE(c.headers[0].starts_with("# portvue capture ")) << c.headers[0];
  EXPECT_TRUE(c.headers[0].ends_with(", COM2:9600,N,8,1")) << c.headers[0];
  EXPECT_EQ(c.rx.size(), stream.size());
  EXPECT_TRUE(c.rx == stream)
      << "first difference at byte "
      << std::mismatch(c.rx.begin(), c.rx.end(), stream.begin(), stream.end()).first - c.rx.begin();
  EXPECT_EQ(c.tx, typed);
  ASSERT_FALSE(c.events.empty());
  EXPECT_EQ(c.events.back(), "end: Esc");
  EXPECT_EQ(c.order.back(), "Eend: Esc");
}

// Small exchanges: each line of the file holds one burst, its bytes in one
// direction, and a quiet line gets into the file while the monitor waits.
TEST_F(Capture, PortvueBurstsAndTypedKeysAsLines) {
  ASSERT_NO_FATAL_FAILURE(start(log_));
  com2_.send("ABC\r\n");
  ASSERT_TRUE(wait_rx_end("ABC\r\n", 5)) << file_text(log_);
  term_->send_keys("\x01");
  ASSERT_TRUE(com2_.wait_bytes(1, 5));
  ASSERT_TRUE(term_->wait_for([&] { return parse(file_text(log_)).tx == "\x01"; }, 5))
      << file_text(log_);
  const std::string long_burst(40, 'x');
  com2_.send(long_burst);
  ASSERT_TRUE(wait_rx_end(long_burst, 5)) << file_text(log_);
  end_with_esc();
  const std::string text = file_text(log_);
  const CaptureFile c = parse(text);
  EXPECT_EQ(c.fault, "");
  EXPECT_EQ(c.rx, "ABC\r\n" + long_burst);
  EXPECT_NE(text.find(" RX 41 42 43 0D 0A                                  |ABC..|\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" TX 01                                              |.|\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" RX 78 78 78 78 78 78 78 78 78 78 78 78 78 78 78 78 |xxxxxxxxxxxxxxxx|\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(c.events, std::vector<std::string>{"end: Esc"});
}

// A recovery is in the file with its number and the fallback's device
// string, under a fresh header for the port opened again.
TEST_F(Capture, PortvueRecoveryAndOverflowAsEvents) {
  // A one-byte buffer overflows at once.
  ASSERT_NO_FATAL_FAILURE(start(log_, "COM2:9600,N,8,1,RB1\r\n"));
  // While the monitor types a sequence it does not take the line: the
  // bytes that come meanwhile overflow the buffer.
  term_->send_keys("\x1bOP");
  ASSERT_TRUE(e2e::session::wait_screen(*term_, "SEQUENCE -> ")) << term_->screen_text();
  com2_.send("0123456789");
  term_->wait_for([] { return false; }, 0.2);
  term_->send_keys("\r");
  ASSERT_TRUE(term_->wait_for([&] { return e2e::session::bells(*term_) >= 2; }, 5))
      << term_->screen_text();
  end_with_esc();
  const CaptureFile c = parse(file_text(log_));
  EXPECT_EQ(c.fault, "");
  EXPECT_EQ(c.rx, "0123456789");
  EXPECT_EQ(c.tx, "\r");
  ASSERT_EQ(c.headers.size(), 2u) << file_text(log_);
  EXPECT_TRUE(c.headers[0].ends_with(", COM2:9600,N,8,1,RB1")) << c.headers[0];
  EXPECT_TRUE(c.headers[1].ends_with(", COM2:9600,N,8,1")) << c.headers[1];
  EXPECT_TRUE(has_event(c, "overflow: error 69")) << file_text(log_);
  EXPECT_TRUE(has_event(c, "recovery: error 69, SECOURS1.CFG COM2:9600,N,8,1")) << file_text(log_);
  // Dropped bytes are marked where they came.
  bool dropped = false;
  for (const std::string& e : c.events)
    dropped = dropped || (e.starts_with("overflow: ") && e.ends_with(" bytes dropped"));
  EXPECT_TRUE(dropped) << file_text(log_);
  EXPECT_EQ(c.events.back(), "end: Esc");
}

// A signal ends the monitor at once: what it had received is in the file,
// the line still open at that moment too, with the signal as the end.
TEST_F(Capture, PortvueASignalWritesWhatCame) {
  const struct {
    int sig;
    int status;  // as wait_exit gives it
  } cases[] = {{SIGTERM, 0}, {SIGHUP, 0}, {SIGABRT, 128 + SIGABRT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sig);
    TempDir dir;
    PortPair com1, com2;
    dir.write("PORTVUE.CFG", "COM2:9600,N,8,1\r\n");
    e2e::session::watch_opening(com2);
    e2e::Options o = e2e::session::portvue_options(dir, com1.path(), com2.path());
    const std::string log = dir.path() + "/line.log";
    o.env["PORTVUE_LOG"] = log;
    Terminal t(o);
    ASSERT_TRUE(e2e::session::wait_opened(t, com2)) << t.screen_text();
    com2.send("hello");
    ASSERT_TRUE(e2e::session::wait_screen(t, "68 65 6C 6C 6F")) << t.screen_text();
    ::kill(t.pid(), c.sig);
    EXPECT_EQ(t.wait_exit(5), c.status);
    const CaptureFile f = parse(file_text(log));
    EXPECT_EQ(f.fault, "");
    EXPECT_EQ(f.rx, "hello");
    ASSERT_FALSE(f.events.empty());
    EXPECT_EQ(f.events.back(), "end: signal " + std::to_string(c.sig));
  }
}

// A file that fills up stops the capture, never the monitor: the line is
// still shown, Esc still ends it, and a note follows the restored terminal.
TEST_F(Capture, PortvueAFullDiskStopsTheCaptureNotTheMonitor) {
  ASSERT_NO_FATAL_FAILURE(start("/dev/full"));
  com2_.send("abc");
  ASSERT_TRUE(e2e::session::wait_screen(*term_, "61 62 63")) << term_->screen_text();
  term_->wait_for([] { return false; }, 0.1);
  com2_.send("def");
  ASSERT_TRUE(e2e::session::wait_screen(*term_, "64 65 66")) << term_->screen_text();
  term_->send_keys("\x1b");
  EXPECT_EQ(term_->wait_exit(5), 0);
  term_->pump(100);
  const std::string& out = term_->raw_output();
  const size_t note = out.find("portvue: capture file /dev/full stopped at ");
  ASSERT_NE(note, std::string::npos);
  EXPECT_NE(out.find(": error 61, No space left on device", note), std::string::npos)
      << out.substr(note, 120);
  EXPECT_EQ(out.find("portvue: capture file", note + 1), std::string::npos) << "shown once";
}

// A capture into a FIFO whose reader the test is, with the pipe cut to four
// pages so that a few hundred lines fill it.
class StalledReader {
 public:
  explicit StalledReader(const std::string& path) : path_(path) {
    ::mkfifo(path.c_str(), 0600);
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ::fcntl(fd_, F_SETPIPE_SZ, 4 * 4096);
  }
  ~StalledReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Three pages at least: the writer's last write found no room (a write
  // that does not fit the last page's rest takes a page of its own).
  bool full() const {
    int n = 0;
    return ::ioctl(fd_, FIONREAD, &n) == 0 && n >= 3 * 4096;
  }
  // Reads again: what the pipe holds now.
  std::string drain() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// The capture's reader stops: the monitor goes on reading its line at
// 19200 and sending keys; after 2 s without the file taking anything the
// capture stops, and the reader that reads again finds the stop line after
// whole lines. Esc then ends the monitor at once, with the note.
TEST_F(Capture, PortvueReadsItsLineAt19200WhileTheCaptureIsStalled) {
  StalledReader reader(dir_.path() + "/line.fifo");
  ASSERT_NO_FATAL_FAILURE(start(dir_.path() + "/line.fifo", "COM2:19200,N,8,1\r\n"));
  std::string stream;
  for (int i = 0; i < 9600; ++i) stream += static_cast<char>('@' + i % 26);
  stream += "ZZZZ";
  const auto started = SteadyClock::now();
  PacedStream line(com2_, stream, 1920);  // 19200 baud: 5 s
  ASSERT_TRUE(term_->wait_for([&] { return reader.full(); }, 5));
  term_->send_keys("k");
  ASSERT_TRUE(com2_.wait_bytes(1, 2)) << "a key waited for the capture";
  ASSERT_TRUE(term_->wait_for([&] { return line.done(); }, 15))
      << "the line waited for the capture";
  ASSERT_TRUE(e2e::session::wait_screen(*term_, "5A 5A 5A 5A")) << term_->screen_text();
  std::printf("[ figures ] %zu bytes at 19200 with the capture stalled: all taken in %.2f s\n",
              stream.size(), seconds_since(started));
  std::string text;
  ASSERT_TRUE(term_->wait_for(
      [&] {
        text += reader.drain();
        return text.ends_with(" EV capture stopped: error 24, the file took nothing for 2 s\n");
      },
      10))
      << text.substr(text.size() - std::min<size_t>(text.size(), 400));
  const CaptureFile c = parse(text);
  EXPECT_EQ(c.fault, "");
  EXPECT_TRUE(stream.starts_with(c.rx)) << "the file holds the stream's beginning";
  const auto esc = SteadyClock::now();
  term_->send_keys("\x1b");
  EXPECT_EQ(term_->wait_exit(1), 0);
  std::printf("[ figures ] Esc after the capture stopped: exit in %.3f s\n", seconds_since(esc));
  term_->pump(100);
  EXPECT_NE(term_->raw_output().find(": error 24, the file took nothing for 2 s"),
            std::string::npos);
}

// Ends while the capture is stalled (its pipe full, before the stall limit
// stops it): a signal ends the monitor within its bound; Esc within what is
// left of the 2 s the file is given.
TEST_F(Capture, PortvueEndsWhileTheCaptureIsStalled) {
  const struct {
    const char* name;
    int sig;  // 0: Esc
    double within_s;
  } cases[] = {{"SIGTERM", SIGTERM, 0.5}, {"SIGHUP", SIGHUP, 0.5}, {"Esc", 0, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    PortPair com1, com2;
    dir.write("PORTVUE.CFG", "COM2:9600,N,8,1\r\n");
    StalledReader reader(dir.path() + "/line.fifo");
    e2e::session::watch_opening(com2);
    e2e::Options o = e2e::session::portvue_options(dir, com1.path(), com2.path());
    o.env["PORTVUE_LOG"] = dir.path() + "/line.fifo";
    Terminal t(o);
    ASSERT_TRUE(e2e::session::wait_opened(t, com2)) << t.screen_text();
    com2.send(std::string(4000, 'x'));
    ASSERT_TRUE(t.wait_for([&] { return reader.full(); }, 5));
    const auto at = SteadyClock::now();
    if (c.sig != 0)
      ::kill(t.pid(), c.sig);
    else
      t.send_keys("\x1b");
    EXPECT_EQ(t.wait_exit(c.within_s), 0);
    std::printf("[ figures ] %s with the capture stalled: exit in %.3f s\n", c.name,
                seconds_since(at));
  }
}

// ---------------------------------------------------------------- refusals

// A capture file that cannot be opened is refused with its number before
// the port is opened, as each program reports a start-up failure.
TEST_F(Capture, AFileThatCannotBeOpenedIsNumberedBeforeThePortOpens) {
  // A directory without write permission refuses others; sysfs refuses
  // new files to root too.
  const std::string refused = ::geteuid() == 0 ? "/sys/capture.log" : "locked/line.log";
  struct Case {
    const char* name;
    bool kv360;
    // Under the test's directory, or absolute; "@port" the program's own
    // port, "@other" another pty, "@link" a symbolic link to that one.
    std::string file;
    int number;
  };
  const Case cases[] = {
      {"portvue, missing directory", false, "no-such-dir/line.log", 76},
      {"portvue, a directory", false, ".", 75},
      {"portvue, refused", false, refused, 70},
      {"portvue, its own port", false, "@port", 75},
      {"portvue, its own terminal", false, "/dev/tty", 75},
      {"portvue, another pty by a symbolic link", false, "@link", 75},
      {"portvue, a FIFO that nobody reads", false, "unread.fifo", 75},
      {"kv360, missing directory", true, "no-such-dir/line.log", 76},
      {"kv360, refused", true, refused, 70},
      {"kv360, the card's port", true, "@port", 75},
      {"kv360, another pty", true, "@other", 75},
      {"kv360, its own terminal", true, "/dev/stdout", 75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    PortPair com1, com2, other;
    ::mkdir((dir.path() + "/locked").c_str(), 0500);
    ::mkfifo((dir.path() + "/unread.fifo").c_str(), 0600);
    ::symlink(other.path().c_str(), (dir.path() + "/by-id").c_str());
    e2e::session::watch_opening(com2);
    e2e::session::watch_opening(other);
    e2e::Options o = c.kv360 ? e2e::session::kv360_options(dir, com2.path())
                             : e2e::session::portvue_options(dir, com1.path(), com2.path());
    const std::string variable = c.kv360 ? "KV360_LOG" : "PORTVUE_LOG";
    o.env[variable] = c.file == "@port"         ? com2.path()
                      : c.file == "@other"      ? other.path()
                      : c.file == "@link"       ? dir.path() + "/by-id"
                      : c.file.starts_with('/') ? c.file
                                                : dir.path() + "/" + c.file;
    o.stderr_path = dir.path() + "/stderr";
    dir.write("PORTVUE.CFG", "COM2:9600,N,8,1\r\n");
    Terminal t(o);
    if (c.kv360) {
      ASSERT_TRUE(t.wait_text(25, e2e::session::kKeyPrompt)) << t.screen_text();
      t.send_keys(" ");
      ASSERT_TRUE(e2e::session::wait_screen(
          t, e2e::session::kErrorHeading + " " + std::to_string(c.number)))
          << t.screen_text();
    } else {
      const std::string message = c.number == 76   ? e2e::cp850("Chemin d'acc\x8As introuvable")
                                  : c.number == 70 ? e2e::cp850("Acc\x8As refus\x82")
                                                   : e2e::cp850("Erreur de chemin d'acc\x8As");
      ASSERT_TRUE(e2e::session::wait_screen(t, message)) << t.screen_text();
    }
    EXPECT_FALSE(e2e::session::wait_opened(t, com2, 0.2)) << "the port was opened";
    EXPECT_FALSE(e2e::session::wait_opened(t, other, 0)) << "the other pty was opened";
    EXPECT_EQ(other.received(), "");
    EXPECT_EQ(e2e::session::keys_until_exit(t), c.number);
    // The line names the setting and the file it gave.
    const std::string said = file_text(dir.path() + "/stderr");
    EXPECT_TRUE(said.starts_with((c.kv360 ? "kv360: error " : "portvue: error ") +
                                 std::to_string(c.number) + ": "))
        << said;
    EXPECT_NE(said.find(": " + variable + "=" + o.env[variable] + ": "), std::string::npos) << said;
    ::chmod((dir.path() + "/locked").c_str(), 0700);
  }
}

// ---------------------------------------------------------------- KV360

// The card's line in the file: the orders as TX, the echoes and the
// acknowledgement as RX, each entry where it starts, and how the run ended.
TEST_F(Capture, Kv360EntriesBytesAndEnds) {
  struct Case {
    const char* name;
    std::string file;
    bool acknowledge;
    std::string key_at;  // typed once this is on the screen ("" none)
    std::string key;
    std::string end;
    std::string orders;  // TX after the start-up exchange
    size_t entries;      // entries started
  };
  const Case cases[] = {
      {"end of file", "'hello\r\nARR\r\nARA\r\n", true, "", "", "end: end of file", "ARRARAARR", 3},
      {"Esc between entries", "ARR\r\nT10\r\nBRR\r\n", false, "ARR;[TEMPO:", "\x1b", "end: Esc",
       "ARRARR", 2},
      {"a key during a wait", "ARA\r\nBRR\r\n", false, "AARA", "q", "end: key during a wait",
       "ARAARR", 1},
      {"an error", "", false, "", "", "end: error 53", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    PortPair port;
    if (!c.file.empty()) dir.write("run.dat", c.file);
    const bool acknowledge = c.acknowledge;
    e2e::session::EchoCard card(
        port, {.extra = [&](size_t n) { return acknowledge && n == 6 ? std::string("!") : ""; }});
    e2e::Options o = e2e::session::kv360_options(dir, port.path());
    const std::string log = dir.path() + "/card.log";
    o.env["KV360_LOG"] = log;
    Terminal t(o);
    e2e::session::answer_prompt(t, c.file.empty() ? "missing.dat" : "run.dat");
    if (!c.key_at.empty()) {
      ASSERT_TRUE(e2e::session::wait_screen(t, c.key_at)) << t.screen_text();
      t.send_keys(c.key);
    }
    if (c.end == "end: error 53") {
      ASSERT_TRUE(e2e::session::wait_screen(t, e2e::session::kErrorHeading + " 53"))
          << t.screen_text();
    } else {
      ASSERT_TRUE(e2e::session::wait_screen(t, e2e::session::kResetHeading, 20)) << t.screen_text();
      ASSERT_TRUE(card.wait_orders(c.orders.size()));
    }
    ASSERT_TRUE(t.wait_text(25, e2e::session::kKeyPrompt)) << t.screen_text();
    t.send_keys("k");
    EXPECT_EQ(t.wait_exit(5), c.end == "end: error 53" ? 53 : 0);

    const CaptureFile cap = parse(file_text(log));
    EXPECT_EQ(cap.fault, "");
    ASSERT_EQ(cap.headers.size(), 1u);
    EXPECT_TRUE(cap.headers[0].starts_with("# kv360 capture ")) << cap.headers[0];
    EXPECT_TRUE(cap.headers[0].ends_with(", COM2:9600,N,8,2")) << cap.headers[0];
    ASSERT_FALSE(cap.events.empty());
    EXPECT_EQ(std::count(cap.events.begin(), cap.events.end(), c.end), 1) << file_text(log);
    // Every byte both ways: the start-up letter, the orders, the card's
    // answers (its echo, "?", "!").
    EXPECT_EQ(cap.tx, "A" + c.orders);
    std::string answers = "A?";
    for (size_t i = 0; i < c.orders.size(); ++i) {
      answers += c.orders[i];
      if (c.acknowledge && i + 1 == 6) answers += '!';
    }
    EXPECT_EQ(cap.rx, answers);
    // Each entry as it starts, numbered from 1, an order's first byte right
    // after it; the end before the reset's first byte.
    std::vector<std::string> entries;
    for (std::string_view rest = c.file; !rest.empty();) {
      const size_t eol = rest.find("\r\n");
      entries.emplace_back(rest.substr(0, eol));
      rest.remove_prefix(eol + 2);
    }
    size_t started = 0;
    for (size_t i = 0; i < cap.order.size(); ++i) {
      if (!cap.order[i].starts_with("Eentry ")) continue;
      ASSERT_LT(started, entries.size());
      const std::string& entry = entries[started];
      EXPECT_EQ(cap.order[i], "Eentry " + std::to_string(++started) + ": " + entry);
      if (entry.size() == 3 && entry[0] == 'A') {
        ASSERT_LT(i + 1, cap.order.size());
        EXPECT_EQ(cap.order[i + 1], "T41") << entry;
      }
    }
    EXPECT_EQ(started, c.entries) << file_text(log);
    if (c.orders.empty()) continue;
    const size_t end = find_token(cap, "E" + c.end);
    ASSERT_NE(end, std::string::npos) << file_text(log);
    ASSERT_LT(end + 1, cap.order.size());
    EXPECT_EQ(cap.order[end + 1], "T41") << "the reset follows the end";
  }
}

// A card whose answer to each order byte (1-based, after the start-up "A?")
// the test writes.
class ScriptedCard {
 public:
  using Answer = std::function<std::string(size_t n, char byte)>;
  ScriptedCard(PortPair& port, Answer answer) : port_(port), answer_(std::move(answer)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedCard() {
    stop_ = true;
    thread_.join();
  }

 private:
  void serve() {
    bool started = false;
    size_t n = 0;
    while (!stop_) {
      pollfd p{port_.master(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[256];
      const ssize_t got = ::read(port_.master(), buf, sizeof buf);
      for (ssize_t i = 0; i < got; ++i) {
        if (!started) {
          started = buf[i] == 'A';
          port_.send(started ? "A?" : std::string(1, buf[i]));
          continue;
        }
        port_.send(answer_(++n, buf[i]));
      }
    }
  }
  PortPair& port_;
  Answer answer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The card's answers that the screen lets pass in silence are in the file.
TEST_F(Capture, Kv360EchoFaultsAsEvents) {
  const struct {
    const char* name;
    ScriptedCard::Answer answer;
    std::string event;
  } cases[] = {
      {"the card asks for a character again",
       [](size_t n, char b) { return n == 2 ? std::string("!") : std::string(1, b); },
       "echo retry: sent 52, card A asks again"},
      {"a wrong echo",
       [](size_t n, char b) { return n == 2 ? std::string("X") : std::string(1, b); },
       "wrong echo: sent 52, got 58, card A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    PortPair port;
    dir.write("run.dat", "ARR\r\n");
    ScriptedCard card(port, c.answer);
    e2e::Options o = e2e::session::kv360_options(dir, port.path());
    const std::string log = dir.path() + "/card.log";
    o.env["KV360_LOG"] = log;
    Terminal t(o);
    e2e::session::answer_prompt(t, "run.dat");
    ASSERT_TRUE(e2e::session::wait_screen(t, e2e::session::kResetHeading)) << t.screen_text();
    ASSERT_TRUE(t.wait_text(25, e2e::session::kKeyPrompt)) << t.screen_text();
    t.send_keys("k");
    EXPECT_EQ(t.wait_exit(5), 0);
    const CaptureFile f = parse(file_text(log));
    EXPECT_EQ(f.fault, "");
    const size_t at = find_token(f, "E" + c.event);
    ASSERT_NE(at, std::string::npos) << file_text(log);
    // Right after the answer it names.
    ASSERT_GT(at, 0u);
    EXPECT_TRUE(f.order[at - 1] == "R21" || f.order[at - 1] == "R58") << f.order[at - 1];
    EXPECT_EQ(f.events.back(), "end: end of file");
  }
}

// KV360 with its capture stalled during an acknowledgement wait: the
// operator's key still resets the card at once, and the run ends as usual.
TEST_F(Capture, Kv360KeyResetsTheCardWhileTheCaptureIsStalled) {
  std::string file;
  for (int i = 0; i < 1000; ++i) file += "'comment " + std::to_string(i) + "\r\n";
  file += "ARA\r\nBRR\r\n";  // ARA waits for the card's "!", which never comes
  dir_.write("run.dat", file);
  PortPair port;
  e2e::session::EchoCard card(port, {});
  StalledReader reader(dir_.path() + "/card.fifo");
  e2e::Options o = e2e::session::kv360_options(dir_, port.path());
  o.env["KV360_LOG"] = dir_.path() + "/card.fifo";
  Terminal t(o);
  e2e::session::answer_prompt(t, "run.dat");
  ASSERT_TRUE(e2e::session::wait_screen(t, ";ARA")) << t.screen_text();
  ASSERT_TRUE(card.wait_orders(3));
  ASSERT_TRUE(t.wait_for([&] { return reader.full(); }, 5));
  const auto at = SteadyClock::now();
  t.send_keys("q");
  ASSERT_TRUE(card.wait_orders(6, 1)) << "no reset: " << card.orders();
  std::printf("[ figures ] key to the card's reset with the capture stalled: %.3f s\n",
              seconds_since(at));
  EXPECT_EQ(card.orders(), "ARAARR");
  ASSERT_TRUE(t.wait_text(25, e2e::session::kKeyPrompt)) << t.screen_text();
  t.send_keys("k");
  EXPECT_EQ(t.wait_exit(5), 0);
}

}  // namespace
