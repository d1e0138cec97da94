/*
 * Prepares arguments and environment, forks onto a pty, then pumps bytes until the command ends.
 * The parent first learns through a pipe whether the exec worked; only then does the poll loop
 * run. Success and failed exec share one ending: descriptors closed, child reaped, and only after
 * that the error thrown.
 */
#include "console/host/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "console/run_error.h"

extern char** environ;

namespace console::host {
namespace {

// fork reports a reached process limit as EAGAIN, so it counts with ENOMEM.
int start_error_number(int host_errno) {
  return (host_errno == ENOMEM || host_errno == EAGAIN) ? 7 : 5;
}

// Our environment with TERM=dumb, built before the fork.
std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "TERM=", 5) != 0) env.emplace_back(*e);
  env.emplace_back("TERM=dumb");
  return env;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads what the pty holds now; false once it is at its end.
bool read_output(int master, const std::function<void(std::string_view)>& output) {
  // Relies on the master being non-blocking: the loop stops at EAGAIN, where a blocking read would
  // hang the caller.
  std::array<char, 4096> buf;
  for (;;) {
    const ssize_t n = ::read(master, buf.data(), buf.size());
    if (n > 0) {
      output(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;  // EIO: every slave side is closed
  }
}

void forward_keys(int master, bool& watching) {
  std::array<char, 256> buf;
  const ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
  if (n < 0 && errno == EINTR) return;
  // At end of input poll() would report the descriptor ready again at once, so watching stops; the
  // command runs on.
  if (n <= 0) {
    watching = false;
    return;
  }
  // A full pty input queue (a command that reads nothing) drops the rest.
  const ssize_t written = ::write(master, buf.data(), static_cast<std::size_t>(n));
  (void)written;
}

}  // namespace

void run_in_pty(const std::string& program, std::string_view command,
                const std::function<void(std::string_view)>& output) {
  const std::string command_text(command);
  // envp and argv only point into these strings, which must stay unchanged until the exec.
  // Allocating in the child could deadlock on a lock another thread held at the fork.
  std::vector<std::string> env_strings = child_environment();
  std::vector<char*> envp;
  envp.reserve(env_strings.size() + 1);
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string arg0 = program, dash_c = "-c", arg2 = command_text;
  std::vector<char*> argv = {arg0.data()};
  if (!command_text.empty()) {
    argv.push_back(dash_c.data());
    argv.push_back(arg2.data());
  }
  argv.push_back(nullptr);

  // The child reports a failed exec through this pipe; a successful exec
  // closes it (close-on-exec) unwritten.
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) throw RunError(start_error_number(errno));

  winsize size{};
  size.ws_row = 25;
  size.ws_col = 80;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) {
    // The closes below may overwrite errno.
    const int e = errno;
    ::close(status_pipe[0]);
    ::close(status_pipe[1]);
    throw RunError(start_error_number(e));
  }
  if (pid == 0) {
    ::close(status_pipe[0]);
    // An exec resets caught signals but keeps ignored ones ignored. The defaults come before the
    // mask is emptied, so no pending signal among these runs our handler in the child.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU, SIGWINCH,
                    SIGCHLD, SIGCONT})
      ::sigaction(sig, &dfl, nullptr);
    // Only the standard descriptors and the status pipe go to the command.
    ::syscall(SYS_close_range, 3u, static_cast<unsigned>(status_pipe[1]) - 1u, 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(status_pipe[1]) + 1u, ~0u, 0u);
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    const int e = errno;
    ssize_t ignored = ::write(status_pipe[1], &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  }
  ::close(status_pipe[1]);
  // End of file (got 0) means the exec succeeded; a positive count means exec_errno holds its
  // error. Our write end must be closed first, or end of file would never come.
  int exec_errno = 0;
  ssize_t got;
  do got = ::read(status_pipe[0], &exec_errno, sizeof exec_errno);
  while (got < 0 && errno == EINTR);
  ::close(status_pipe[0]);

  int pidfd = -1;
  if (got <= 0) pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  bool watch_keys = got <= 0 && ::isatty(STDIN_FILENO) == 1;
  bool open = got <= 0;
  while (open) {
    // poll() skips negative descriptors, so a missing pidfd or unwatched keyboard needs no special
    // case.
    pollfd fds[3] = {
        {master, POLLIN, 0}, {pidfd, POLLIN, 0}, {watch_keys ? STDIN_FILENO : -1, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) open = read_output(master, output);
    // A background process may keep the slave open after the command exits, so the master's end
    // alone cannot end the loop.
    if (fds[1].revents != 0) {
      read_output(master, output);  // the last words of the command
      break;
    }
    if (fds[2].revents != 0) forward_keys(master, watch_keys);
  }
  // Closed before the wait: this hangs up the terminal for a command still running.
  close_fd(master);
  close_fd(pidfd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got > 0) throw RunError(start_error_number(exec_errno));
}

void exit_process(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace console::host
