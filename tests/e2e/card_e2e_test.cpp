// End-to-end tests of kv360-card, the simulated card: the real program on its
// own pty and on a tty it is given (--port), then KV360 running the demo file
// against it as the demo script does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/session.h"

namespace {

using Clock = std::chrono::steady_clock;
using e2e::session::expect_in_order;

// Reads from fd until `done` holds for what was read, or the deadline.
std::string read_until(int fd, double timeout_s,
                       const std::function<bool(const std::string&)>& done) {
  std::string got;
  const auto deadline = Clock::now() + std::chrono::duration<double>(timeout_s);
  while (!done(got)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;  // the line hung up
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// kv360-card as a child process, its standard output on a pipe (standard
// error too when `with_stderr`), its standard input `stdin_fd` when given.
class CardProcess {
 public:
  explicit CardProcess(std::vector<std::string> args, bool with_stderr = false, int stdin_fd = -1) {
    pid_ = e2e::session::spawn_card(std::move(args), &stdout_, with_stderr, stdin_fd);
    first_line_ = read_until(
        stdout_, 5, [](const std::string& s) { return s.find('\n') != std::string::npos; });
    path_ = first_line_.substr(0, first_line_.find('\n'));
  }
  ~CardProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(stdout_);
  }
  const std::string& path() const { return path_; }
  // What it wrote until its first line end, or its end.
  const std::string& first_line() const { return first_line_; }
  // What it wrote after that, read by wait_exit().
  const std::string& rest() const { return rest_; }
  pid_t pid() const { return pid_; }
  void terminate() { kill(pid_, SIGTERM); }
  // The exit status, or nullopt when the program does not end in time.
  // The end of the program closes its standard output: the pipe reads empty.
  std::optional<int> wait_exit(double timeout_s = 5) {
    rest_ += read_until(stdout_, timeout_s, [](const std::string&) { return false; });
    pollfd p{stdout_, POLLIN, 0};
    if (poll(&p, 1, 0) != 1 || (p.revents & POLLHUP) == 0) return std::nullopt;
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
  std::string first_line_;
  std::string rest_;
  std::string path_;
};

int open_raw(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) return fd;
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
  return fd;
}

// Each byte once its echo is back, as the runner sends; what came back.
std::string send_echoed(int fd, std::string_view bytes) {
  std::string got;
  for (char b : bytes) {
    EXPECT_EQ(write(fd, &b, 1), 1);
    const size_t want = got.size() + 1;
    got += read_until(fd, 2, [&](const std::string& s) { return got.size() + s.size() >= want; });
  }
  return got;
}

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

TEST(CardProgram, AnswersOnItsPtyAndCleansUpOnSigterm) {
  e2e::TempDir dir;
  const std::string link = dir.path() + "/COM2";
  const std::string log = dir.path() + "/card.log";
  CardProcess card({"--link", link, "--log", log});
  ASSERT_FALSE(card.path().empty());
  char target[256] = {};
  ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(target, card.path());

  const int fd = open_raw(link);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "A", 1), 1);
  EXPECT_EQ(read_until(fd, 2, [](const std::string& s) { return s.size() >= 2; }), "A?");
  EXPECT_EQ(send_echoed(fd, "ARA"), "ARA");
  EXPECT_EQ(read_until(fd, 2, [](const std::string& s) { return !s.empty(); }), "!");
  // The far side closing and coming back does not hang the line up.
  close(fd);
  const int again = open_raw(link);
  ASSERT_GE(again, 0);
  EXPECT_EQ(send_echoed(again, "ARR"), "ARR");
  close(again);

  card.terminate();
  EXPECT_EQ(card.wait_exit(), 0);
  EXPECT_FALSE(exists(link));
  const std::string text = file_text(log);
  EXPECT_NE(text.find("A  start-up letter, answered ?"), std::string::npos) << text;
  EXPECT_NE(text.find("A  RA  acknowledged"), std::string::npos) << text;
  EXPECT_NE(text.find("A  RR  reset"), std::string::npos) << text;
}

TEST(CardProgram, DropAfterHangsUpTheLineAndEnds) {
  e2e::TempDir dir;
  const std::string link = dir.path() + "/COM1";
  CardProcess card({"--link", link, "--log", dir.path() + "/card.log", "--drop-after", "2"});
  const int fd = open_raw(link);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(send_echoed(fd, "AR"), "AR");
  EXPECT_EQ(card.wait_exit(), 0);
  EXPECT_FALSE(exists(link));
  char b = 'R';
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 2000), 1);
  EXPECT_NE(p.revents & (POLLHUP | POLLERR), 0);
  EXPECT_LE(read(fd, &b, 1), 0);
  close(fd);
}

