// The host terminal's tty: raw keyboard, frame output and signal hooks.
#include "console/host/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "console/escape_table.h"
#include "console/host/emergency.h"
#include "console/host/terminfo_table.h"

#include "console/host/terminfo.h"

namespace console::host {

namespace terminal {
namespace {

// ----- state shared with the signal handlers (plain data, lock-free)

termios g_saved_termios;
termios g_raw_termios;
volatile sig_atomic_t g_input_raw = 0;  // raw mode is on: restore it at the end
int g_repaint_pipe[2] = {-1, -1};
volatile sig_atomic_t g_repaint = 0;

struct RestoreBuffer {
  char data[256];
  size_t length = 0;
};
RestoreBuffer g_restore[2];
std::atomic<int> g_restore_active{0};

// The descriptor frames go through: the terminal opened once more, with a
// file description of its own that is non-blocking, so that stdin, stdout
// and the shell that started the program keep their blocking flag. -1 until
// start(); standard output itself when the terminal cannot be opened again,
// and then non-blocking only for each write.
int g_out_fd = -1;
bool g_out_own = false;  // g_out_fd is our own description

// The frame being sent, for a signal that ends the program halfway through
// it: the handler writes the rest before its restore string, so the terminal
// is not left inside an escape sequence. Published only while the buffer is
// not being written into.
std::atomic<const char*> g_frame_data{nullptr};
std::atomic<size_t> g_frame_length{0};
std::atomic<size_t> g_frame_sent{0};

// Writes what the terminal takes before `deadline_ms` runs out: a terminal
// that takes nothing more (a stalled connection, a frozen window) must not
// keep a signal from ending the program and letting its ports go.
// Async-signal-safe.
void write_within(const char* data, size_t length, int& budget_ms) {
  const int fd = g_out_fd >= 0 ? g_out_fd : STDOUT_FILENO;
  int flags = -1;
  if (!g_out_own) {
    flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && budget_ms > 0) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 10);
      budget_ms -= 10;
      continue;
    }
    if (n <= 0) break;
    data += n;
    length -= static_cast<size_t>(n);
  }
  if (flags >= 0) fcntl(fd, F_SETFL, flags);
}

void give_terminal_back_from_signal() {
  if (g_input_raw != 0) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
  int budget_ms = 100;
  const char* frame = g_frame_data.load(std::memory_order_acquire);
  const size_t length = g_frame_length.load(std::memory_order_acquire);
  const size_t sent = g_frame_sent.load(std::memory_order_acquire);
  if (frame != nullptr && sent < length) write_within(frame + sent, length - sent, budget_ms);
  const RestoreBuffer& b = g_restore[g_restore_active.load(std::memory_order_acquire)];
  write_within(b.data, b.length, budget_ms);
}

// Standard input is a terminal that hung up (its window closed, the
// connection dropped): set by SIGHUP, read by read_input.
volatile sig_atomic_t g_input_terminal = 0;
volatile sig_atomic_t g_hung_up = 0;

std::atomic<void (*)(int) noexcept> g_signal_flush{nullptr};

void run_signal_flush(int sig) {
  if (auto* flush = g_signal_flush.load(std::memory_order_acquire)) flush(sig);
}

// A request to end from outside (SIGTERM, SIGHUP, SIGINT, SIGQUIT, a stray
// user or timer signal): the program's own clean end, status 0.
void on_fatal_signal(int sig) {
  give_terminal_back_from_signal();
  emergency_close_ports();
  run_signal_flush(sig);  // after the port: a file write may be slow
  _exit(0);
}

// SIGHUP. From a terminal that hung up it is the end of the keyboard, not a
// request to end at once: the program goes on to its next look at the keys,
// which ends it as Esc would there (the card reset where Esc resets it),
// and the operator's stop reaches the card. A SIGHUP sent while the terminal
// is still there (kill -HUP) ends the program as SIGTERM does.
void on_hangup(int sig) {
  const int saved = errno;
  if (g_input_terminal != 0) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) != 0) {
      g_hung_up = 1;
      errno = saved;
      return;
    }
  }
  on_fatal_signal(sig);
}

// What each crash signal did before start(): SIG_DFL, unless a sanitizer's
// handler came first. It gets the signal once the terminal and the ports are
// given back.
struct sigaction g_before_crash[NSIG];

// A fault, abort() or a limit: the terminal and the ports are given back,
// then the signal ends the program as it would have, so its core and its
// wait status are still the signal's.
void on_crash_signal(int sig, siginfo_t* info, void*) {
  const int saved = errno;
  give_terminal_back_from_signal();
  emergency_close_ports();
  run_signal_flush(sig);
  sigaction(sig, &g_before_crash[sig], nullptr);
  // The program's own fault comes again when the handler returns, at the
  // same instruction and address, which the core then shows. Anything sent
  // (kill, raise, abort) is sent again.
  const bool fault = info != nullptr && info->si_code > 0 &&
                     (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL);
  if (!fault) {
    raise(sig);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);  // ends here, unless a handler came before ours
  }
  errno = saved;
}

