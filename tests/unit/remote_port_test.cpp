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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "console/device_string.h"
#include "console/errors.h"
#include "console/remote_name.h"
#include "console/serial_channel.h"
#include "unit/run_error_of.h"
#include "unit/waits.h"

namespace console {
namespace {

using namespace std::chrono_literals;
using test::error_of;
using test::eventually;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A TCP port nobody listens on now.
int free_tcp_port() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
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

class RemotePortTest : public ::testing::Test {
 protected:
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
    SerialChannel::close(1);
  }
}

}  // namespace
}  // namespace console
