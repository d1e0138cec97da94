#include "console/screen.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

#include "console/clock.h"
#include "console/errors.h"
#include "unit/pty_child.h"

namespace console {
namespace {

using test::read_until;

// ---------------------------------------------------------------- redirected

// Runs `body` in a child whose standard output is a pipe; returns what it wrote.
template <typename F>
std::string output_of_child(F body) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    body();
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

TEST(RedirectedOutput, IsAPlainTranscriptWithoutEscapes) {
  const std::string out = output_of_child([] {
    Screen::start();
    Screen::clear();
    Screen::set_color(0, 7);
    Screen::write_text("Caf\x82 \x01");
    Screen::write_line(" ok");
    Screen::write_number(int16_t{-3}, true);
    Screen::tab_to(5);
    Screen::write_line("x");
    Screen::write_text(std::string(79, 'a'));
    Screen::write_text("bc");  // does not fit: a line end first
    Screen::write_text("\x07");
    Screen::write_line(std::string(100, 'z'));  // wraps on the screen only
    Screen::stop();
  });
  EXPECT_EQ(out, "Caf\u00E9 \u263A ok\n-3 \n    x\n" + std::string(79, 'a') + "\nbc\n" +
                     std::string(100, 'z') + "\n");
}

// ---------------------------------------------------------------- prompt on a pty

// A child on a pty running the prompted line input; returns the master.
pid_t prompt_child(int& master) {
  winsize ws{};
  ws.ws_row = 25;
  ws.ws_col = 80;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) {
    try {
      Screen::start();
      const std::string reply = Screen::prompt_text("Nom ? ");
      Screen::write_text("[" + reply + "]");
      end_program();
    } catch (const ProgramEnd& end) {
      finish_program(end);
    }
  }
  return pid;
}

// Returns once the child sleeps in ppoll with no time-out (a wait for a key
// and for nothing else, so not a pause), once it has ended, or after 5 s.
void until_it_waits_for_a_key(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const double until = monotonic_seconds() + 5;
  while (monotonic_seconds() < until) {
    std::ifstream call(proc + "/syscall");
    long number = -1;
    std::string fds, count, timeout;
    if (call >> number >> fds >> count >> timeout && number == SYS_ppoll && timeout == "0x0")
      return;
    std::ifstream stat(proc + "/stat");
    const std::string line((std::istreambuf_iterator<char>(stat)), {});
    const size_t at = line.rfind(')');
    if (at == std::string::npos || (at + 2 < line.size() && line[at + 2] == 'Z')) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

int exit_status(pid_t pid) {
  int status = -1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PromptOnPty, RefusedFieldIsAskedAgainThenTheFieldComesBack) {
  int master = -1;
  const pid_t pid = prompt_child(master);
  ASSERT_GT(pid, 0);
  std::string got;
  ASSERT_TRUE(read_until(master, got, "Nom ? ", 5));
  // The cursor is an underline while the editor waits (overtype mode).
  EXPECT_TRUE(read_until(master, got, "\x1b[4 q", 5));
  ASSERT_EQ(write(master, "a,b\r", 4), 4);
  EXPECT_TRUE(read_until(master, got, "Recommencer depuis le d\u00E9but", 5));
  ASSERT_EQ(write(master, " \"x,y\" \r", 8), 8);
  EXPECT_TRUE(read_until(master, got, "[x,y]", 5));
  EXPECT_GT(got.rfind("Nom ?"), got.find("Recommencer"))
      << "asked again";  // its blank was blank already
  EXPECT_EQ(exit_status(pid), 0);
  close(master);
}

TEST(PromptOnPty, CtrlCIsTheBreakAndTheProgramEndsAfterAKey) {
  int master = -1;
  const pid_t pid = prompt_child(master);
  ASSERT_GT(pid, 0);
  std::string got;
  ASSERT_TRUE(read_until(master, got, "Nom ? ", 5));
  ASSERT_EQ(write(master, "abc\x03zz", 6), 6);  // keys after the break are dropped
  EXPECT_TRUE(read_until(master, got, "abc*Rupture*", 5));
  EXPECT_TRUE(read_until(master, got, "Appuyez sur une touche pour retourner au syst\u00E8me", 5));
  // Keys typed during the pause before the wait count as typed before.
  ASSERT_EQ(write(master, "q", 1), 1);
  // The next key once the pause is over. A "q" that came too late to be in
  // the pause ended the program already; the "k" then goes nowhere.
  until_it_waits_for_a_key(pid);
  ASSERT_EQ(write(master, "k", 1), 1);
  EXPECT_EQ(exit_status(pid), 0);
  close(master);
}

}  // namespace
}  // namespace console
