// The guest tests' shared fixture: one guest booted for the whole suite
// (every test file's GuestTest cases share it), the simulated card on a far
// end, and small text helpers.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/session.h"
#include "guest/guest.h"

extern char** environ;

namespace guest_test {

using e2e::session::bells;
using e2e::session::flat;
using e2e::session::kEndBanner;
using e2e::session::kErrorHeading;
using e2e::session::kKeyPrompt;
using e2e::session::seconds_since;
using e2e::session::SteadyClock;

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
  // keys that end one, then the shell must answer, or the guest is given up
  // so the next tests fail at once with the reason.
  void TearDown() override {
    if (!guest_ || !HasFailure()) return;
    guest_->console().send_keys("\x1bk");
    if (guest_->run("true", 10).status != 0) {
      guest_.reset();
      failure_ = "an earlier test left the console without its shell";
    }
  }
  guest::Guest& g() { return *guest_; }

  static inline std::unique_ptr<guest::Guest> guest_;
  static inline std::string failure_;
};

// kv360-card on a host pty (the far end of one of the guest's lines), its
// log in a file; killed at the end.
class Card {
 public:
  Card(const std::string& port, const std::string& log, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {CARD_BIN, "--port", port, "--log", log, "--instant"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    EXPECT_EQ(posix_spawn(&pid_, CARD_BIN, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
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

inline void expect_in_order(const std::string& text, const std::vector<std::string>& expected) {
  size_t at = 0;
  for (const std::string& line : expected) {
    const size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << text;
    at = found + 1;
  }
}

}  // namespace guest_test
