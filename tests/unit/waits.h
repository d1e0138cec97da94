// Waits on another side with a deadline: a condition the test asserts, and
// the system call a thread of this process is blocked in, which tells the
// test that the program's thread waits before it acts where the wait is in
// the program (its event wait, a read that waits for a byte) and no fake
// can see it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace console::test {

inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds within = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The system call number, -1 while the thread runs.
inline long blocked_in(pid_t thread) {
  std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/syscall");
  long number = -1;
  return in >> number ? number : -1;
}

}  // namespace console::test