void request_repaint() {
  g_repaint = 1;
  if (g_repaint_pipe[1] >= 0) {
    const char x = 'r';
    [[maybe_unused]] ssize_t n = ::write(g_repaint_pipe[1], &x, 1);
  }
}

void on_winch(int) {
  const int saved = errno;
  request_repaint();
  errno = saved;
}

void on_cont(int) {
  const int saved = errno;
  // The shell put its own modes back while the program was stopped.
  if (g_input_raw != 0) tcsetattr(STDIN_FILENO, TCSANOW, &g_raw_termios);
  request_repaint();
  errno = saved;
}

void install(int sig, void (*handler)(int), int flags) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigfillset(&sa.sa_mask);
  sa.sa_flags = flags;
  sigaction(sig, &sa, nullptr);
}

void on_tstp(int) {
  const int saved = errno;
  give_terminal_back_from_signal();
  // The rest of the frame went out with the restore; the repaint after the
  // stop draws everything anew.
  g_frame_sent.store(g_frame_length.load(std::memory_order_acquire), std::memory_order_release);
  signal(SIGTSTP, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTSTP);
  raise(SIGTSTP);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);  // stops here until SIGCONT
  install(SIGTSTP, on_tstp, SA_RESTART);
  // The kernel drops the stop of an orphaned process group (the program
  // leads its session: setsid, a tmux pane command, ssh -t), so nothing
  // will continue it and on_cont will not run. After a real stop SIGCONT,
  // blocked in here, is pending and on_cont takes the terminal back once
  // this returns; without it this does, now.
  sigset_t pending;
  if (sigpending(&pending) == 0 && sigismember(&pending, SIGCONT) == 0) {
    if (g_input_raw != 0) tcsetattr(STDIN_FILENO, TCSANOW, &g_raw_termios);
    request_repaint();
  }
  errno = saved;
}

// A signal the program was started with ignored (nohup, a shell's
// background job) stays ignored.
bool ignored_from_start(int sig) {
  struct sigaction now {};
  return sigaction(sig, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 &&
         now.sa_handler == SIG_IGN;
}

// Room for the crash handler when the fault is the stack overflowing. A
// sanitizer's alternate stack, when there is one, serves as well.
alignas(16) char g_crash_stack[64 * 1024];

void install_crash_hooks() {
  static bool installed = false;  // g_before_crash must never hold our own handler
  if (installed) return;
  installed = true;
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
    stack_t st{};
    st.ss_sp = g_crash_stack;
    st.ss_size = sizeof g_crash_stack;
    sigaltstack(&st, nullptr);
  }
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGXCPU, SIGXFSZ}) {
    if (ignored_from_start(sig)) continue;
    struct sigaction sa {};
    sa.sa_sigaction = on_crash_signal;
    sigfillset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigaction(sig, &sa, &g_before_crash[sig]);
  }
}

// ----- program-side state

struct State {
  bool started = false;
  bool output_terminal = false;
  bool output_lacks_cup = false;  // a terminal, but without cursor addressing
  bool input_terminal = false;
  bool terminfo = false;
  bool input_at_end = false;
};

State& state() {
  static State s;
  return s;
}

void enter_raw_mode() {
  if (tcgetattr(STDIN_FILENO, &g_saved_termios) != 0) return;
  g_raw_termios = g_saved_termios;
  g_raw_termios.c_iflag &=
      ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  g_raw_termios.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  g_raw_termios.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  g_raw_termios.c_cflag |= CS8;
  // Reads return at once with what is there: never blocking, yet stdin keeps
  // its blocking flag (see the header).
  g_raw_termios.c_cc[VMIN] = 0;
  g_raw_termios.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &g_raw_termios) == 0) g_input_raw = 1;
}

void leave_raw_mode() {
  if (g_input_raw == 0) return;
  tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
  g_input_raw = 0;
}

// A standard descriptor the program was started without (0<&-) would be
// taken by the next file the program opens: the serial port as standard
// input would be read as the keyboard, the capture or a port as standard
// output would get the screen. Each one missing is /dev/null instead, as
// daemons do: no input (its end, at once), and output that goes nowhere.
void fill_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      ::close(null);
    }
  }
}

