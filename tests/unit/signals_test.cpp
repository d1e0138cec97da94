// Signals against a program of this layer on a pseudo-terminal: how each one
// ends it (or not) and what the terminal and its port are left in; and the
// restore text that the signal handlers and the normal end both write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "console/clock.h"
#include "console/events.h"
#include "console/host/emergency.h"
#include "console/host/terminal.h"
#include "console/renderer.h"
#include "console/screen.h"
#include "unit/pty_child.h"

namespace console::host {
namespace {

using test::read_until;

// A sanitizer's own handler for the faults it watches ends the program its
// way (with abort_on_error, by SIGABRT).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// What the child runs: "ready", then every key as <codes>; '!' makes a real
// memory fault, 'a' calls abort(). It holds `port` (a pty slave) as its
// serial port, locked, the way a channel does.
[[noreturn]] void key_echo_program(const char* port) {
  setenv("TERM", "xterm-256color", 1);
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);  // killed by a core signal, but no core file
  const int fd = open(port, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    flock(fd, LOCK_EX | LOCK_NB);
    register_port_fd(fd);
  }
  test::echo_keys([](Key key) {
    if (key == Key::character('!')) {
      void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      *static_cast<volatile int*>(page) = 1;
    }
    if (key == Key::character('a')) std::abort();
  });
}

// The key echo program on a fresh 80x25 pty whose session it leads (as from
// setsid, a tmux pane or ssh -t), with a pty pair as its port.
struct Child {
  pid_t pid = -1;
  int master = -1;
  int port_master = -1, port_slave = -1;  // the test's ends of the port
  std::string got;                        // everything the child wrote so far

  Child() {
    EXPECT_EQ(openpty(&port_master, &port_slave, nullptr, nullptr, nullptr), 0);
    const std::string port = ttyname(port_slave);
    winsize ws{};
    ws.ws_row = 25;
    ws.ws_col = 80;
    pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) key_echo_program(port.c_str());
    EXPECT_TRUE(read_until(master, got, "ready", 5));
  }
  ~Child() {
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    close(master);
    close(port_master);
    close(port_slave);
  }
  // The wait status once the child has ended.
  int status() {
    int st = -1;
    EXPECT_EQ(waitpid(pid, &st, 0), pid);
    pid = -1;
    read_until(master, got, "\x01", 0.2);  // the last bytes it wrote
    return st;
  }
  tcflag_t local_modes() {
    termios mode{};
    EXPECT_EQ(tcgetattr(master, &mode), 0);
    return mode.c_lflag & (ICANON | ECHO);
  }
  // The terminal as the child left it: its own modes, the cursor shown last.
  void expect_terminal_given_back() {
    EXPECT_EQ(local_modes(), static_cast<tcflag_t>(ICANON | ECHO)) << "terminal left raw";
    const size_t shown = got.rfind("\x1b[?25h");
    const size_t hidden = got.rfind("\x1b[?25l");
    EXPECT_NE(shown, std::string::npos) << "cursor not shown again";
    EXPECT_TRUE(hidden == std::string::npos || hidden < shown) << "cursor left hidden";
  }
  // Another program can open and lock the port as its own.
  void expect_port_let_go() {
    const int fd = open(ttyname(port_slave), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << "the port refuses another opener";
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << "the port is still locked";
    close(fd);
  }
};

// Requests to end, from outside: the clean end of SIGTERM, status 0.
TEST(SignalsOnPty, EndRequestsEndCleanlyWithStatusZero) {
  for (int sig : {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF}) {
    SCOPED_TRACE(strsignal(sig));
    Child child;
    ASSERT_EQ(kill(child.pid, sig), 0);
    const int st = child.status();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "wait status " << st;
    child.expect_terminal_given_back();
    child.expect_port_let_go();
  }
}

// Faults and limits: the terminal and the port are given back, then the
// signal ends the program as it would have, so the status still names it.
TEST(SignalsOnPty, CrashesGiveEverythingBackAndKeepTheirSignal) {
  struct Case {
    const char* name;
    int sig;
    const char* key;  // typed to make the fault itself; null: kill() sends the signal
    bool sanitizer_handles;
  } cases[] = {
      {"kill SIGABRT", SIGABRT, nullptr, false}, {"kill SIGSEGV", SIGSEGV, nullptr, true},
      {"kill SIGBUS", SIGBUS, nullptr, true},    {"kill SIGFPE", SIGFPE, nullptr, true},
      {"kill SIGILL", SIGILL, nullptr, false},   {"kill SIGTRAP", SIGTRAP, nullptr, false},
      {"kill SIGSYS", SIGSYS, nullptr, false},   {"kill SIGXCPU", SIGXCPU, nullptr, false},
      {"kill SIGXFSZ", SIGXFSZ, nullptr, false}, {"memory fault", SIGSEGV, "!", true},
      {"abort()", SIGABRT, "a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Child child;
    if (c.key != nullptr) {
      ASSERT_EQ(write(child.master, c.key, 1), 1);
    } else {
      ASSERT_EQ(kill(child.pid, c.sig), 0);
    }
    const int st = child.status();
    ASSERT_TRUE(WIFSIGNALED(st)) << "wait status " << st;
    if (!(kSanitized && c.sanitizer_handles)) {
      EXPECT_EQ(WTERMSIG(st), c.sig);
    }
    child.expect_terminal_given_back();
    child.expect_port_let_go();
  }
}

// Reads until the restore text that gives the terminal back (it shows the
// cursor, which the frames never do) and returns where it ends; npos if it
// did not come within 5 s.
size_t given_back_at(int master, std::string& got) {
  constexpr std::string_view kShown = "\x1b[?25h";
  const size_t from = got.size();
  if (!read_until(master, got, kShown, 5, from)) return std::string::npos;
  return got.find(kShown, from) + kShown.size();
}

char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), {});
  const size_t at = stat.rfind(')');
  return at == std::string::npos || at + 2 >= stat.size() ? '?' : stat[at + 2];
}

