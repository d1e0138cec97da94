// The guest tests' shared fixture: one guest booted for the whole suite
// (every test file's GuestTest cases share it), the simulated card on a far
// end, and small text helpers.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/session.h"
#include "guest/guest.h"

namespace guest_test {

using e2e::session::bells;
using e2e::session::expect_in_order;
using e2e::session::flat;
using e2e::session::kEndBanner;
using e2e::session::kErrorHeading;
using e2e::session::kKeyPrompt;
using e2e::session::seconds_since;
using e2e::session::SteadyClock;

// QEMU gave no answer to device_del: QEMU 7.2 itself ends with a
// segmentation fault now and then (about one unplug in ten) when the adapter
// is unplugged while it carries traffic (dmesg shows it). Not the programs'
// fault: GuestTest::again_if_qemu_ends boots a fresh guest and runs the
// test's body again.
struct QemuEnded : std::runtime_error {
  QemuEnded()
      : std::runtime_error("QEMU gave no answer to device_del (ended by a fault of its own)") {}
};

class GuestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto start = std::chrono::steady_clock::now();
    try {
      guest_ = std::make_unique<guest::Guest>();
      std::printf("guest booted with %s in %.1f s (image and boot %.1f s)\n",
                  guest_->accelerator().c_str(), guest_->boot_seconds(),
                  e2e::session::seconds_since(start));
    } catch (const std::exception& e) {
      failure_ = e.what();
    }
  }
  static void TearDownTestSuite() { guest_.reset(); }
  void SetUp() override { ASSERT_TRUE(guest_) << "the test guest did not start: " << failure_; }
  // A test that failed half-way may leave a program on the console: the
  // keys that end one, then the shell must answer; otherwise (or when QEMU
  // itself has gone) a fresh guest is booted, so that one failure does not
  // fail every test after it.
  void TearDown() override {
    if (!guest_ || !HasFailure()) return;
    guest_->console().send_keys("\x1bk");
    if (guest_->run("true", 10).status == 0) return;
    std::printf("[ note ] the console's shell did not answer after the failure: a fresh guest\n");
    boot_again("after a failed test");
  }
  // A fresh guest in place of the one there was; false (the reason in
  // failure_) when it did not start.
  static bool boot_again(const char* when) {
    guest_.reset();
    try {
      guest_ = std::make_unique<guest::Guest>();
      return true;
    } catch (const std::exception& e) {
      failure_ = std::string("booted again ") + when + ": " + e.what();
      return false;
    }
  }
  guest::Guest& g() { return *guest_; }

  // A test that unplugs the adapter runs its body through this: when QEMU
  // itself ends at an unplug (QemuEnded), a fresh guest is booted and the
  // body run again from its start, twice at most.
  void again_if_qemu_ends(const std::function<void()>& body) {
    for (int attempt = 0;; ++attempt) {
      try {
        body();
        return;
      } catch (const QemuEnded& e) {
        if (attempt == 2) FAIL() << e.what() << ", three times";
        std::printf("[ note ] %s: the guest is booted again and the test run again\n", e.what());
        if (!boot_again("after QEMU ended")) FAIL() << failure_;
      }
    }
  }

  static inline std::unique_ptr<guest::Guest> guest_;
  static inline std::string failure_;
};

// kv360-card on a host pty (the far end of one of the guest's lines), its
// log in a file; killed at the end.
class Card {
 public:
  Card(const std::string& port, const std::string& log, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--port", port, "--log", log, "--instant"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = e2e::session::spawn_card(std::move(args), nullptr);
  }
  ~Card() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

inline std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The terminal's modes as the shell has them (before a program, and after).
inline std::string console_modes(guest::Guest& g) { return g.run("stty -g").output; }

// The CPU shares (per half second) the guest's probe wrote for `name`, in order.
inline std::vector<int> cpu_samples(guest::Guest& g, const std::string& name) {
  std::vector<int> out;
  const std::string text = g.run("cat /tmp/" + name + ".cpu").output;
  const std::regex sample("cpu=([0-9]+)");
  for (std::sregex_iterator it(text.begin(), text.end(), sample), end; it != end; ++it) {
    out.push_back(std::stoi((*it)[1]));
  }
  return out;
}

inline constexpr const char* kUnplug = R"({"execute":"device_del","arguments":{"id":"ftdi"}})";
inline constexpr const char* kPlug =
    R"({"execute":"device_add","arguments":{"driver":"usb-serial","id":"ftdi","chardev":"usb"}})";

// Pulls the USB adapter out and waits for QEMU to report it gone; QemuEnded
// when QEMU itself has gone.
inline void unplug(guest::Guest& g) {
  const std::string answer = g.qmp(kUnplug);
  if (answer.empty()) throw QemuEnded();
  ASSERT_NE(answer.find("\"return\""), std::string::npos) << answer;
  ASSERT_TRUE(g.wait_event("DEVICE_DELETED", 10));
}

// Plugs the adapter back and waits for the guest's driver to take it.
inline void plug(guest::Guest& g) {
  ASSERT_NE(g.qmp(kPlug).find("\"return\""), std::string::npos);
  ASSERT_EQ(g.run("waitfor /dev/ttyUSB0 20", 25).status, 0);
}

// Whatever a (non-blocking) far end holds, read and dropped.
inline void drain(int fd) {
  char junk[4096];
  while (read(fd, junk, sizeof junk) > 0) {
  }
}

// Waits for byte `want` from a far end (the guest's helpers signal on their
// lines), other bytes skipped; false on time-out.
inline bool wait_byte(int fd, char want, double timeout_s) {
  const auto start = SteadyClock::now();
  for (double left = timeout_s; left > 0; left = timeout_s - seconds_since(start)) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
    char b = 0;
    while (read(fd, &b, 1) == 1) {
      if (b == want) return true;
    }
  }
  return false;
}

