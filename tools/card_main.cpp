// kv360-card: a simulated KV360 card on a new pty, or on an existing tty.
//
// The program opens a pty, puts its slave side in raw mode, prints the slave's
// path on standard output (one line) and then plays the card on the master
// side with CardSimulator (card.h), which holds every rule of the protocol.
// With --port it plays the card on a tty the user names instead (a serial
// port with a null-modem cable to the runner's, a pty that QEMU or a test
// holds the other side of): the line is taken as the programs take theirs
// (flock, no controlling terminal), set to the card's 9600 8N2 raw, and gets
// back the settings it had when the card ends.
// This file is only the host: the line, the optional symlink, the log, the
// signals and one poll() loop that sleeps until a byte comes, the line can
// take more output, a signal arrives, or the simulator's next deadline.
//
// A slave descriptor stays open for the program's lifetime, so the runner can
// close and reopen the line without hanging up the master. A dropped link
// (--drop-after) closes the master kDropGraceMs after the last answers were
// written: a hangup discards what the far side has not read yet.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console/host/lock_file.h"
#include "console/host/own_terminal.h"
#include "tools/card.h"

namespace {

int signal_pipe[2] = {-1, -1};

// How long the last answers stay readable before a dropped link hangs up.
constexpr int kDropGraceMs = 100;

void on_signal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] ssize_t n = write(signal_pipe[1], &byte, 1);
  errno = saved;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The symlink of --link, removed when the program ends, by main's return or
// by fail()'s exit alike.
struct Link {
  std::string path;
  ~Link() {
    if (!path.empty()) unlink(path.c_str());
  }
} card_link;

// The tty of --port, held while the card runs, with its flock and the
// UUCP-style lock file that minicom and cu look for. Its settings go back as
// found at every way out, main's return or fail()'s exit: after what the card
// wrote has gone out at the card's speed (no flow control is on, so that wait
// is bounded by the driver's buffer; on a line that hung up it ends at once).
struct HeldPort {
  int fd = -1;
  termios found{};
  console::host::PortLockFile lock_file;
  ~HeldPort() { release(); }
  void release() {
    if (fd < 0) return;
    // A signal during the wait (the signals interrupt calls) means "now":
    // what is left is thrown away, or closing a UART would wait for it again
    // (its closing_wait, 30 s), and the settings go back at once.
    if (tcsetattr(fd, TCSADRAIN, &found) != 0 && errno == EINTR) {
      tcflush(fd, TCOFLUSH);
      tcsetattr(fd, TCSANOW, &found);
    }
    flock(fd, LOCK_UN);
    close(fd);
    fd = -1;
    lock_file.release();  // last: a tool that sees it go may take the port at once
  }
} card_port;

// NOLINTBEGIN(concurrency-mt-unsafe): kv360-card has one thread.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "kv360-card: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// A refusal that no errno explains.
[[noreturn]] void refuse(const std::string& what) {
  std::fprintf(stderr, "kv360-card: %s\n", what.c_str());
  std::exit(1);
}
// NOLINTEND(concurrency-mt-unsafe)

int open_pty(std::string& slave_path, int& slave_keep) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) fail("posix_openpt");
  if (grantpt(master) != 0 || unlockpt(master) != 0) fail("grantpt/unlockpt");
  const char* name = ptsname(master);  // NOLINT(concurrency-mt-unsafe): kv360-card has one thread
  if (name == nullptr) fail("ptsname");
  slave_path = name;
  slave_keep = open(name, O_RDWR | O_NOCTTY);
  if (slave_keep < 0) fail("open " + slave_path);
  termios raw{};
  if (tcgetattr(slave_keep, &raw) != 0) fail("tcgetattr");
  cfmakeraw(&raw);
  if (tcsetattr(slave_keep, TCSANOW, &raw) != 0) fail("tcsetattr");
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave_keep, F_SETFD, FD_CLOEXEC);
  return master;
}

// The card's settings: 9600 baud, 8 data bits, no parity, 2 stop bits; raw,
// the modem lines ignored (CLOCAL) so a cable without them still works, no
// flow control of either kind.
void set_card_line(termios& t) {
  cfmakeraw(&t);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CRTSCTS);
  t.c_cflag |= CS8 | CSTOPB | CLOCAL | CREAD;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, B9600);
  cfsetospeed(&t, B9600);
}

// Takes the tty of --port: refused when it is not a tty, is this program's
// own terminal or another program holds it (its flock, or a lock file that
// names a live process).
int open_port(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail(path);
  termios found{};
  if (!isatty(fd) || tcgetattr(fd, &found) != 0) {
    close(fd);
    refuse(path + ": not a terminal (--port needs a serial port or a pty)");
  }
  // The log and the user's keys go through the card's own terminal: the card
  // would answer its own log and the shell.
  if (console::host::is_own_terminal(fd)) {
    close(fd);
    refuse(path + ": this program's own terminal");
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    refuse(path + ": held by another program");
  }
  console::host::PortLockFile::Holder holder;
  if (!console::host::PortLockFile::try_take(console::host::system_lock_directory(), path,
                                             card_port.lock_file, holder)) {
    close(fd);
    refuse(path + ": " + holder.reason());
  }
  card_port.fd = fd;
  card_port.found = found;
  termios t = found;
  set_card_line(t);
  if (tcsetattr(fd, TCSANOW, &t) != 0) fail("set the line of " + path);
  // What came before the card was there is not the runner's.
  tcflush(fd, TCIFLUSH);
  // A card is powered and ready: DTR and RTS raised for a runner that
  // watches DSR, CD or CTS through the null-modem cable (a pty has none).
  int lines = TIOCM_DTR | TIOCM_RTS;
  ioctl(fd, TIOCMBIS, &lines);
  return fd;
}