// Ctrl-Z for a program that leads its session: its process group is
// orphaned, so the kernel drops the stop. The program must not be left on a
// cooked terminal (keys only at Enter, Esc dead): raw mode and the whole
// screen come back at once.
TEST(SignalsOnPty, AStopThatNeverHappensLeavesTheProgramRaw) {
  Child child;
  ASSERT_EQ(kill(child.pid, SIGTSTP), 0);
  // What was drawn before the signal may still be unread, a "ready" with it:
  // the repaint is the one after the terminal was given back for the stop.
  const size_t given_back = given_back_at(child.master, child.got);
  ASSERT_NE(given_back, std::string::npos) << "terminal not given back for the stop";
  EXPECT_TRUE(read_until(child.master, child.got, "ready", 3, given_back)) << "no repaint";
  EXPECT_NE(process_state(child.pid), 'T');
  EXPECT_EQ(child.local_modes(), 0u) << "terminal left cooked";
  ASSERT_EQ(write(child.master, "x", 1), 1);
  EXPECT_TRUE(read_until(child.master, child.got, "<120.>", 3)) << "a key without Enter";
  ASSERT_EQ(write(child.master, "\x1b", 1), 1);
  EXPECT_TRUE(read_until(child.master, child.got, "<27.>", 3)) << "a lone Esc";
  kill(child.pid, SIGTERM);
  EXPECT_EQ(child.status(), 0);
}

// Under job control the stop does happen: the terminal is the shell's while
// the program is stopped, and raw again with the screen repainted after it
// continues. The program runs in a process group of its own under a parent
// that leads the session, as under a shell.
TEST(SignalsOnPty, AStopUnderJobControlGivesTheTerminalBackUntilContinued) {
  int pids[2], foreground[2];
  ASSERT_EQ(pipe(pids), 0);
  ASSERT_EQ(pipe(foreground), 0);
  int port_master = -1, port_slave = -1;
  ASSERT_EQ(openpty(&port_master, &port_slave, nullptr, nullptr, nullptr), 0);
  const std::string port = ttyname(port_slave);
  winsize ws{};
  ws.ws_row = 25;
  ws.ws_col = 80;
  int master = -1;
  const pid_t shell = forkpty(&master, nullptr, nullptr, &ws);
  ASSERT_GE(shell, 0);
  if (shell == 0) {
    const pid_t job = fork();
    if (job == 0) {
      setpgid(0, 0);
      // The terminal is the job's once the shell says so (EOF: the shell is gone).
      close(foreground[1]);
      char given = 0;
      if (read(foreground[0], &given, 1) != 1 || tcgetpgrp(STDIN_FILENO) != getpgrp()) _exit(98);
      close(foreground[0]);
      key_echo_program(port.c_str());
    }
    close(foreground[0]);
    setpgid(job, job);
    tcsetpgrp(STDIN_FILENO, job);
    [[maybe_unused]] ssize_t given = write(foreground[1], "", 1);
    close(foreground[1]);
    [[maybe_unused]] ssize_t n = write(pids[1], &job, sizeof job);
    int st = 0;
    waitpid(job, &st, 0);
    _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 99);
  }
  close(pids[1]);
  close(foreground[0]);
  close(foreground[1]);
  pid_t job = -1;
  ASSERT_EQ(read(pids[0], &job, sizeof job), static_cast<ssize_t>(sizeof job));
  close(pids[0]);
  std::string got;
  ASSERT_TRUE(read_until(master, got, "ready", 5));
  const auto modes = [&] {
    termios mode{};
    EXPECT_EQ(tcgetattr(master, &mode), 0);
    return mode.c_lflag & (ICANON | ECHO);
  };

  ASSERT_EQ(kill(job, SIGTSTP), 0);
  // The kernel stops it after its handler has given the terminal back; no
  // notice of that reaches this process, which is not the job's parent.
  const double until = monotonic_seconds() + 5;
  while (process_state(job) != 'T' && monotonic_seconds() < until) usleep(1000);
  EXPECT_EQ(process_state(job), 'T');
  EXPECT_EQ(modes(), static_cast<tcflag_t>(ICANON | ECHO)) << "the shell's modes while stopped";
  // Everything drawn before the stop, a "ready" among it, is read first.
  const size_t before = given_back_at(master, got);
  ASSERT_NE(before, std::string::npos) << "terminal not given back for the stop";

  ASSERT_EQ(kill(job, SIGCONT), 0);
  EXPECT_TRUE(read_until(master, got, "ready", 3, before)) << "no repaint";
  EXPECT_EQ(modes(), 0u);
  ASSERT_EQ(write(master, "x", 1), 1);
  EXPECT_TRUE(read_until(master, got, "<120.>", 3));
  kill(job, SIGTERM);
  int st = -1;
  EXPECT_EQ(waitpid(shell, &st, 0), shell);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  close(master);
  close(port_master);
  close(port_slave);
}