// What --port checks in a line's settings: the card's 9600 8N2, raw, the
// modem lines ignored, no flow control.
void expect_card_line(const termios& t) {
  EXPECT_EQ(cfgetispeed(&t), B9600);
  EXPECT_EQ(cfgetospeed(&t), B9600);
  EXPECT_EQ(t.c_cflag & CSIZE, CS8);
  EXPECT_NE(t.c_cflag & CSTOPB, 0U);
  EXPECT_EQ(t.c_cflag & (PARENB | CRTSCTS), 0U);
  EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), CLOCAL | CREAD);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0U);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP | INPCK), 0U);
  EXPECT_EQ(t.c_oflag & OPOST, 0U);
  EXPECT_EQ(t.c_cc[VMIN], 1);
  EXPECT_EQ(t.c_cc[VTIME], 0);
}

// A UUCP lock file's text for `pid`.
std::string lock_text(pid_t pid) {
  char text[16];
  std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
  return text;
}

bool same_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && cfgetispeed(&a) == cfgetispeed(&b) &&
         cfgetospeed(&a) == cfgetospeed(&b) && std::equal(a.c_cc, a.c_cc + NCCS, b.c_cc);
}

// The test plays the runner on the master of a pty pair, the card runs on
// its slave as it would on a serial port: the handshake, an acknowledged
// order, the card's line settings while it runs, the lock files, and the
// line's own settings back when it ends.
TEST(CardOnPort, PlaysTheCardAt9600And8N2AndPutsTheLineBack) {
  e2e::TempDir dir;
  e2e::PortPair pair;
  const int slave = open(pair.path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  // Settings unlike the card's, as another program may have left them.
  termios before{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  before.c_cflag = (before.c_cflag & ~static_cast<tcflag_t>(CSIZE | CSTOPB)) | CS7 | PARENB;
  before.c_lflag |= ICANON | ECHO;
  before.c_iflag |= IXON | ICRNL;
  before.c_oflag |= OPOST;
  cfsetispeed(&before, B19200);
  cfsetospeed(&before, B19200);
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &before), 0);
  ASSERT_EQ(tcgetattr(slave, &before), 0);

  const std::string log = dir.path() + "/card.log";
  CardProcess card({"--port", pair.path(), "--log", log});
  ASSERT_EQ(card.path(), pair.path());
  termios during{};
  ASSERT_EQ(tcgetattr(slave, &during), 0);
  expect_card_line(during);
  // Held as the programs hold a port: its flock, and a lock file for the
  // tools that look for one.
  EXPECT_NE(flock(slave, LOCK_EX | LOCK_NB), 0);
  if (!pair.lock_file().empty()) {
    EXPECT_EQ(file_text(pair.lock_file()), lock_text(card.pid()));
  }

  const int fd = pair.master();
  ASSERT_EQ(write(fd, "A", 1), 1);
  EXPECT_EQ(read_until(fd, 2, [](const std::string& s) { return s.size() >= 2; }), "A?");
  EXPECT_EQ(send_echoed(fd, "ARA"), "ARA");
  EXPECT_EQ(read_until(fd, 2, [](const std::string& s) { return !s.empty(); }), "!");

  card.terminate();
  EXPECT_EQ(card.wait_exit(), 0);
  termios after{};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_TRUE(same_settings(after, before));
  EXPECT_EQ(flock(slave, LOCK_EX | LOCK_NB), 0);
  if (!pair.lock_file().empty()) {
    EXPECT_FALSE(exists(pair.lock_file()));
  }
  close(slave);
  const std::string text = file_text(log);
  EXPECT_NE(text.find("card on " + pair.path() + " at 9600 8N2"), std::string::npos) << text;
  EXPECT_NE(text.find("A  RA  acknowledged"), std::string::npos) << text;
}

// The far end going away (an adapter pulled; here the pty's master closed)
// ends the card at once with a message and a failed status, never a spin.
TEST(CardOnPort, EndsWithAMessageWhenTheLineHangsUp) {
  e2e::TempDir dir;
  e2e::PortPair pair;
  CardProcess card({"--port", pair.path(), "--log", dir.path() + "/card.log"}, true);
  ASSERT_EQ(send_echoed(pair.master(), "AR"), "AR");
  pair.close_master();
  EXPECT_EQ(card.wait_exit(), 1);
  const std::string text = file_text(dir.path() + "/card.log");
  EXPECT_NE(text.find("line lost: hung up"), std::string::npos) << text;
  // With the log in a file, the user who started the card is told too.
  EXPECT_NE(card.rest().find("kv360-card: " + pair.path() + ": line lost"), std::string::npos)
      << card.rest();
  if (!pair.lock_file().empty()) {
    EXPECT_FALSE(exists(pair.lock_file()));
  }
}

