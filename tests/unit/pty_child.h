// Children of a test on a pseudo-terminal: the layer's terminal backend runs
// in the child exactly as in a program, and the test reads what it writes.
#pragma once

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "console/clock.h"
#include "console/events.h"
#include "console/screen.h"

namespace console::test {

// Forks a child on a new pty of rows x columns; the master is left in
// `master`. Returns the child's pid (0 in the child, -1 on failure).
inline pid_t fork_on_pty(int& master, int rows = 25, int columns = 80) {
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(columns);
  return forkpty(&master, nullptr, nullptr, &ws);
}

// Reads the master until `text` has appeared in what was read so far (looking
// from `from` on).
inline bool read_until(int master, std::string& got, std::string_view text, double timeout_s,
                       size_t from = 0) {
  const double until = monotonic_seconds() + timeout_s;
  while (got.find(text, from) == std::string::npos) {
    const double left = until - monotonic_seconds();
    if (left <= 0) return false;
    pollfd pfd{master, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// The child's loop: "ready", then every key it gets written as "<codes.>",
// for ever. `on_key` may act on a key first (and not return).
template <typename OnKey>
[[noreturn]] void echo_keys(OnKey on_key) {
  Screen::start();
  Screen::write_text("ready");
  for (;;) {
    const Key key = Screen::poll_key();
    if (key.empty()) {
      wait_for_event({.keys = true}, std::nullopt);
      continue;
    }
    on_key(key);
    std::string codes = "<";
    for (unsigned char c : key.bytes()) codes += std::to_string(c) + ".";
    Screen::write_text(codes + ">");
  }
}
[[noreturn]] inline void echo_keys() {
  echo_keys([](Key) {});
}

}  // namespace console::test
