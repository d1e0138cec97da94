// PORTVUE on a line faster than a UART (a pty, a TCP bridge, a USB CDC
// device that ignores the baud rate): the operator keeps the keyboard, and a
// recovery does not start another one.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "e2e/harness.h"
#include "e2e/session.h"

namespace {

using e2e::PacedStream;
using e2e::PortPair;
using e2e::TempDir;
using e2e::Terminal;
using e2e::session::bells;
using e2e::session::seconds_since;
using e2e::session::SteadyClock;

// Writes random bytes on the far end as fast as the line takes them until
// stopped; never blocks past a stop.
class Flood {
 public:
  explicit Flood(PortPair& port) : port_(port), thread_([this] { run(); }) {}
  ~Flood() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    std::mt19937 random(4600);
    std::string chunk(4096, '\0');
    for (char& c : chunk) c = static_cast<char>('@' + random() % 32);  // no Esc, no controls
    while (!stop_) {
      pollfd p{port_.master(), POLLOUT, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      [[maybe_unused]] const ssize_t n = ::write(port_.master(), chunk.data(), chunk.size());
    }
  }
  PortPair& port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class FastLine : public ::testing::Test {
 protected:
  void start() {
    dir_.write("PORTVUE.CFG", "COM2:9600,N,8,1\r\n");
    dir_.write("SECOURS1.CFG", "COM2:9600,N,8,1\r\n");
    e2e::session::watch_opening(com2_);
    term_ =
        std::make_unique<Terminal>(e2e::session::portvue_options(dir_, com1_.path(), com2_.path()));
    ASSERT_TRUE(e2e::session::wait_opened(*term_, com2_)) << term_->screen_text();
    ASSERT_TRUE(term_->wait_text(25, "APPUYER SUR [Ech]")) << term_->screen_text();
  }
  TempDir dir_;
  PortPair com1_, com2_;
  std::unique_ptr<Terminal> term_;
};

// A flood keeps a byte waiting at nearly every turn of the poll loop; each
// typed key still goes out within a frame or so, and Esc ends the monitor.
TEST_F(FastLine, TheKeyboardIsHeardDuringAFlood) {
  ASSERT_NO_FATAL_FAILURE(start());
  Flood flood(com2_);
  term_->wait_for([] { return false; }, 0.3);  // the flood is under way
  double slowest = 0;
  for (int i = 0; i < 10; ++i) {
    com2_.clear_received();
    const auto typed = SteadyClock::now();
    term_->send_keys("k");
    ASSERT_TRUE(com2_.wait_bytes(1, 2)) << "key " << i << " never reached the line";
    slowest = std::max(slowest, seconds_since(typed));
    EXPECT_EQ(com2_.received(), "k");
  }
  const auto esc = SteadyClock::now();
  term_->send_keys("\x1b");
  const std::optional<int> status = term_->wait_exit(5);
  const double esc_s = seconds_since(esc);
  std::printf(
      "[ figures ] portvue during a flood: a typed key on the line within %.1f ms at "
      "most; Esc ended the monitor in %.1f ms\n",
      slowest * 1000, esc_s * 1000);
  EXPECT_EQ(status, 0);
  EXPECT_LT(slowest, 0.25);
  EXPECT_LT(esc_s, 0.25);
}

// A sequence typed for a while on a 20 KB/s line overflows the receive
// buffer: one recovery, after which the monitor shows the line again instead
// of overflowing the fresh buffer during its tones, again and again.
TEST_F(FastLine, ARecoveryOnAFastLineIsFollowedByTheLineAgain) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::string bytes;
  for (int i = 0; i < 200000; ++i) bytes += static_cast<char>('@' + i % 32);
  PacedStream line(com2_, bytes, 20000);
  term_->wait_for([] { return false; }, 0.2);
  term_->send_keys("\x1bOP");  // F1: the sequence entry, while 20 KB/s come in
  term_->wait_for([] { return false; }, 0.4);
  term_->send_keys("\r");
  ASSERT_TRUE(term_->wait_for([&] { return bells(*term_) >= 2; }, 5)) << term_->screen_text();
  const std::string after_recovery = term_->screen_text();
  // Two seconds of the line: shown, and no further recovery.
  term_->wait_for([] { return false; }, 2);
  EXPECT_EQ(bells(*term_), 2u) << "the recovery was followed by others";
  EXPECT_NE(term_->screen_text(), after_recovery) << "the grid stopped";
  line.stop();
  term_->send_keys("\x1b");
  EXPECT_EQ(term_->wait_exit(5), 0);
}

}  // namespace
