// The tty port backend: its mark decoder and line settings, and the serial
// channel on it with pty pairs as the ports. The channel opens the slave
// through COM1/COM2; the test is the far end.
#include "console/host/tty_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "console/device_string.h"
#include "console/errors.h"
#include "console/host/emergency.h"
#include "console/host/lock_file.h"
#include "console/host/seam.h"
#include "console/port_lock.h"
#include "console/serial_channel.h"
#include "unit/run_error_of.h"
#include "unit/scoped_env.h"
#include "unit/waits.h"

namespace console {
namespace {

using namespace std::chrono_literals;

using test::error_of;
using test::ScopedEnv;

class Pty {
 public:
  Pty() {
    char name[256];
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) std::abort();
    path_ = name;
  }
  ~Pty() {
    close_master();
    ::close(slave_);
  }
  const std::string& path() const { return path_; }
  int slave() const { return slave_; }
  void send(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
      if (n < 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
  }
  // Reads from the far end until n bytes came or the deadline passed.
  std::string receive(std::size_t n, std::chrono::milliseconds within = 5s) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + within;
    while (got.size() < n && std::chrono::steady_clock::now() < until) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t r = ::read(master_, buf, sizeof buf);
      if (r > 0) got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
  }
  void close_master() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }
  // Takes whatever waits at the far end, without looking at it.
  void discard() {
    char buf[4096];
    while (true) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0 || ::read(master_, buf, sizeof buf) <= 0) return;
    }
  }

 private:
  int master_ = -1;
  int slave_ = -1;  // held so the pty stays up between channel opens
  std::string path_;
};

using test::eventually;

// Runs `f` in a child process and returns its exit status (-1 when it did
// not exit).
int in_child(const std::function<int()>& f) {
  const pid_t pid = fork();
  if (pid == 0) _exit(f());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The in-band marks decoded the same whatever the reads cut the stream into.
TEST(TtyMarkDecoder, MarksSurviveEverySplit) {
  const std::string stream(
      "a\xff\xff"
      "b\xff\x00\x00"
      "c\xff\x00\x41\xff\xff\xff\xff",
      15);
  const std::vector<ReceivedByte> expected = {{'a', 0}, {0xFF, 0},        {'b', 0},  {0, kBreak},
                                              {'c', 0}, {0x41, kFraming}, {0xFF, 0}, {0xFF, 0}};
  const auto* p = reinterpret_cast<const uint8_t*>(stream.data());
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    host::MarkDecoder d;
    std::vector<ReceivedByte> out;
    d.feed(p, cut, out);
    d.feed(p + cut, stream.size() - cut, out);
    ASSERT_EQ(out.size(), expected.size()) << "cut at " << cut;
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].value, expected[i].value) << "cut at " << cut << ", byte " << i;
      EXPECT_EQ(out[i].errors, expected[i].errors) << "cut at " << cut << ", byte " << i;
    }
  }
}

// What a real UART gets; a pty hides data bits and the parity bit.
TEST(TtyLineSettings, TermiosFromDeviceStrings) {
  struct Case {
    std::string_view device;
    speed_t speed;
    tcflag_t cflag;  // of CSIZE | PARENB | PARODD | CMSPAR | CSTOPB
    bool input_check;
  } cases[] = {
      {"COM1:9600,N,8,2", B9600, CS8 | CSTOPB, true},
      {"COM1:19200,E,7,1", B19200, CS7 | PARENB, false},
      {"COM1:19200,E,7,1,PE", B19200, CS7 | PARENB, true},
      {"COM1:300,O,6,1", B300, CS6 | PARENB | PARODD, false},
      {"COM1:110,N,5", B110, CS5 | CSTOPB, true},
      {"COM1:1200,M,7,1.5", B1200, CS7 | PARENB | PARODD | CMSPAR | CSTOPB, false},
      {"COM1:75,S,7,1,PE", B75, CS7 | PARENB | CMSPAR, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.device));
    termios t{};
    t.c_cflag = CRTSCTS | CS8 | PARENB;  // leftovers of an earlier user
    t.c_iflag = IXON | ICRNL | ISTRIP | BRKINT | IGNPAR;
    host::apply_line_settings(t, parse_device_string(c.device));
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(cfgetispeed(&t), c.speed);
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | PARODD | CMSPAR | CSTOPB), c.cflag);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD | CRTSCTS), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(PARMRK | (c.input_check ? INPCK : 0)));
  }
  EXPECT_EQ(error_of([] {
              termios t{};
              host::apply_line_settings(t, parse_device_string("COM1:200,N,8,1"));
            }),
            64);
}

