#include "console/host/terminal.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "console/clock.h"
#include "console/errors.h"
#include "console/events.h"
#include "console/screen.h"
#include "unit/pty_child.h"

namespace console::host {
namespace {

using test::read_until;

TEST(TerminalOnPty, RawKeysLoneEscAndTheTerminationSignal) {
  int master = -1;
  const pid_t pid = test::fork_on_pty(master);
  ASSERT_GE(pid, 0);
  if (pid == 0) test::echo_keys();
  std::string got;
  ASSERT_TRUE(read_until(master, got, "ready", 5));
  termios mode{};
  ASSERT_EQ(tcgetattr(master, &mode), 0);
  EXPECT_EQ(mode.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(mode.c_iflag & (ICRNL | IXON), 0u);

  // Ctrl-C is a key; a lone Esc comes out once its sequence time is over,
  // with nothing else typed to wake the wait.
  ASSERT_EQ(write(master, "\x03", 1), 1);
  EXPECT_TRUE(read_until(master, got, "<3.>", 5));
  ASSERT_EQ(write(master, "\x1b", 1), 1);
  EXPECT_TRUE(read_until(master, got, "<27.>", 5));

  const double sent = monotonic_seconds();
  kill(pid, SIGTERM);
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const double took = monotonic_seconds() - sent;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_LT(took, 0.5);
  read_until(master, got, "\x1b[?25h", 1);
  EXPECT_NE(got.find("\x1b[?25h"), std::string::npos) << "cursor shown again";
  ASSERT_EQ(tcgetattr(master, &mode), 0);
  EXPECT_NE(mode.c_lflag & ICANON, 0u) << "terminal modes given back";
  EXPECT_NE(mode.c_lflag & ECHO, 0u);
  close(master);
}

// KV360 pauses without watching keys, then polls once for Esc: an Esc typed
// during the pause must be a whole key by then, not a sequence just begun.
TEST(TerminalOnPty, EscTypedDuringAPauseIsCompleteWhenThePauseEnds) {
  int master = -1;
  const pid_t pid = test::fork_on_pty(master);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Screen::start();
    Screen::write_text("ready");
    Screen::flush();
    const double until = monotonic_seconds() + 0.5;
    while (monotonic_seconds() < until) wait_for_event({}, until);
    Screen::write_text(Screen::poll_key() == "\x1b" ? "<esc>" : "<none>");
    end_program();
  }
  std::string got;
  ASSERT_TRUE(read_until(master, got, "ready", 5));
  ASSERT_EQ(write(master, "\x1b", 1), 1);
  EXPECT_TRUE(read_until(master, got, "<", 5));
  read_until(master, got, ">", 1);
  EXPECT_NE(got.find("<esc>"), std::string::npos) << got.substr(got.find('<'));
  int status = -1;
  waitpid(pid, &status, 0);
  close(master);
}

TEST(TerminalOnPty, ResizeShowsTheNoticeThenRepaintsEverything) {
  int master = -1;
  winsize ws{};
  ws.ws_row = 25;
  ws.ws_col = 80;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Screen::start();
    Screen::write_text("ready");
    while (Screen::poll_key() != "q") wait_for_event({.keys = true}, std::nullopt);
    end_program();
  }
  std::string got;
  ASSERT_TRUE(read_until(master, got, "ready", 5));
  ws.ws_row = 20;
  ASSERT_EQ(ioctl(master, TIOCSWINSZ, &ws), 0);
  EXPECT_TRUE(read_until(master, got, "Terminal trop petit : 80x24 requis", 5));
  got.clear();
  ws.ws_row = 30;
  ASSERT_EQ(ioctl(master, TIOCSWINSZ, &ws), 0);
  EXPECT_TRUE(read_until(master, got, "ready", 5)) << "row 1 painted again";
  ASSERT_EQ(write(master, "q", 1), 1);
  int status = -1;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(master);
}

}  // namespace
}  // namespace console::host