// A far end sending a cycle of `pattern` at `rate` bytes per second from a
// thread of its own until stopped. A full line makes it wait for room, or,
// with Full::skip (a line whose device may go away, where no room comes),
// the byte is dropped.
class FarEndStream {
 public:
  enum class Full { wait, skip };
  FarEndStream(int fd, std::string pattern, double rate, Full full = Full::wait)
      : fd_(fd), pattern_(std::move(pattern)), rate_(rate), full_(full), thread_([this] {
          run();
        }) {}
  ~FarEndStream() { stop(); }
  FarEndStream(const FarEndStream&) = delete;
  FarEndStream& operator=(const FarEndStream&) = delete;
  void stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    const auto start = SteadyClock::now();
    for (size_t i = 0;; ++i) {
      const auto due = start + std::chrono::microseconds(
                                   static_cast<long long>(static_cast<double>(i) * 1e6 / rate_));
      {
        std::unique_lock lock(mu_);
        if (cv_.wait_until(lock, due, [&] { return stop_.load(); })) return;
      }
      const char b = pattern_[i % pattern_.size()];
      while (!stop_ && write(fd_, &b, 1) != 1 && full_ == Full::wait) {
        pollfd p{fd_, POLLOUT, 0};
        poll(&p, 1, 10);
      }
    }
  }
  int fd_;
  std::string pattern_;
  double rate_;
  Full full_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
};

// A far end on the host that echoes every byte at once from a thread of its
// own, and answers the first "A" (KV360's start-up letter) with "?" as well;
// it counts the bytes it saw, and the X among them, and notes when each came.
// What the far end held before is dropped. A thread and not kv360-card where
// the adapter is pulled: the card ends when it sees its line hang up, which
// the pty at times shows around a replug, and a far end that nobody reads
// stops QEMU altogether (its usb-serial waits for the pty with the machine
// held).
class Echoer {
 public:
  explicit Echoer(int fd) : fd_(fd) {
    drain(fd_);
    thread_ = std::thread([this] { run(); });
  }
  ~Echoer() {
    stop_ = true;
    thread_.join();
  }
  Echoer(const Echoer&) = delete;
  Echoer& operator=(const Echoer&) = delete;
  size_t seen() const { return seen_; }
  size_t xs() const { return xs_; }
  // The mean time between two "X" bytes that follow each other: the cycle
  // of one echoed character as the host sees it.
  double mean_x_cycle_us() const {
    std::lock_guard lock(mu_);
    double sum = 0;
    size_t n = 0;
    for (size_t i = 1; i < came_.size(); ++i) {
      if (came_[i].first != 'X' || came_[i - 1].first != 'X') continue;
      sum +=
          std::chrono::duration<double, std::micro>(came_[i].second - came_[i - 1].second).count();
      ++n;
    }
    return n == 0 ? 0 : sum / static_cast<double>(n);
  }

 private:
  void run() {
    bool answered = false;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      char buf[256];
      const ssize_t n = read(fd_, buf, sizeof buf);
      const auto at = SteadyClock::now();
      if (n <= 0) continue;
      std::string out(buf, static_cast<size_t>(n));
      size_t xs = 0;
      for (char c : out) xs += c == 'X' ? 1 : 0;
      if (!answered && out.find('A') != std::string::npos) {
        out += '?';
        answered = true;
      }
      // A pulled adapter takes nothing: what is left is dropped at the stop.
      for (size_t done = 0; done < out.size() && !stop_;) {
        const ssize_t w = write(fd_, out.data() + done, out.size() - done);
        if (w > 0) done += static_cast<size_t>(w);
        if (w <= 0) {
          pollfd o{fd_, POLLOUT, 0};
          poll(&o, 1, 20);
        }
      }
      {
        std::lock_guard lock(mu_);
        for (ssize_t k = 0; k < n; ++k) came_.emplace_back(buf[k], at);
      }
      seen_ += static_cast<size_t>(n);
      xs_ += xs;
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> seen_{0}, xs_{0};
  mutable std::mutex mu_;
  std::vector<std::pair<char, SteadyClock::time_point>> came_;
  std::thread thread_;
};

}  // namespace guest_test