// Each refusal names the device and why, and fails; none touches the line.
TEST(CardOnPort, RefusesWhatIsNotAFreeSerialPort) {
  e2e::TempDir dir;
  dir.write("plain.txt", "not a port");
  e2e::PortPair own;  // the card's standard input: its own terminal
  e2e::PortPair flocked;
  const int holder = open(flocked.path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  e2e::PortPair uucp;  // a lock file that names a live process: this one
  const bool lock_dir = !uucp.lock_file().empty();
  if (lock_dir) std::ofstream(uucp.lock_file()) << lock_text(getpid());
  const int own_tty = open(own.path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(own_tty, 0);
  struct Case {
    std::vector<std::string> args;
    std::string message;
    int status;
    int stdin_fd = -1;
  };
  std::vector<Case> cases = {
      {{"--port", dir.path() + "/plain.txt"}, dir.path() + "/plain.txt: not a terminal", 1},
      {{"--port", "/dev/null"}, "/dev/null: not a terminal", 1},
      {{"--port", dir.path() + "/no-such-port"},
       dir.path() + "/no-such-port: No such file or directory",
       1},
      {{"--port", own.path()}, own.path() + ": this program's own terminal", 1, own_tty},
      {{"--port", flocked.path()}, flocked.path() + ": held by another program", 1},
      {{"--port", own.path(), "--link", dir.path() + "/COM2"},
       "--port and --link cannot be used together",
       2},
  };
  if (lock_dir) {
    cases.push_back({{"--port", uucp.path()},
                     uucp.path() + ": locked by process " + std::to_string(getpid()),
                     1});
  }
  for (const Case& c : cases) {
    CardProcess card(c.args, true, c.stdin_fd);
    EXPECT_NE(card.first_line().find("kv360-card: " + c.message), std::string::npos)
        << c.args[1] << ": " << card.first_line();
    EXPECT_EQ(card.wait_exit(), c.status) << c.args[1];
  }
  EXPECT_FALSE(exists(dir.path() + "/COM2"));
  if (lock_dir) unlink(uucp.lock_file().c_str());
  close(own_tty);
  close(holder);
}

// A null-modem cable between two ptys standing in for serial ports: every
// byte from either master goes out on the other, from a thread of its own,
// until the cable is destroyed.
class Cable {
 public:
  Cable(int a, int b) : a_(a), b_(b) {
    EXPECT_EQ(pipe(stop_), 0);
    thread_ = std::thread([this] { run(); });
  }
  ~Cable() {
    EXPECT_EQ(write(stop_[1], "x", 1), 1);
    thread_.join();
    close(stop_[0]);
    close(stop_[1]);
  }
  Cable(const Cable&) = delete;
  Cable& operator=(const Cable&) = delete;

 private:
  void run() {
    for (;;) {
      pollfd p[3] = {{a_, POLLIN, 0}, {b_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(p, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[2].revents != 0) return;
      const bool a_in = (p[0].revents & POLLIN) != 0;
      const bool b_in = (p[1].revents & POLLIN) != 0;
      if (a_in && !carry(a_, b_)) return;
      if (b_in && !carry(b_, a_)) return;
      // A side that hung up with nothing left to read ends the cable.
      if ((!a_in && p[0].revents != 0) || (!b_in && p[1].revents != 0)) return;
    }
  }
  static bool carry(int from, int to) {
    char buf[4096];
    const ssize_t n = read(from, buf, sizeof buf);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    if (n == 0) return false;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(to, buf + done, static_cast<size_t>(n - done));
      if (w > 0) {
        done += w;
      } else if (w < 0 && errno == EAGAIN) {
        pollfd room{to, POLLOUT, 0};
        poll(&room, 1, 1000);
      } else if (w < 0 && errno != EINTR) {
        return false;
      }
    }
    return true;
  }
  int a_, b_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

// KV360 runs `file` from `cwd` to its end on a card whose motion orders are
// instant, with no fault on the way; the last screen and the card's log. The
// card is on its own pty (--link), or, `through_a_cable`, on a port of its
// own (--port) cabled to the one KV360 opens, as on real hardware.
struct CardRun {
  std::string screen, log;
};
CardRun run_to_the_end(const std::string& cwd, const std::string& file,
                       bool through_a_cable = false) {
  e2e::TempDir dir;
  const std::string log = dir.path() + "/card.log";
  std::string com2 = dir.path() + "/COM2";
  std::vector<std::string> args = {"--link", com2, "--log", log, "--instant"};
  std::optional<e2e::PortPair> card_port, runner_port;
  std::optional<Cable> cable;
  if (through_a_cable) {
    card_port.emplace();
    runner_port.emplace();
    cable.emplace(card_port->master(), runner_port->master());
    args[0] = "--port";
    args[1] = card_port->path();
    com2 = runner_port->path();
  }
  CardProcess card(args);
  e2e::Terminal term({.program = KV360_BIN,
                      .args = {},
                      .env = {{"COM2", com2}, {"COM1", dir.path() + "/no-such-port"}},
                      .cwd = cwd});
  const std::string key_prompt = " Appuyer sur une touche.";
  CardRun run;
  EXPECT_TRUE(term.wait_text(25, key_prompt)) << term.screen_text();
  term.send_keys(" ");
  EXPECT_TRUE(term.wait_text(25, "Nom du fichier de commande?: ")) << term.screen_text();
  term.send_keys(file + "\r");
  EXPECT_TRUE(term.wait_for(
      [&] { return term.screen_text().find("FIN DU FICHIER") != std::string::npos; }, 30))
      << term.screen_text();
  EXPECT_TRUE(term.wait_text(25, key_prompt)) << term.screen_text();
  run.screen = term.screen_text();
  e2e::session::expect_no_fault(run.screen);
  term.send_keys("k");
  EXPECT_EQ(term.wait_exit(), 0);
  card.terminate();
  EXPECT_EQ(card.wait_exit(), 0);
  run.log = file_text(log);
  return run;
}

// The demo as tools/demo.sh runs it: every order of the file, in order,
// then the runner's own reset.
void expect_demo_orders(const std::string& log) {
  // Here also the text line that reaches the card as bytes it cannot decode.
  std::vector<std::string> orders = e2e::session::kDemoOrders;
  orders.insert(orders.begin() + 1,
                "-  stray bytes the rest of its line goes to the card as an order");
  expect_in_order(log, orders);
}

TEST(CardProgram, DemoFileRunsToTheEndWithoutFaults) {
  expect_demo_orders(run_to_the_end(EXAMPLES_DIR, "demo.dat").log);
}

// A technician's rehearsal: KV360 on its port, the card on another one at
// the far end of the cable.
TEST(CardOnPort, DemoFileRunsToTheEndThroughACable) {
  expect_demo_orders(run_to_the_end(EXAMPLES_DIR, "demo.dat", true).log);
}

// A command file saved by vim or nano: LF line ends, no CR anywhere. Each
// line is its own entry, so the card gets each order on its own and decodes
// nothing stray; the comment shows alone on its row.
TEST(CardProgram, FileWithLfLineEndsDrivesTheCardLineByLine) {
  e2e::TempDir dir;
  dir.write("unix.dat",
            "' reglage, vim\n"
            "ARR\n"
            "AHG 100 G 250\n"
            "T1\n"
            "\"ARM\"\n"
            "BHF 0 D 65000\n"
            "AVANCE");
  const CardRun run = run_to_the_end(dir.path(), "unix.dat");
  EXPECT_NE(run.screen.find("\n' reglage" + std::string(71, ' ') + "\n"), std::string::npos)
      << run.screen;
  EXPECT_NE(run.screen.find(";vim;ARR;AHG 100 G 250 !;[TEMPO:.1];ARM!;BHF 0 D 65000 !;AVANCE!;"),
            std::string::npos)
      << run.screen;
  expect_in_order(run.log, {
                               "A  start-up letter, answered ?",
                               "-  stray bytes vim",
                               "A  RR  reset",
                               "A  HG 100 G 250  [41 48 47 00 64 47 00 FA]",
                               "A  RM  acknowledged",
                               "B  HF 0 D 65000  [42 48 46 00 00 44 FD E8]",
                               "A  VANCE  acknowledged",
                               "A  RR  reset",
                           });
  EXPECT_EQ(run.log.find("stray", run.log.find("stray bytes vim") + 1), std::string::npos)
      << run.log;
}

}  // namespace