// A lock directory of the test's own, in place of the system's.
class LockDir {
 public:
  LockDir() {
    char name[] = "/tmp/tty-locks-XXXXXX";
    if (mkdtemp(name) == nullptr) std::abort();
    path_ = name;
  }
  ~LockDir() {
    std::error_code e;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, e);
    std::filesystem::remove_all(path_, e);
  }
  const std::string& path() const { return path_; }
  // Where the lock of the device at `device` goes.
  std::string lock_of(const std::string& device) const {
    return path_ + "/" + port_lock::file_name(device);
  }
  // The names in the directory, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path_))
      out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::string path_;
};

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Writes `text` at `path`, last written `age_s` ago.
void write_file(const std::string& path, std::string_view text, double age_s = 0) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(text.data(), static_cast<long>(text.size()));
  if (age_s > 0) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    now.tv_sec -= static_cast<time_t>(age_s);
    const timespec times[2] = {now, now};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
}

// A process that lives until the object goes, and the PID of one that is gone.
class LiveProcess {
 public:
  LiveProcess() {
    pid_ = fork();
    if (pid_ == 0) {
      for (;;) pause();
    }
  }
  ~LiveProcess() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

pid_t gone_pid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

class SerialPtyTest : public ::testing::Test {
 protected:
  void TearDown() override { close_all_channels(); }
  Pty pty;
  ScopedEnv com1{"COM1", pty.path()};
  LockDir locks;
  host::TtyPortOpener opener{locks.path()};
  host::Replace<PortOpener> use_locks{opener};
  const std::string lock = locks.lock_of(pty.path());
};

TEST_F(SerialPtyTest, BytesBothWaysWithEveryValue) {
  SerialChannel::open(1, "COM1:19200,N,8,1,RB65535");
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  SerialChannel::write(1, all);
  EXPECT_EQ(pty.receive(256), all);

  // 0xFF is marked-up in-band by the tty layer; many of them, with odd
  // offsets, put some of the doubled pairs across the decoder's reads.
  std::string in;
  for (int i = 0; i < 20000; ++i) in.push_back(i % 3 == 0 ? '\xff' : static_cast<char>(i & 0x7F));
  std::thread far([&] { pty.send(in); });
  std::string got = SerialChannel::read(static_cast<int>(in.size()), 1);
  far.join();
  EXPECT_EQ(got, in);
  EXPECT_EQ(SerialChannel::bytes_waiting(1), 0);
}

// A pty keeps speed, stop bits and the parity kind, but forces CS8 and
// clears PARENB whatever is asked, so data bits and the parity bit itself
// cannot be seen here.
TEST_F(SerialPtyTest, LineSettingsAsTheSlaveSeesThem) {
  struct Case {
    std::string_view device;
    speed_t speed;
    bool two_stop;
    tcflag_t parity_kind;  // PARODD | CMSPAR
    bool input_check;      // INPCK: errors marked in-band
  } cases[] = {
      {"COM1:9600,N,8,2", B9600, true, 0, true},
      {"COM1:19200,N,8,1", B19200, false, 0, true},
      {"COM1:300,O,7,1", B300, false, PARODD, false},
      {"COM1:300,O,7,1,PE", B300, false, PARODD, true},
      {"COM1:110,E,5", B110, true, 0, false},
      {"COM1:1200,M,6,1.5", B1200, true, PARODD | CMSPAR, false},
      {"COM1:75,S,7,1", B75, false, CMSPAR, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.device));
    SerialChannel::open(1, c.device);
    termios t{};
    ASSERT_EQ(tcgetattr(pty.slave(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(cfgetispeed(&t), c.speed);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.two_stop);
    EXPECT_EQ(t.c_cflag & (PARODD | CMSPAR), c.parity_kind);
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    EXPECT_TRUE(t.c_iflag & PARMRK);
    EXPECT_FALSE(t.c_iflag & (IGNBRK | BRKINT | IGNPAR | ISTRIP | IXON | ICRNL));
    EXPECT_EQ((t.c_iflag & INPCK) != 0, c.input_check);
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_FALSE(t.c_oflag & OPOST);
    SerialChannel::close(1);
  }
}

TEST_F(SerialPtyTest, PortHeldOnceAndFreeAgainAfterClose) {
  ScopedEnv com2("COM2", pty.path());
  SerialChannel::open(1, "COM1:9600,N,8,1");
  EXPECT_EQ(error_of([] { SerialChannel::open(2, "COM1:9600,N,8,1"); }), 55);
  // COM2 named onto the same device: the host lock refuses it.
  EXPECT_EQ(error_of([] { SerialChannel::open(2, "COM2:9600,N,8,1"); }), 70);
  SerialChannel::close(1);

  // Another program's lock.
  const int other = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(error_of([] { SerialChannel::open(1, "COM1:9600,N,8,1"); }), 70);
  ::close(other);

  SerialChannel::open(1, "COM1:9600,N,8,1");
  SerialChannel::write(1, "again");
  EXPECT_EQ(pty.receive(5), "again");
}

TEST_F(SerialPtyTest, MissingOrNonTtyDeviceIs68) {
  {
    ScopedEnv missing("COM1", "/nonexistent/ttyX");
    EXPECT_EQ(error_of([] { SerialChannel::open(1, "COM1:9600,N,8,1"); }), 68);
  }
  {
    ScopedEnv not_tty("COM1", "/dev/null");
    EXPECT_EQ(error_of([] { SerialChannel::open(1, "COM1:200,N,8,1"); }), 68);
  }
  EXPECT_FALSE(SerialChannel::is_channel(1));
}

// A binding that names nothing ("COM1=$ADAPTER" with the variable unset) is
// no port; the defaults stand only for a setting that is not there at all.
TEST(SerialPortBinding, EmptyBindingIs68AndOnlyAnUnsetOneFallsBack) {
  for (int port : {1, 2}) {
    const char* name = port == 1 ? "COM1" : "COM2";
    SCOPED_TRACE(name);
    {
      ScopedEnv empty(name, "");
      EXPECT_EQ(error_of([port] { port_device_path(port); }), 68);
      EXPECT_EQ(error_of([port] {
                  SerialChannel::open(1, port == 1 ? "COM1:9600,N,8,1" : "COM2:9600,N,8,1");
                }),
                68);
      EXPECT_FALSE(SerialChannel::is_channel(1));
      close_all_channels();
    }
    {
      ScopedEnv unset(name, "");
      unsetenv(name);
      EXPECT_EQ(port_device_path(port), port == 1 ? "/dev/ttyS0" : "/dev/ttyS1");
    }
  }
}

// The program's own terminal named as a port, by any path, is refused with
// 70 before anything is set on it or sent to it: as standard input, and as
// the controlling terminal (/dev/tty, or its own name with 0-2 elsewhere).
TEST(SerialOwnTerminal, RefusedWhateverNamesIt) {
  Pty terminal;
  termios before{};
  ASSERT_EQ(tcgetattr(terminal.slave(), &before), 0);
  const std::string path = terminal.path();
  const int as_stdin = in_child([&] {
    dup2(terminal.slave(), 0);
    setenv("COM1", path.c_str(), 1);
    return error_of([] { SerialChannel::open(1, "COM1:9600,N,8,1"); });
  });
  EXPECT_EQ(as_stdin, 70);
  for (const std::string& named : {std::string("/dev/tty"), path}) {
    SCOPED_TRACE(named);
    const int as_ctty = in_child([&] {
      if (setsid() < 0) return 1;
      const int ctty = ::open(path.c_str(), O_RDWR);  // becomes the controlling terminal
      const int null = ::open("/dev/null", O_RDWR);
      if (ctty < 0 || null < 0) return 2;
      for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
      setenv("COM1", named.c_str(), 1);
      return error_of([] { SerialChannel::open(1, "COM1:9600,N,8,1"); });
    });
    EXPECT_EQ(as_ctty, 70);
  }
  termios after{};
  ASSERT_EQ(tcgetattr(terminal.slave(), &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag) << "the terminal's settings were changed";
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(terminal.receive(1, 50ms), "") << "bytes were sent to the terminal";
}

// The port's lock ends with its holder however it ends: a holder killed
// while the pty's other side stays open leaves nothing behind, and the next
// program takes the port.
TEST_F(SerialPtyTest, KilledHolderLeavesThePortFree) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    const int e = error_of([] { SerialChannel::open(1, "COM1:9600,N,8,1"); });
    const char c = static_cast<char>(e);
    if (::write(ready[1], &c, 1) != 1) _exit(1);
    for (;;) pause();
  }
  ::close(ready[1]);
  char opened = -1;
  ASSERT_EQ(::read(ready[0], &opened, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(opened, 0);
  EXPECT_EQ(error_of([] { SerialChannel::open(1, "COM1:9600,N,8,1"); }), 70) << "held";
  EXPECT_EQ(file_text(lock), port_lock::file_text(holder));
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  // Its lock file stays behind, stale, and is replaced.
  EXPECT_EQ(file_text(lock), port_lock::file_text(holder));
  int exclusive = -1;
  ASSERT_EQ(ioctl(pty.slave(), TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0) << "a flag that outlives the holder refuses every non-root opener";
  ASSERT_EQ(error_of([] { SerialChannel::open(1, "COM1:9600,N,8,1"); }), 0);
  EXPECT_EQ(file_text(lock), port_lock::file_text(getpid()));
  SerialChannel::write(1, "free");
  EXPECT_EQ(pty.receive(4), "free");
}

// A far end that reads nothing (the pty's other side open and idle): every
// modem line reads on, yet the send fails with 24 after the CTS time-out,
// and the close that follows does not wait for the bytes that cannot go.
TEST_F(SerialPtyTest, FarEndThatReadsNothingFailsTheSendAndTheClose) {
  SerialChannel::open(1, "COM1:19200,N,8,1,CS200");
  std::atomic<bool> done{false};
  int error = -1;
  const auto start = std::chrono::steady_clock::now();
  std::thread sender([&] {
    error = error_of([] { SerialChannel::write(1, std::string(std::size_t{256} * 1024, 'x')); });
    done = true;
  });
  // Unstuck after the deadline, so that a send that waits for ever still ends.
  if (!eventually([&] { return done.load(); }, 5s))
    while (!done) pty.discard();
  sender.join();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(error, 24);
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2s);
  const auto closing = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([] { SerialChannel::close(1); }), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 200ms);
  // The port is free and the line usable again, once the far end reads.
  SerialChannel::open(1, "COM1:19200,N,8,1");
  SerialChannel::write(1, "on");
  std::string got;
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!got.ends_with("on") && std::chrono::steady_clock::now() < until)
    got += pty.receive(1, 100ms);
  EXPECT_TRUE(got.ends_with("on"));
}

TEST_F(SerialPtyTest, FarEndClosingGives57) {
  SerialChannel::open(1, "COM1:9600,N,8,1");
  pty.send("ab");
  ASSERT_TRUE(eventually([] { return SerialChannel::bytes_waiting(1) == 2; }));
  pty.close_master();
  ASSERT_TRUE(eventually([] { return error_of([] { SerialChannel::write(1, "x"); }) == 57; }));
  EXPECT_EQ(SerialChannel::bytes_waiting(1), 2);
  EXPECT_EQ(error_of([] { SerialChannel::read(1, 1); }), 57);
  EXPECT_EQ(SerialChannel::read(2, 1), "ab");
  EXPECT_EQ(error_of([] { SerialChannel::read(1, 1); }), 57);
  EXPECT_EQ(error_of([] { SerialChannel::close(1); }), 0);
}

// While the port is held, so is its lock file, named after the device the
// binding's link resolves to and holding this process's PID as minicom
// writes it; nothing else is left in the directory. Around a shell command
// the port is let go, and its lock file with it; the close removes it.
TEST_F(SerialPtyTest, LockFileHeldWithThePortUnderTheDevicesOwnName) {
  const std::string alias = locks.path() + "/usb-adapter";
  ASSERT_EQ(symlink(pty.path().c_str(), alias.c_str()), 0);
  ScopedEnv by_alias("COM1", alias);
  SerialChannel::open(1, "COM1:9600,N,8,1");
  EXPECT_EQ(file_text(lock), port_lock::file_text(getpid()));
  struct stat st {};
  ASSERT_EQ(stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "other tools must be able to read it";
  EXPECT_EQ(locks.names(),
            (std::vector<std::string>{port_lock::file_name(pty.path()), "usb-adapter"}));
  SerialChannel::suspend();
  EXPECT_FALSE(std::filesystem::exists(lock));
  SerialChannel::resume();
  EXPECT_EQ(file_text(lock), port_lock::file_text(getpid()));
  SerialChannel::close(1);
  EXPECT_FALSE(std::filesystem::exists(lock));
}

// What another tool, a fault or a user may have left at the lock's name:
// a live holder refuses the port with 70 and its file stays as it was;
// anything stale is replaced by this program's own lock, which the close
// removes; a directory in its place leaves the port held without a lock.
TEST_F(SerialPtyTest, LockFilesFoundAtThePortsName) {
  LiveProcess other;
  const pid_t dead = gone_pid();
  int32_t binary = other.pid();
  const std::string binary_live(reinterpret_cast<const char*>(&binary), sizeof binary);
  const std::string target = locks.path() + "/elsewhere";
  enum Outcome { kRefused, kReplaced, kWithoutLock };
  struct Case {
    const char* what;
    std::function<void()> make;
    Outcome outcome;
  } cases[] = {
      {"a live holder", [&] { write_file(lock, port_lock::file_text(other.pid())); }, kRefused},
      {"a live holder, binary", [&] { write_file(lock, binary_live); }, kRefused},
      {"PID 1", [&] { write_file(lock, "         1\n"); }, kRefused},
      {"empty, being written", [&] { write_file(lock, ""); }, kRefused},
      {"a gone holder", [&] { write_file(lock, port_lock::file_text(dead)); }, kReplaced},
      {"empty", [&] { write_file(lock, "", 60); }, kReplaced},
      {"binary garbage", [&] { write_file(lock, std::string(100, '\x9c'), 60); }, kReplaced},
      {"huge", [&] { write_file(lock, std::string(std::size_t{4} << 20, '7'), 60); }, kReplaced},
      {"a link to a live holder's file",
       [&] {
         write_file(target, port_lock::file_text(other.pid()));
         ASSERT_EQ(symlink(target.c_str(), lock.c_str()), 0);
       },
       kRefused},
      {"a link to a stale file",
       [&] {
         write_file(target, port_lock::file_text(dead));
         ASSERT_EQ(symlink(target.c_str(), lock.c_str()), 0);
       },
       kReplaced},
      {"a dangling link",
       [&] { ASSERT_EQ(symlink((locks.path() + "/nothing").c_str(), lock.c_str()), 0); },
       kReplaced},
      {"a link to the port itself",
       [&] { ASSERT_EQ(symlink(pty.path().c_str(), lock.c_str()), 0); }, kReplaced},
      {"a directory", [&] { ASSERT_EQ(mkdir(lock.c_str(), 0755), 0); }, kWithoutLock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    const std::string before = std::filesystem::is_regular_file(lock) ? file_text(lock) : "";
    const std::string target_before = file_text(target);
    const int error = error_of([] { SerialChannel::open(1, "COM1:9600,N,8,1"); });
    switch (c.outcome) {
      case kRefused:
        EXPECT_EQ(error, 70);
        EXPECT_EQ(file_text(lock), before) << "another's lock file was touched";
        break;
      case kReplaced:
        EXPECT_EQ(error, 0);
        EXPECT_FALSE(std::filesystem::is_symlink(lock));
        EXPECT_EQ(file_text(lock), port_lock::file_text(getpid()));
        break;
      case kWithoutLock:
        EXPECT_EQ(error, 0);
        EXPECT_TRUE(std::filesystem::is_directory(lock));
        break;
    }
    EXPECT_EQ(file_text(target), target_before) << "a link's target was written";
    close_all_channels();
    if (c.outcome == kReplaced) {
      EXPECT_FALSE(std::filesystem::exists(lock));
    }
    std::filesystem::remove_all(lock);
    std::filesystem::remove(target);
  }
}

// Where no lock file can be written the port is held without one (flock
// still keeps this system's programs apart), but another's lock is read and
// respected all the same: a user without rights on the directory meets
// PID 1, whose kill(0) answer is "not permitted", as a live holder.
TEST_F(SerialPtyTest, LockDirectoryMissingOrNotWritable) {
  {
    host::TtyPortOpener nowhere(locks.path() + "/missing");
    host::Replace<PortOpener> use(nowhere);
    SerialChannel::open(1, "COM1:9600,N,8,1");
    SerialChannel::close(1);
  }
  ASSERT_EQ(chmod(pty.path().c_str(), 0666), 0);
  ASSERT_EQ(chmod(locks.path().c_str(), 0555), 0);
  // As nobody when the tests run as root, who may write anywhere.
  const auto as_user = [](const std::function<int()>& f) {
    return in_child([&] {
      if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 99;
      return f();
    });
  };
  const auto open_port = [] { return error_of([] { SerialChannel::open(1, "COM1:9600,N,8,1"); }); };
  EXPECT_EQ(as_user(open_port), 0) << "a port without a lock file was refused";
  EXPECT_EQ(locks.names(), std::vector<std::string>{});
  ASSERT_EQ(chmod(locks.path().c_str(), 0755), 0);
  write_file(lock, "         1\n");
  const pid_t dead = gone_pid();
  ASSERT_EQ(chmod(locks.path().c_str(), 0555), 0);
  EXPECT_EQ(as_user(open_port), 70);
  ASSERT_EQ(chmod(locks.path().c_str(), 0755), 0);
  write_file(lock, port_lock::file_text(dead));
  ASSERT_EQ(chmod(locks.path().c_str(), 0555), 0);
  EXPECT_EQ(as_user(open_port), 0) << "a stale lock that cannot be removed holds the port";
  EXPECT_EQ(file_text(lock), port_lock::file_text(dead));
}

// Of starters that reach for a free port's lock at the same moment, exactly
// one gets it; the others see it held by a live process (70).
TEST(PortLockFileTest, OfManyStartersAtOnceOneWins) {
  LockDir locks;
  Pty pty;
  constexpr int kStarters = 8;
  for (int round = 0; round < 10; ++round) {
    int go[2], results[2], done[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(results), 0);
    ASSERT_EQ(pipe(done), 0);
    std::vector<pid_t> starters;
    for (int i = 0; i < kStarters; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        ::close(go[1]);
        ::close(results[0]);
        ::close(done[1]);
        char c;
        if (::read(go[0], &c, 1) != 0) _exit(2);  // all start when the pipe closes
        host::PortLockFile held;
        const int e = error_of([&] { held = host::PortLockFile::take(locks.path(), pty.path()); });
        const char r = e == 0 && held.held() ? 'w' : e == 70 ? 'r' : '?';
        if (::write(results[1], &r, 1) != 1) _exit(3);
        if (::read(done[0], &c, 1) != 0) _exit(4);  // held until the round ends
        held.release();
        _exit(0);
      }
      starters.push_back(pid);
    }
    ::close(go[0]);
    ::close(results[1]);
    ::close(done[0]);
    ::close(go[1]);
    std::string got;
    char r;
    while (got.size() < kStarters && ::read(results[0], &r, 1) == 1) got += r;
    ::close(done[1]);
    for (pid_t pid : starters) waitpid(pid, nullptr, 0);
    ::close(results[0]);
    EXPECT_EQ(std::count(got.begin(), got.end(), 'w'), 1) << "round " << round << ": " << got;
    EXPECT_EQ(std::count(got.begin(), got.end(), 'r'), kStarters - 1) << got;
    EXPECT_EQ(locks.names(), std::vector<std::string>{}) << "left behind";
  }
}

bool same_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && cfgetispeed(&a) == cfgetispeed(&b) &&
         cfgetospeed(&a) == cfgetospeed(&b) && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// The port gets back the line settings it had before the program took it:
// at the close, after a shell command in between (during which it has them
// too, but for HUPCL, which would drop DTR), and from the signal handlers'
// clean-up, which removes the lock file as well.
TEST_F(SerialPtyTest, SettingsGivenBackAsFound) {
  termios found{};
  ASSERT_EQ(tcgetattr(pty.slave(), &found), 0);
  cfsetspeed(&found, B38400);
  found.c_iflag = (found.c_iflag & ~static_cast<tcflag_t>(PARMRK | INPCK)) | ICRNL | IXON;
  found.c_lflag |= ICANON | ECHO | ISIG;
  found.c_cflag |= HUPCL;
  found.c_cc[VMIN] = 4;
  ASSERT_EQ(tcsetattr(pty.slave(), TCSANOW, &found), 0);
  ASSERT_EQ(tcgetattr(pty.slave(), &found), 0);
  const auto now = [&] {
    termios t{};
    EXPECT_EQ(tcgetattr(pty.slave(), &t), 0);
    return t;
  };

  SerialChannel::open(1, "COM1:9600,N,8,1");
  EXPECT_FALSE(same_settings(now(), found)) << "the channel did not set the line";
  SerialChannel::close(1);
  EXPECT_TRUE(same_settings(now(), found)) << "after the close";

  SerialChannel::open(1, "COM1:19200,N,8,1");
  SerialChannel::suspend();
  termios without_hupcl = found;
  without_hupcl.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
  EXPECT_TRUE(same_settings(now(), without_hupcl)) << "around a shell command";
  SerialChannel::resume();
  const termios resumed = now();
  EXPECT_EQ(cfgetospeed(&resumed), B19200) << "the channel's own settings again";
  SerialChannel::close(1);
  EXPECT_TRUE(same_settings(now(), found)) << "after a shell command and the close";

  // The device alone, without a channel's thread that would go on reading
  // the descriptor the clean-up closes (the handler's process ends at once).
  const int status = in_child([&] {
    std::unique_ptr<PortDevice> port = opener.open(1, pty.path());
    port->configure(parse_device_string("COM1:9600,N,8,1"));
    if (!std::filesystem::exists(lock)) return 1;
    host::emergency_close_ports();      // as a signal's handler does
    static_cast<void>(port.release());  // its descriptor is closed already
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(same_settings(now(), found)) << "after the signal clean-up";
  EXPECT_EQ(locks.names(), std::vector<std::string>{}) << "the lock file stayed";
}

// Each character sent looks at the modem lines (the channel's line wait,
// and its thread before it sends what is queued). Counted here is how often
// a look asks the driver: on a USB adapter each ask is a control transfer.
TEST(TtyModemLineCache, AsksTheDriverOnlyWhenItsCountsMoved) {
  struct Driver {
    host::LineChangeCounts counts;
    unsigned lines = kAllLines;
    int asks = 0;
  };
  const auto looks = [](host::ModemLineCache& cache, Driver& d, bool counts_kept, int n) {
    unsigned seen = 0;
    for (int i = 0; i < n; ++i)
      seen = cache.look(counts_kept ? &d.counts : nullptr, [&] {
        ++d.asks;
        return d.lines;
      });
    return seen;
  };
  struct Case {
    const char* driver;
    bool trusted, counts_kept;
    int asks_for_100_characters;
  };
  for (const Case& c : {
           Case{"an FTDI adapter's", true, true, 1},
           Case{"a UART's (counts only with its modem interrupt on)", false, true, 100},
           Case{"one without counts", true, false, 100},
       }) {
    SCOPED_TRACE(c.driver);
    host::ModemLineCache cache(c.trusted);
    Driver d;
    EXPECT_EQ(looks(cache, d, c.counts_kept, 100), kAllLines);
    EXPECT_EQ(d.asks, c.asks_for_100_characters);
  }

  host::ModemLineCache cache(true);
  Driver d;
  looks(cache, d, true, 5);
  // CTS goes off: the driver counted it, so the next look asks, once.
  d.lines = kDsr | kCd;
  ++d.counts.cts;
  EXPECT_EQ(looks(cache, d, true, 10), unsigned{kDsr | kCd});
  EXPECT_EQ(d.asks, 2);
  // A change between the counts' read and the ask: the lines asked are the
  // new ones, kept with the old counts, so the next look asks again.
  const int asks = d.asks;
  ++d.counts.dsr;
  EXPECT_EQ(cache.look(&d.counts,
                       [&] {
                         ++d.asks;
                         d.lines = kCd;
                         ++d.counts.dsr;
                         return d.lines;
                       }),
            unsigned{kCd});
  EXPECT_EQ(looks(cache, d, true, 10), unsigned{kCd});
  EXPECT_EQ(d.asks, asks + 2);
  // After a new configuration nothing is taken as known.
  cache.forget();
  looks(cache, d, true, 3);
  EXPECT_EQ(d.asks, asks + 3);
}

// A fake sysfs: the tty's directory, its device's bus, its receive trigger.
class FakeSysfs {
 public:
  FakeSysfs() {
    char name[] = "/tmp/tty-sysfs-XXXXXX";
    if (mkdtemp(name) == nullptr) std::abort();
    root_ = name;
  }
  ~FakeSysfs() {
    std::error_code e;
    std::filesystem::remove_all(root_, e);
  }
  const std::string& root() const { return root_; }
  std::string tty(const std::string& name) const {
    std::string dir = root_ + "/class/tty/" + name;
    std::filesystem::create_directories(dir);
    return dir;
  }
  void driven_by(const std::string& name, const std::string& bus, const std::string& driver) const {
    const std::string device = tty(name) + "/device";
    const std::string drivers = "/bus/" + bus + "/drivers/" + driver;
    std::filesystem::create_directories(root_ + drivers);
    std::filesystem::create_directories(device);
    std::filesystem::create_directory_symlink("../../../.." + drivers, device + "/driver");
  }

 private:
  std::string root_;
};

TEST(TtyDriverCounts, OnlyDriversKnownToCountEveryChangeAreTrusted) {
  FakeSysfs sysfs;
  sysfs.driven_by("ttyUSB0", "usb-serial", "ftdi_sio");
  sysfs.driven_by("ttyUSB1", "usb-serial", "pl2303");
  sysfs.driven_by("ttyACM0", "usb", "cdc_acm");
  sysfs.driven_by("ttyUSB2", "usb-serial", "cp210x");
  sysfs.driven_by("ttyS1", "serial-base", "port");
  sysfs.tty("ttyS2");  // no device at all
  for (const char* trusted : {"ttyUSB0", "ttyUSB1", "ttyACM0"})
    EXPECT_TRUE(host::driver_counts_line_changes(sysfs.root(), trusted)) << trusted;
  for (const char* asked : {"ttyUSB2", "ttyS1", "ttyS2", "ttyUSB7"})
    EXPECT_FALSE(host::driver_counts_line_changes(sysfs.root(), asked)) << asked;
  EXPECT_FALSE(host::driver_counts_line_changes("", "ttyUSB0"));

  // A by-id link names the tty it leads to.
  LockDir links;
  Pty pty;
  const std::string link = links.path() + "/usb-FTDI_FT232R-if00-port0";
  ASSERT_EQ(symlink(pty.path().c_str(), link.c_str()), 0);
  EXPECT_EQ(host::tty_name_of(link), std::filesystem::path(pty.path()).filename().string());
}

// The UART's receive trigger: 1 byte while the program has the port, what
// it was at every way out, and nothing written where there is none or it
// is 1 already.
TEST_F(SerialPtyTest, ReceiveTriggerIsOneByteWhileHeldAndPutBackAtEveryWayOut) {
  FakeSysfs sysfs;
  const std::string trigger =
      sysfs.tty(std::filesystem::path(pty.path()).filename()) + "/rx_trig_bytes";
  host::TtyPortOpener with_sysfs{locks.path(), sysfs.root()};
  host::Replace<PortOpener> use{with_sysfs};
  const auto now = [&] {
    std::ifstream in(trigger);
    std::string text;
    std::getline(in, text);
    return text;
  };
  const auto found = [&](const std::string& text) { std::ofstream(trigger) << text << "\n"; };

  found("8");
  SerialChannel::open(1, "COM1:9600,N,8,2");
  EXPECT_EQ(now(), "1");
  SerialChannel::suspend();
  EXPECT_EQ(now(), "8") << "around a shell command";
  SerialChannel::resume();
  EXPECT_EQ(now(), "1");
  SerialChannel::close(1);
  EXPECT_EQ(now(), "8") << "after the close";

  found("14");
  const int status = in_child([&] {
    std::unique_ptr<PortDevice> port = with_sysfs.open(1, pty.path());
    port->configure(parse_device_string("COM1:9600,N,8,2"));
    if (now() != "1") return 1;
    host::emergency_close_ports();      // as a signal's handler does
    static_cast<void>(port.release());  // its descriptor is closed already
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(now(), "14") << "after the signal clean-up";

  // 1 already: left as it is, and so it stays.
  found("1");
  const auto written = std::filesystem::last_write_time(trigger);
  SerialChannel::open(1, "COM1:9600,N,8,2");
  SerialChannel::close(1);
  EXPECT_EQ(std::filesystem::last_write_time(trigger), written);
  // A UART without one (or a pty): nothing appears, and the port opens.
  std::filesystem::remove(trigger);
  SerialChannel::open(1, "COM1:9600,N,8,2");
  SerialChannel::close(1);
  EXPECT_FALSE(std::filesystem::exists(trigger));
}

}  // namespace
}  // namespace console