// The terminal once more, non-blocking, for frames.
void open_output() {
  g_out_fd = STDOUT_FILENO;
  g_out_own = false;
  char path[256];
  if (ttyname_r(STDOUT_FILENO, path, sizeof path) != 0) return;
  const int fd = ::open(path, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat mine {
  }, theirs{};
  // The same terminal, not a name that now stands for another one.
  if (fstat(fd, &mine) != 0 || fstat(STDOUT_FILENO, &theirs) != 0 ||
      mine.st_rdev != theirs.st_rdev) {
    ::close(fd);
    return;
  }
  g_out_fd = fd;
  g_out_own = true;
}

}  // namespace

void start() {
  State& s = state();
  if (s.started) return;
  s.started = true;
  fill_standard_descriptors();
  s.output_terminal = isatty(STDOUT_FILENO) != 0;
  s.input_terminal = isatty(STDIN_FILENO) != 0;
  if (s.output_terminal) {
    int err = 0;
    s.terminfo = setupterm(nullptr, STDOUT_FILENO, &err) == OK;
    // A terminal that cannot address its cursor (TERM=dumb, an editor's
    // shell buffer) would print every escape as text: it gets the teletype
    // transcript of a redirected output. Keys are still read raw from it.
    if (s.terminfo && terminfo_string("cup") == nullptr) {
      s.output_terminal = false;
      s.output_lacks_cup = true;
    }
  }
  if (s.output_terminal) open_output();
  if (pipe2(g_repaint_pipe, O_NONBLOCK | O_CLOEXEC) != 0)
    g_repaint_pipe[0] = g_repaint_pipe[1] = -1;
  if (s.input_terminal) enter_raw_mode();
  signal(SIGPIPE, SIG_IGN);
  g_input_terminal = s.input_terminal ? 1 : 0;
  for (int sig : {SIGTERM, SIGINT}) install(sig, on_fatal_signal, 0);
  install(SIGHUP, on_hangup, SA_RESTART);
  // SIGQUIT is a request to quit like SIGTERM, its core notwithstanding; the
  // others end a program by default without a core, and the program sets
  // no timer and has no use for the user signals: whoever sends one wants
  // it to end, so it ends as for SIGTERM.
  for (int sig : {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF})
    if (!ignored_from_start(sig)) install(sig, on_fatal_signal, 0);
  install_crash_hooks();
  install(SIGWINCH, on_winch, SA_RESTART);
  if (s.input_terminal) {
    install(SIGTSTP, on_tstp, SA_RESTART);
    install(SIGCONT, on_cont, SA_RESTART);
  }
}

void stop(std::string_view restore) {
  State& s = state();
  if (!s.started) return;
  if (s.output_terminal) {
    finish_output();
    write_out(restore);
  }
  leave_raw_mode();
  set_signal_restore("");
  for (int sig : {SIGTSTP, SIGCONT, SIGWINCH}) signal(sig, SIG_DFL);
  s.started = false;
}

bool output_is_terminal() { return state().output_terminal; }

bool output_lacks_cursor_addressing() { return state().output_lacks_cup; }

bool redirected() { return isatty(STDIN_FILENO) == 0 || isatty(STDOUT_FILENO) == 0; }

void set_signal_flush(void (*flush)(int sig) noexcept) {
  g_signal_flush.store(flush, std::memory_order_release);
}

EscapeTable escape_table() {
  EscapeTable t = state().terminfo ? terminfo_escape_table() : EscapeTable::xterm();
  // Whether a line feed the renderer sends reaches the terminal as CR LF.
  termios out{};
  const int fd = g_out_fd >= 0 ? g_out_fd : STDOUT_FILENO;
  t.line_feed_returns =
      tcgetattr(fd, &out) == 0 && (out.c_oflag & OPOST) != 0 && (out.c_oflag & ONLCR) != 0;
  return t;
}

void write_out(std::string_view bytes) {
  const bool terminal = state().output_terminal && g_out_fd >= 0;
  const int fd = terminal ? g_out_fd : STDOUT_FILENO;
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // A terminal that takes nothing more for now, or an output someone
      // made non-blocking: this write is meant to wait for room.
      pollfd pfd{fd, POLLOUT, 0};
      poll(&pfd, 1, -1);
      continue;
    }
    if (n <= 0) return;  // gone (EPIPE, EIO): the screen is lost, the program goes on
    p += n;
    left -= static_cast<size_t>(n);
  }
}

namespace {
std::string g_frame;  // the one frame buffer
bool g_output_gone = false;
}  // namespace

std::string& frame_buffer() {
  // Nothing the signal handler could read is in it while it is written.
  g_frame_length.store(0, std::memory_order_release);
  g_frame_sent.store(0, std::memory_order_release);
  g_frame.clear();
  return g_frame;
}