void make_link(const std::string& path, const std::string& target) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      errno = EEXIST;
      fail(path + " exists and is not a symbolic link");
    }
    unlink(path.c_str());  // left by an earlier card
  }
  if (symlink(target.c_str(), path.c_str()) != 0) fail("symlink " + path);
}

void install_signals() {
  if (pipe(signal_pipe) != 0) fail("pipe");
  for (int fd : signal_pipe) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);  // standard output may be a pipe already closed
}

std::string option_summary(const card::CommandLine& line) {
  const card::CardOptions& o = line.card;
  std::string s;
  if (o.silent) s += " --silent";
  if (o.wrong_echo) s += " --wrong-echo";
  if (o.bang_first) s += " --bang-first";
  if (o.no_ack) s += " --no-ack";
  if (o.never_sync) s += " --never-sync";
  if (o.drop_after >= 0) s += " --drop-after " + std::to_string(o.drop_after);
  if (o.instant) {
    s += " --instant";
  } else {
    char speed[64];
    std::snprintf(speed, sizeof speed, " speed %g steps/s", o.speed);
    s += speed;
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  card::CommandLine line;
  try {
    line = card::parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "kv360-card: %s (see --help)\n", e.what());
    return 2;
  }
  if (line.help) {
    std::fputs(card::usage_text, stdout);
    return 0;
  }

  FILE* log = stderr;
  if (!line.log.empty()) {
    log = std::fopen(line.log.c_str(), "w");
    if (log == nullptr) fail("open " + line.log);
  }

  std::string slave_path;
  int slave_keep = -1;
  int master = -1;
  if (line.port.empty()) {
    master = open_pty(slave_path, slave_keep);
  } else {
    slave_path = line.port;
    master = open_port(line.port);
  }
  install_signals();
  if (!line.link.empty()) {
    make_link(line.link, slave_path);
    card_link.path = line.link;
  }

  const auto start = std::chrono::steady_clock::now();
  card::CardSimulator card(line.card);
  std::fprintf(log, "%9.3f  card on %s%s%s%s,%s\n", 0.0, slave_path.c_str(),
               line.link.empty() ? "" : " linked from ", line.link.c_str(),
               line.port.empty() ? "" : " at 9600 8N2", option_summary(line).c_str());
  std::fflush(log);
  std::printf("%s\n", slave_path.c_str());
  std::fflush(stdout);

  std::string outbox;  // answers the line could not take yet
  int status = 0;
  std::string lost;  // why the line ended, when it did
  for (;;) {
    outbox += card.take_due(seconds_since(start));
    for (const card::Order& order : card.take_orders()) {
      std::fprintf(log, "%9.3f  %s\n", order.time, card::describe(order).c_str());
    }
    std::fflush(log);
    while (!outbox.empty()) {
      const ssize_t n = write(master, outbox.data(), outbox.size());
      if (n > 0) {
        outbox.erase(0, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // EAGAIN: the far side reads too slowly; poll for room
      }
    }
    if (card.dropped()) {
      // A hangup throws away what the far side has not read yet: leave it
      // a moment to take the last answers (a signal still ends the wait).
      pollfd grace{signal_pipe[0], POLLIN, 0};
      poll(&grace, 1, kDropGraceMs);
      std::fprintf(log, "%9.3f  link dropped\n", seconds_since(start));
      break;
    }

    int timeout_ms = -1;
    if (const auto deadline = card.next_deadline()) {
      const double ms = std::ceil((*deadline - seconds_since(start)) * 1000);
      timeout_ms = ms <= 0 ? 0 : ms >= INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    pollfd fds[2] = {{master, static_cast<short>(POLLIN | (outbox.empty() ? 0 : POLLOUT)), 0},
                     {signal_pipe[0], POLLIN, 0}};
    if (poll(fds, 2, timeout_ms) < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    if (fds[1].revents != 0) {
      std::fprintf(log, "%9.3f  stopped\n", seconds_since(start));
      break;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      char buffer[4096];
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n > 0) {
        card.receive(std::string_view(buffer, static_cast<size_t>(n)), seconds_since(start));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): kv360-card has one thread.
        lost = n == 0 ? "end of file" : std::strerror(errno);
        // A tty in raw mode reads nothing only once it has hung up (an
        // adapter pulled, the far side of a pty closed).
        if (!line.port.empty())
          lost = n == 0 ? "hung up" : std::string("hung up (").append(lost) + ")";
        break;
      }
    } else if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      // A tty that hung up (an adapter pulled) reads as the end of the file
      // above; this is a line with nothing left to read.
      lost = "hung up";
      break;
    }
  }
  if (!lost.empty()) {
    std::fprintf(log, "%9.3f  line lost: %s\n", seconds_since(start), lost.c_str());
    // A log in a file would leave the user who ran the card with a silent end.
    if (log != stderr)
      std::fprintf(stderr, "kv360-card: %s: line lost: %s\n", slave_path.c_str(), lost.c_str());
    status = 1;
  }
  std::fflush(log);
  if (line.port.empty()) {
    close(master);
    close(slave_keep);
  } else {
    card_port.release();
  }
  if (log != stderr) std::fclose(log);
  return status;
}