// ---------------------------------------------------------------- restore text

// The end leaves the shell prompt a row of its own and the last screen as it
// was, nothing scrolled: the row below the screen when the terminal has one,
// the cursor's row when it is at the start of a blank row the terminal
// shows, else the terminal's last row, cleared. The cursor's shape is put
// back only when the program changed it.
TEST(SignalsRestoreText, PromptOnARowOfItsOwnAndTheShapeOnlyWhenChanged) {
  using Shape = Screen::CursorShape;
  struct Case {
    const char* name;
    int rows, columns;
    int cursor_row, cursor_column;
    const char* text_on_cursor_row;  // written from column 2
    Shape shown;                     // the cursor as the last frame showed it
    const char* expected;
  } cases[] = {
      {"column 1 of a blank row: that row", 25, 80, 10, 1, "", Shape::hidden,
       "\x1b[m\x1b[?25h\x1b[10;1H"},
      {"column 1 of a blank bottom row: that row", 25, 80, 25, 1, "", Shape::hidden,
       "\x1b[m\x1b[?25h\x1b[25;1H"},
      {"column 1 of a row with text: the last row, cleared", 25, 80, 10, 1, "text", Shape::hidden,
       "\x1b[m\x1b[?25h\x1b[25;1H\x1b[K"},
      {"mid-row: the last row, cleared", 25, 80, 10, 5, "", Shape::hidden,
       "\x1b[m\x1b[?25h\x1b[25;1H\x1b[K"},
      {"bottom right: the last row, cleared, nothing scrolls", 25, 80, 25, 81, "", Shape::hidden,
       "\x1b[m\x1b[?25h\x1b[25;1H\x1b[K"},
      {"80x24, a blank row: that row, one up", 24, 80, 24, 1, "", Shape::hidden,
       "\x1b[m\x1b[?25h\x1b[23;1H"},
      {"80x24, mid-row: the last row, cleared", 24, 80, 25, 81, "", Shape::hidden,
       "\x1b[m\x1b[?25h\x1b[24;1H\x1b[K"},
      {"80x24, row 1 is not shown: the last row", 24, 80, 1, 1, "", Shape::hidden,
       "\x1b[m\x1b[?25h\x1b[24;1H\x1b[K"},
      {"taller terminal: row 26", 40, 100, 25, 81, "", Shape::hidden, "\x1b[m\x1b[?25h\x1b[26;1H"},
      {"taller, even from a blank row", 30, 80, 10, 1, "", Shape::hidden,
       "\x1b[m\x1b[?25h\x1b[26;1H"},
      {"shape changed: the terminal's default", 25, 80, 25, 33, "", Shape::underline,
       "\x1b[m\x1b[?25h\x1b[0 q\x1b[25;1H\x1b[K"},
      {"block shown", 30, 80, 25, 33, "", Shape::block, "\x1b[m\x1b[?25h\x1b[0 q\x1b[26;1H"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenModel model;
    Renderer renderer{EscapeTable::xterm()};
    renderer.set_size(c.rows, c.columns);
    std::string out;
    model.move_cursor(c.cursor_row, 2);
    model.write_text(c.text_on_cursor_row);
    model.move_cursor(c.cursor_row, std::min(c.cursor_column, 80));
    if (c.cursor_column > 80) model.write_text("x");  // pending wrap after column 80
    renderer.frame(model, c.shown, out);
    out.clear();
    renderer.frame(model, Shape::hidden, out);  // hidden again before the end, as at exit
    EXPECT_EQ(renderer.restore_sequence(model), c.expected);
  }
}

// A terminal without "el" gets the last row blanked by hand, up to its last
// cell but one, which no wrap can follow.
TEST(SignalsRestoreText, LastRowBlankedWithoutClearToEndOfLine) {
  ScreenModel model;
  EscapeTable table = EscapeTable::xterm();
  table.clear_to_eol.clear();
  Renderer renderer{table};
  renderer.set_size(25, 80);
  model.move_cursor(25, 10);
  EXPECT_EQ(renderer.restore_sequence(model),
            "\x1b[m\x1b[?25h\x1b[25;1H" + std::string(79, ' ') + "\x1b[25;1H");
}

}  // namespace
}  // namespace console::host