bool output_pending() {
  return g_frame_sent.load(std::memory_order_acquire) <
         g_frame_length.load(std::memory_order_acquire);
}

void begin_frame_output() {
  g_frame_data.store(g_frame.data(), std::memory_order_release);
  g_frame_sent.store(0, std::memory_order_release);
  g_frame_length.store(g_output_gone ? 0 : g_frame.size(), std::memory_order_release);
  send_frame();
}

void send_frame() {
  const int fd = g_out_fd;
  if (fd < 0) return;
  for (;;) {
    const size_t length = g_frame_length.load(std::memory_order_acquire);
    const size_t sent = g_frame_sent.load(std::memory_order_acquire);
    if (sent >= length) return;
    int flags = -1;
    if (!g_out_own) {
      flags = fcntl(fd, F_GETFL);
      if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
    const ssize_t n = ::write(fd, g_frame.data() + sent, length - sent);
    const int e = errno;
    if (flags >= 0) fcntl(fd, F_SETFL, flags);
    if (n > 0) {
      const size_t now_sent = g_frame_sent.load(std::memory_order_acquire);
      g_frame_sent.store(std::min(length, now_sent + static_cast<size_t>(n)),
                         std::memory_order_release);
      continue;
    }
    if (n < 0 && e == EINTR) continue;
    if (n < 0 && (e == EAGAIN || e == EWOULDBLOCK)) return;  // full: the rest when it takes more
    // Gone (EIO after a hang-up, EPIPE): the screen is lost, the program
    // goes on, and nothing waits for a terminal that cannot take anything.
    g_output_gone = true;
    g_frame_length.store(0, std::memory_order_release);
    return;
  }
}

int output_fd() { return g_out_fd; }

void finish_output() {
  while (output_pending() && g_out_fd >= 0) {
    send_frame();
    if (!output_pending()) break;
    pollfd pfd{g_out_fd, POLLOUT, 0};
    poll(&pfd, 1, -1);
  }
}

void set_signal_restore(std::string_view bytes) {
  const int next = 1 - g_restore_active.load(std::memory_order_relaxed);
  RestoreBuffer& b = g_restore[next];
  b.length = std::min(bytes.size(), sizeof b.data);
  std::memcpy(b.data, bytes.data(), b.length);
  g_restore_active.store(next, std::memory_order_release);
}

bool size(int& rows, int& columns) {
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 && ioctl(STDIN_FILENO, TIOCGWINSZ, &ws) != 0)
    return false;
  if (ws.ws_row == 0 || ws.ws_col == 0) return false;
  rows = ws.ws_row;
  columns = ws.ws_col;
  return true;
}

bool take_repaint_request() {
  if (g_repaint == 0) return false;
  g_repaint = 0;
  return true;
}

int repaint_fd() { return g_repaint_pipe[0]; }

void drain_repaint_fd() {
  char buf[64];
  while (g_repaint_pipe[0] >= 0 && ::read(g_repaint_pipe[0], buf, sizeof buf) > 0) {
  }
}

void read_input(std::string& bytes) {
  State& s = state();
  if (!s.started) return;
  if (g_hung_up != 0) s.input_at_end = true;
  while (!s.input_at_end) {
    pollfd pfd{STDIN_FILENO, POLLIN, 0};
    if (poll(&pfd, 1, 0) <= 0) break;
    if ((pfd.revents & POLLNVAL) != 0) {
      s.input_at_end = true;
      break;
    }
    char buf[4096];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n < 0 || (n == 0 && (!s.input_terminal || (pfd.revents & POLLHUP) != 0))) {
      // End of a redirected input, or a terminal that hung up: nothing more
      // will come, and watching it would wake the event wait for ever.
      s.input_at_end = true;
      break;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    if (n < static_cast<ssize_t>(sizeof buf)) break;
  }
}

bool input_at_end() { return state().input_at_end; }

int input_fd() {
  const State& s = state();
  return s.started && !s.input_at_end ? STDIN_FILENO : -1;
}

void discard_input() {
  State& s = state();
  if (!s.started) return;
  if (s.input_terminal)
    tcflush(STDIN_FILENO, TCIFLUSH);
  else if (!s.input_at_end) {
    // A pipe or a file: what is there now counts as typed before.
    char buf[4096];
    for (;;) {
      pollfd pfd{STDIN_FILENO, POLLIN, 0};
      if (poll(&pfd, 1, 0) <= 0 || (pfd.revents & POLLIN) == 0) break;
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) {
        if (n == 0 || errno != EINTR) s.input_at_end = n == 0 || s.input_at_end;
        break;
      }
    }
  }
}

const char* key_capability(const char* name) {
  return state().terminfo ? terminfo_string(name) : nullptr;
}

}  // namespace terminal
}  // namespace console::host
