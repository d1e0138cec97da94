// Ports on a port server: a real ser2net started here on 127.0.0.1 with a
// configuration of its own, serving a pty whose far end the test holds, and
// scripted servers for the ones that misbehave.
#include "console/host/remote_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console/device_string.h"
#include "console/errors.h"
#include "console/remote_name.h"
#include "console/serial_channel.h"
#include "unit/run_error_of.h"
#include "unit/scoped_env.h"
#include "unit/waits.h"

namespace console {
namespace {

using namespace std::chrono_literals;
using test::error_of;
using test::eventually;
using test::ScopedEnv;

// A TCP port nobody listens on now.
int free_tcp_port() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

bool accepts(int port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// ser2net on a pty: an rfc2217 accepter (one client at a time) or a raw one.
class Ser2net {
 public:
  explicit Ser2net(bool telnet = true) : telnet_(telnet) {
    char name[256];
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) std::abort();
    fcntl(master_, F_SETFL, O_NONBLOCK);
    tty_ = name;
    dir_ = std::filesystem::temp_directory_path() /
           ("ser2net-test-" + std::to_string(getpid()) + "-" + std::to_string(++count_));
    std::filesystem::create_directories(dir_);
    port_ = free_tcp_port();
    std::ofstream(dir_ / "ser2net.yaml")
        << "connection: &line\n  accepter: " << (telnet_ ? "telnet(rfc2217),tcp," : "tcp,")
        << "127.0.0.1," << port_ << "\n  connector: serialdev," << tty_
        << ",9600n81,local\n  options:\n    kickolduser: false\n";
    start();
  }
  ~Ser2net() {
    stop();
    ::close(master_);
    ::close(slave_);
    std::filesystem::remove_all(dir_);
  }
  Ser2net(const Ser2net&) = delete;
  Ser2net& operator=(const Ser2net&) = delete;

  void start() {
    const std::string config = (dir_ / "ser2net.yaml").string();
    pid_ = fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      execlp("ser2net", "ser2net", "-n", "-d", "-c", config.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_TRUE(eventually([&] { return accepts(port_); }, 10s));
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string name() const {
    return (telnet_ ? "rfc2217://127.0.0.1:" : "socket://127.0.0.1:") + std::to_string(port_);
  }

  // What reached the device, waited for until `n` bytes came.
  std::string far_end_reads(std::size_t n) {
    std::string got;
    eventually([&] {
      char buf[256];
      const ssize_t r = ::read(master_, buf, sizeof buf);
      if (r > 0) got.append(buf, static_cast<std::size_t>(r));
      return got.size() >= n;
    });
    return got;
  }
  void far_end_writes(const std::string& s) {
    ASSERT_EQ(::write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  termios device_settings() const {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
  }

 private:
  static inline int count_ = 0;
  int master_ = -1, slave_ = -1;
  std::string tty_;
  std::filesystem::path dir_;
  bool telnet_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A scripted port server for the ones that misbehave: it speaks as much of
// the telnet COM-port option as a client needs (agrees to the option,
// answers every command with its value) unless told otherwise, records the
// commands it gets, and sends what the test gives it.
class FakeServer {
 public:
  enum class Mode { kAnswer, kSilent, kCloseAtOnce, kRefuseOption, kNeverRead };
  static constexpr uint8_t kIac = 255, kSb = 250, kSe = 240, kWill = 251, kWont = 252, kDo = 253,
                           kDont = 254, kComPort = 44;

  explicit FakeServer(Mode mode = Mode::kAnswer, bool ipv6 = false) : mode_(mode), ipv6_(ipv6) {
    listen_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mode == Mode::kNeverRead) {
      const int small = 4096;
      setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    if (ipv6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
      socklen_t len = sizeof a;
      getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin6_port);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
      socklen_t len = sizeof a;
      getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    }
    listen(listen_, 4);
    if (pipe2(stop_, O_CLOEXEC) != 0) std::abort();
    thread_ = std::thread([this] { run(); });
  }
  ~FakeServer() {
    if (::write(stop_[1], "x", 1) < 0) {
    }
    thread_.join();
    drop_client();
    ::close(listen_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::string name(bool telnet = true) const {
    const std::string host = ipv6_ ? "[::1]" : "127.0.0.1";
    return (telnet ? "rfc2217://" : "socket://") + host + ":" + std::to_string(port_);
  }
  // The modem state the server tells once the client asks for its changes.
  void tell_modem_state_at_start(uint8_t state) { start_modem_state_ = state; }
  // The value the server answers to every setting (0: the one asked).
  void answer_settings_with(unsigned value) { answer_value_ = value; }

  void send(const std::string& bytes) {
    ASSERT_TRUE(eventually([&] { return client() >= 0; }));
    std::lock_guard lock(write_m_);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(client(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  static std::string subnegotiation(uint8_t command, const std::string& data) {
    std::string s{char(kIac), char(kSb), char(kComPort), char(command)};
    for (const char c : data) {
      s += c;
      if (static_cast<uint8_t>(c) == kIac) s += c;
    }
    return s + char(kIac) + char(kSe);
  }
  // The COM-port commands the client sent (command number, data), so far.
  std::vector<std::pair<int, std::string>> commands() {
    std::lock_guard lock(m_);
    return commands_;
  }
  bool got_command(int command) {
    return eventually([&] {
      for (const auto& c : commands())
        if (c.first == command) return true;
      return false;
    });
  }
  std::string data() {
    std::lock_guard lock(m_);
    return data_;
  }
  void drop_client() {
    const int fd = client_.exchange(-1);
    if (fd >= 0) ::close(fd);
  }
  int client() const { return client_.load(); }

 private:
  void run() {
    pollfd p[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(p, 2, -1) <= 0 || (p[1].revents & POLLIN)) return;
    const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    if (mode_ == Mode::kCloseAtOnce) {
      ::close(fd);
      return;
    }
    client_.store(fd);
    if (mode_ == Mode::kNeverRead) {
      poll(&p[1], 1, -1);
      return;
    }
    for (;;) {
      pollfd q[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(q, 2, -1) <= 0 || (q[1].revents & POLLIN)) return;
      uint8_t buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      for (ssize_t i = 0; i < n; ++i) take(buf[i]);
    }
  }

  void reply(const std::string& s) {
    if (mode_ == Mode::kSilent) return;
    std::lock_guard lock(write_m_);
    if (::send(client(), s.data(), s.size(), MSG_NOSIGNAL) < 0) {
    }
  }

  // The telnet stream from the client, one byte at a time.
  void take(uint8_t c) {
    switch (state_) {
      case 0:
        if (c == kIac) {
          state_ = 1;
        } else {
          std::lock_guard lock(m_);
          data_ += static_cast<char>(c);
        }
        return;
      case 1:
        if (c == kIac) {
          std::lock_guard lock(m_);
          data_ += static_cast<char>(c);
          state_ = 0;
        } else if (c >= kWill && c <= kDont) {
          verb_ = c;
          state_ = 2;
        } else if (c == kSb) {
          sb_.clear();
          state_ = 3;
        } else {
          state_ = 0;
        }
        return;
      case 2: {
        state_ = 0;
        const bool com = c == kComPort && mode_ != Mode::kRefuseOption;
        if (verb_ == kWill) reply({char(kIac), char(com ? kDo : kDont), char(c)});
        if (verb_ == kDo) reply({char(kIac), char(com ? kWill : kWont), char(c)});
        return;
      }
      case 3:
        if (c == kIac)
          state_ = 4;
        else
          sb_ += static_cast<char>(c);
        return;
      default:
        if (c == kIac) {
          sb_ += static_cast<char>(c);
          state_ = 3;
          return;
        }
        state_ = 0;
        if (sb_.size() >= 2 && static_cast<uint8_t>(sb_[0]) == kComPort) command(sb_.substr(1));
        return;
    }
  }

  void command(const std::string& sb) {
    const int cmd = static_cast<uint8_t>(sb[0]);
    std::string value = sb.substr(1);
    {
      std::lock_guard lock(m_);
      commands_.emplace_back(cmd, value);
    }
    if (answer_value_ != 0 && cmd >= 1 && cmd <= 4) {
      const unsigned v = answer_value_;
      value = cmd == 1 ? std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}
                       : std::string{char(v)};
    }
    reply(subnegotiation(static_cast<uint8_t>(cmd + 100), value));
    if (cmd == 11 && start_modem_state_ >= 0)
      reply(subnegotiation(107, std::string(1, static_cast<char>(start_modem_state_.load()))));
  }

  const Mode mode_;
  const bool ipv6_;
  int listen_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::atomic<int> client_{-1};
  std::atomic<unsigned> answer_value_{0};
  std::atomic<int> start_modem_state_{-1};
  std::thread thread_;
  std::mutex write_m_;
  std::mutex m_;
  std::vector<std::pair<int, std::string>> commands_;
  std::string data_;
  int state_ = 0;
  uint8_t verb_ = 0;
  std::string sb_;
};

class RemotePortTest : public ::testing::Test {
 protected:
  // A write to a connection the server has just dropped raises SIGPIPE; the
  // programs ignore it from their start (the terminal's set-up) and see the
  // drop as an error, and so must this process.
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
  void TearDown() override { close_all_channels(); }
};

std::string read_all(int n, int file) {
  std::string got;
  EXPECT_TRUE(eventually([&] { return SerialChannel::bytes_waiting(file) >= n; }));
  return SerialChannel::read(n, file);
}

TEST_F(RemotePortTest, SettingsReachTheServersDeviceAndBytesGoBothWays) {
  for (const bool telnet : {true, false}) {
    SCOPED_TRACE(telnet ? "rfc2217" : "socket");
    Ser2net server(telnet);
    ScopedEnv com1("COM1", server.name());
    SerialChannel::open(1, "COM1:19200,N,8,2,CS0,DS0,CD0,OP0");
    if (telnet) {
      const termios t = server.device_settings();
      EXPECT_EQ(cfgetospeed(&t), B19200);
      EXPECT_TRUE(t.c_cflag & CSTOPB);
      EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
      EXPECT_FALSE(t.c_cflag & PARENB);
    }
    // 0xFF is the telnet layer's command byte: it goes doubled and arrives one.
    SerialChannel::write(1, std::string("hi\xff\x01", 4));
    EXPECT_EQ(server.far_end_reads(4), std::string("hi\xff\x01", 4));
    server.far_end_writes(std::string("\xff\xff\x00z", 4));
    EXPECT_EQ(read_all(4, 1), std::string("\xff\xff\x00z", 4));
    // What is sent just before the close still reaches the line.
    const std::string last(2000, '\xff');
    SerialChannel::write(1, last);
    SerialChannel::close(1);
    EXPECT_EQ(server.far_end_reads(last.size()), last);
  }
}

// Each field of the device string is asked of the server (a pty behind
// ser2net keeps only the speed and the stop bits, so the commands are what
// tells): the speed as 4 bytes, data bits, parity (1 none, 2 odd, 3 even, 4
// mark, 5 space), stop bits (1, or 2 for 1.5 and 2).
TEST_F(RemotePortTest, EverySettingIsAskedOfTheServer) {
  struct Case {
    const char* device_string;
    std::string speed;
    char data_bits, parity, stop_bits;
  };
  const Case cases[] = {
      {"COM1:300,O,7,1,CS0,DS0,CD0,OP0", std::string("\0\0\x01\x2c", 4), 7, 2, 1},
      {"COM1:19200,E,6,2,CS0,DS0,CD0,OP0", std::string("\0\0\x4b\0", 4), 6, 3, 2},
      {"COM1:110,M,5,1.5,CS0,DS0,CD0,OP0", std::string("\0\0\0\x6e", 4), 5, 4, 2},
      {"COM1:9600,S,7,1,CS0,DS0,CD0,OP0", std::string("\0\0\x25\x80", 4), 7, 5, 1},
      {"COM1:9600,N,8,1,CS0,DS0,CD0,OP0", std::string("\0\0\x25\x80", 4), 8, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device_string);
    FakeServer server;
    ScopedEnv com1("COM1", server.name());
    SerialChannel::open(1, c.device_string);
    std::map<int, std::string> last;
    for (const auto& [cmd, value] : server.commands())
      if (value != std::string(4, '\0')) last[cmd] = value;  // not the speed asked with 0
    EXPECT_EQ(last[1], c.speed);
    EXPECT_EQ(last[2], std::string(1, c.data_bits));
    EXPECT_EQ(last[3], std::string(1, c.parity));
    EXPECT_EQ(last[4], std::string(1, c.stop_bits));
    SerialChannel::close(1);
  }
}

// What a read of everything that arrives gives, the failures it meets
// (57, 69) counted apart, until `until` is among the bytes.
struct Taken {
  std::string bytes;
  std::vector<int> errors;
};
Taken take_until(const std::string& until, int file = 1) {
  Taken t;
  eventually(
      [&] {
        while (SerialChannel::bytes_waiting(file) > 0) {
          try {
            t.bytes += SerialChannel::read(1, file);
          } catch (const RunError& e) {
            t.errors.push_back(e.code());
          }
        }
        return t.bytes.find(until) != std::string::npos;
      },
      10s);
  return t;
}

constexpr const char* kNoLines = "COM1:9600,N,8,1,CS0,DS0,CD0,OP0";

TEST_F(RemotePortTest, OpeningFailsWithTheNumberOfALocalPort) {
  struct Case {
    const char* what;
    FakeServer::Mode mode;
    unsigned answer;
    int error;
  };
  // 68 not there (or never answering: the port was never had, and the
  // monitor falls back as for a missing adapter); 70 taken by another
  // client; a setting answered with another value is refused as a driver
  // refuses it.
  const Case cases[] = {
      {"accepts and never answers", FakeServer::Mode::kSilent, 0, 68},
      {"closes at once", FakeServer::Mode::kCloseAtOnce, 0, 70},
      {"refuses the COM-port option", FakeServer::Mode::kRefuseOption, 0, 68},
      {"answers another speed", FakeServer::Mode::kAnswer, 300, device_error_number(EINVAL)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeServer server(c.mode);
    server.answer_settings_with(c.answer);
    ScopedEnv com1("COM1", server.name());
    EXPECT_EQ(error_of([] { SerialChannel::open(1, kNoLines); }), c.error);
    EXPECT_FALSE(SerialChannel::is_channel(1));
  }
  ScopedEnv nobody("COM1", "rfc2217://127.0.0.1:" + std::to_string(free_tcp_port()));
  EXPECT_EQ(error_of([] { SerialChannel::open(1, kNoLines); }), 68);
}

TEST_F(RemotePortTest, ASecondClientOfAOneClientServerIsRefused) {
  Ser2net server;
  ScopedEnv com1("COM1", server.name());
  ScopedEnv com2("COM2", server.name());
  SerialChannel::open(1, kNoLines);
  EXPECT_EQ(error_of([] { SerialChannel::open(2, "COM2:9600,N,8,1,CS0,DS0,CD0,OP0"); }), 70);
  // The first one still has the line.
  SerialChannel::write(1, "ok");
  EXPECT_EQ(server.far_end_reads(2), "ok");
}

// Around a shell command the connection is closed and made again: a
// one-client server must let the same program back in.
TEST_F(RemotePortTest, TheLineComesBackAfterAShellCommand) {
  Ser2net server;
  ScopedEnv com1("COM1", server.name());
  SerialChannel::open(1, "COM1:19200,N,8,2,CS0,DS0,CD0,OP0");
  for (int i = 0; i < 3; ++i) {
    SerialChannel::suspend();
    SerialChannel::resume();
    SerialChannel::write(1, "r");
    EXPECT_EQ(server.far_end_reads(1), "r");
  }
}

TEST_F(RemotePortTest, ADroppedConnectionIs57) {
  Ser2net server;
  ScopedEnv com1("COM1", server.name());
  SerialChannel::open(1, kNoLines);
  server.far_end_writes("ab");
  EXPECT_EQ(read_all(2, 1), "ab");
  server.stop();
  // Reading what never comes ends with the going, not never.
  EXPECT_EQ(error_of([] { SerialChannel::read(1, 1); }), 57);
  EXPECT_EQ(error_of([] { SerialChannel::write(1, "x"); }), 57);
  EXPECT_NO_THROW(SerialChannel::close(1));
}

TEST_F(RemotePortTest, IPv6LiteralsConnect) {
  FakeServer server(FakeServer::Mode::kAnswer, true);
  ScopedEnv com1("COM1", server.name());
  SerialChannel::open(1, kNoLines);
  SerialChannel::write(1, "v6");
  EXPECT_TRUE(eventually([&] { return server.data() == "v6"; }));
}

// The server's modem-state notifications are the lines the channel's waits
// look at: DSR on lets the open and the sends go, DSR off holds a send
// until its time-out; the server going away ends such a wait at once.
TEST_F(RemotePortTest, ModemLinesComeFromTheServersNotifications) {
  constexpr char kCts = 0x10, kDsr = 0x20, kCd = static_cast<char>(0x80);
  {
    FakeServer server;
    server.tell_modem_state_at_start(0);
    ScopedEnv com1("COM1", server.name());
    EXPECT_EQ(error_of([] { SerialChannel::open(1, "COM1:9600,N,8,1,CS0,DS100,CD0,OP200"); }), 24);
  }
  FakeServer server;
  server.tell_modem_state_at_start(kCts | kDsr | kCd);
  ScopedEnv com1("COM1", server.name());
  SerialChannel::open(1, "COM1:9600,N,8,1,CS0,DS200,CD0,OP2000");
  SerialChannel::write(1, "a");
  EXPECT_TRUE(eventually([&] { return server.data() == "a"; }));
  server.send(FakeServer::subnegotiation(107, std::string(1, kCts)));
  EXPECT_EQ(error_of([] {
              for (;;) SerialChannel::write(1, "b");
            }),
            24);
  server.send(FakeServer::subnegotiation(107, std::string(1, kCts | kDsr)));
  EXPECT_TRUE(eventually([] { return error_of([] { SerialChannel::write(1, "c"); }) == 0; }));
  // A line wait that the going of the server ends: 57, not the time-out.
  server.send(FakeServer::subnegotiation(107, std::string(1, kCts)));
  server.drop_client();
  EXPECT_EQ(error_of([] {
              for (;;) SerialChannel::write(1, "d");
            }),
            57);
}

// Line-state notifications are the marks of a local driver: a framing
// error goes with the byte before it, a break is a byte 0 with a break.
TEST_F(RemotePortTest, LineStateNotificationsBecomeLineErrors) {
  FakeServer server;
  ScopedEnv com1("COM1", server.name());
  SerialChannel::open(1, kNoLines);
  server.send("a" + FakeServer::subnegotiation(106, "\x08") + "b");
  Taken t = take_until("b");
  EXPECT_EQ(t.bytes, std::string("\xe1") + "b");
  EXPECT_EQ(t.errors, std::vector<int>{57});
  server.send(FakeServer::subnegotiation(106, "\x10") + "c");
  t = take_until("c");
  EXPECT_EQ(t.bytes, std::string("\x80") + "c");
  EXPECT_EQ(t.errors, std::vector<int>{57});
}

// What opening and closing do to the port reach the server: the receive
// buffer purged, DTR and RTS raised (RTS left off with "RS"), both dropped
// at the close.
TEST_F(RemotePortTest, PurgesAndOutputLinesReachTheServer) {
  constexpr int kPurge = 12, kControl = 5;
  for (const bool rs : {false, true}) {
    SCOPED_TRACE(rs ? "RS" : "");
    FakeServer server;
    ScopedEnv com1("COM1", server.name());
    SerialChannel::open(1, rs ? "COM1:9600,N,8,1,CS0,DS0,CD0,OP0,RS" : kNoLines);
    SerialChannel::close(1);
    // DTR on 8 off 9, RTS on 11 off 12: raised after the settings, dropped at the close.
    const std::vector<std::string> expected =
        rs ? std::vector<std::string>{"\x08", "\x0c", "\x0c", "\x09"}
           : std::vector<std::string>{"\x08", "\x0c", "\x0b", "\x0c", "\x09"};
    std::vector<std::string> purges, controls;
    eventually([&] {
      purges.clear();
      controls.clear();
      for (const auto& [cmd, value] : server.commands()) {
        if (cmd == kPurge) purges.push_back(value);
        if (cmd == kControl && value != "\x01") controls.push_back(value);  // not flow control
      }
      return controls.size() >= expected.size();
    });
    EXPECT_EQ(purges, std::vector<std::string>{"\x01"});  // the receive buffer
    EXPECT_EQ(controls, expected);
  }
}

// The connect bound holds however long the library itself would wait.
TEST_F(RemotePortTest, TheConnectBoundHolds) {
  FakeServer server(FakeServer::Mode::kSilent);
  const auto name = parse_remote_name(server.name());
  ASSERT_TRUE(name);
  EXPECT_EQ(error_of([&] { host::open_remote_port(*name, {.connect_ms = 300, .reply_ms = 300}); }),
            68);
}

// A server that takes nothing more: the send bound holds as on a line that
// no byte leaves.
TEST_F(RemotePortTest, AServerThatStopsReadingEndsASendWith24) {
  FakeServer server(FakeServer::Mode::kNeverRead);
  ScopedEnv com1("COM1", server.name(false));
  SerialChannel::open(1, "COM1:9600,N,8,1,CS0,DS0,CD0,OP0,TB4096");
  const std::string chunk(std::size_t{64} * 1024, 'x');
  int error = 0;
  for (int i = 0; i < 4096 && error == 0; ++i)
    error = error_of([&] { SerialChannel::write(1, chunk); });
  EXPECT_EQ(error, 24);
  // What is still queued cannot go: closing gives it up, the server gone too.
  server.drop_client();
  EXPECT_NO_THROW(SerialChannel::close(1));
}

// Garbage from the server: bytes that are data arrive as data, the telnet
// layer's commands (cut in the middle, refused options, a huge
// subnegotiation) never do, and a doubled 0xFF is one data byte.
TEST_F(RemotePortTest, GarbageFromTheServerNeverBecomesData) {
  FakeServer server;
  ScopedEnv com1("COM1", server.name());
  SerialChannel::open(1, "COM1:9600,N,8,1,CS0,DS0,CD0,OP0,RB8192");
  std::string plain;
  uint32_t seed = 12345;
  for (int i = 0; i < 4000; ++i) {
    seed = seed * 1103515245 + 12345;
    const auto c = static_cast<char>((seed >> 16) % 255);  // never 0xFF
    plain += c;
  }
  const std::string iac(1, static_cast<char>(0xFF));
  server.send(plain);
  server.send(iac);  // a doubled 0xFF cut between two sends
  server.send(iac + "A");
  server.send(iac + "\xf3" + iac + "\xf1");                   // a telnet break and a no-op: no data
  server.send(iac + "\xfb");                                  // WILL, cut before its option
  server.send("\x05" + iac + "\xfd\x27" + iac + "\xfe\x2c");  // and more options asked
  server.send(iac + "\xfa\x2c\x07" + std::string(1 << 20, '\x01') + iac + "\xf0");
  server.send(iac + "\xfa\x99" + std::string(1000, '\xaa') + iac + "\xf0");
  server.send("END");
  const Taken t = take_until("END");
  EXPECT_EQ(t.bytes, plain + "\xff" + "A" + "END");
  EXPECT_TRUE(t.errors.empty());
  SerialChannel::write(1, "still");
  EXPECT_TRUE(eventually([&] { return server.data() == "still"; }));
}

}  // namespace
}  // namespace console
