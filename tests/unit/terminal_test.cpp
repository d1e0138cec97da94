#include "console/host/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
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
    try {
      Screen::start();
      Screen::write_text("ready");
      Screen::flush();
      const double until = monotonic_seconds() + 0.5;
      while (monotonic_seconds() < until) wait_for_event({}, until);
      Screen::write_text(Screen::poll_key() == Key::esc ? "<esc>" : "<none>");
      end_program();
    } catch (const ProgramEnd& end) {
      finish_program(end);
    }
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
    try {
      Screen::start();
      Screen::write_text("ready");
      while (Screen::poll_key() != Key::character('q'))
        wait_for_event({.keys = true}, std::nullopt);
      end_program();
    } catch (const ProgramEnd& end) {
      finish_program(end);
    }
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

// Standard input that ends: the keys read before the end come out first, in
// order; then every look at the keyboard gives Esc, which input_ended()
// tells from a typed one, and the wait for a key returns instead of sleeping
// for ever. A closed descriptor is /dev/null; a terminal that hangs up (its
// SIGHUP included) ends the input the same way instead of ending the
// program at once.
TEST(TerminalOnPty, EndOfInputIsEscOnceTheKeysReadBeforeAreTaken) {
  enum class Input { pipe, null_device, closed, hang_up };
  struct Case {
    const char* name;
    Input input;
    const char* typed;
    const char* expected;
  } cases[] = {
      {"keys piped, then the pipe's end", Input::pipe, "a\x1bOPb", "<97.><0.59.><98.>end"},
      {"/dev/null", Input::null_device, "", "end stdin=/dev/null"},
      {"a closed descriptor is /dev/null", Input::closed, "", "end stdin=/dev/null"},
      {"the terminal hangs up", Input::hang_up, "ab", "<97.><98.>end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int report[2], in[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(in), 0);
    int master = -1;
    const pid_t pid = test::fork_on_pty(master);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(report[0]);
      if (c.input == Input::pipe) dup2(in[0], STDIN_FILENO);
      if (c.input == Input::null_device) dup2(open("/dev/null", O_RDONLY), STDIN_FILENO);
      if (c.input == Input::closed) close(STDIN_FILENO);
      close(in[0]);
      close(in[1]);
      Screen::start();
      for (;;) {
        const Key key = Screen::poll_key();
        if (key.empty()) {
          wait_for_event({.keys = true}, std::nullopt);
          continue;
        }
        if (key == Key::esc && Screen::input_ended()) break;
        std::string codes = "<";
        for (unsigned char k : key.bytes()) codes += std::to_string(k) + ".";
        codes += ">";
        [[maybe_unused]] ssize_t n = write(report[1], codes.data(), codes.size());
      }
      char link[256] = {};
      [[maybe_unused]] ssize_t n = readlink("/proc/self/fd/0", link, sizeof link - 1);
      const std::string end = std::string("end stdin=") + link;
      n = write(report[1], end.data(), end.size());
      _exit(0);
    }
    close(report[1]);
    close(in[0]);
    std::string got;
    if (c.input == Input::pipe) {
      ASSERT_EQ(write(in[1], c.typed, strlen(c.typed)), static_cast<ssize_t>(strlen(c.typed)));
    } else if (c.input == Input::hang_up) {
      ASSERT_EQ(write(master, c.typed, strlen(c.typed)), static_cast<ssize_t>(strlen(c.typed)));
      EXPECT_TRUE(read_until(report[0], got, "<98.>", 5)) << got;
      close(master);
      master = -1;
    }
    close(in[1]);
    const bool ended = read_until(report[0], got, "end", 5);
    EXPECT_TRUE(ended) << got;
    if (!ended) kill(pid, SIGKILL);
    // The rest of the report: read until the pipe ends with the child.
    read_until(report[0], got, std::string(1, '\0'), 5);
    EXPECT_EQ(got.substr(0, strlen(c.expected)), c.expected);
    int status = -1;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(report[0]);
    if (master >= 0) close(master);
  }
}

}  // namespace
}  // namespace console::host
