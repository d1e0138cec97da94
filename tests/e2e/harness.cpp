// End-to-end harness: pty processes read back through libvterm, pty pairs as
// serial lines, temporary directories. See harness.h.
#include "e2e/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vterm.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "console/cp850.h"
#include "console/host/lock_file.h"
#include "console/port_lock.h"

// Drives a program as a user at a terminal and a device on a serial line would, and reads back
// what each would see. A Terminal forks the program on a pty, or takes over a descriptor already
// open. What is read from its master goes into a libvterm screen, which the cell, row and cursor
// queries consult. A PortPair holds both ends of a pty used as a serial line and logs what arrives
// at the far end, while a PacedStream writes to that end from its own thread. Program output moves
// only while the test thread pumps, so the waits alternate pumping with checking their condition
// against a steady-clock deadline.
extern char** environ;

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point deadline_after(double seconds) {
  return Clock::now() + std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
}

// Rounds down to whole milliseconds, so with 0.9 ms left this already gives 0, which the wait
// loops take as expired. It is never negative, since poll would read a negative timeout as "wait
// for ever".
int ms_until(Clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Reads errno, so call it straight after the call that failed.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Returns once every byte is accepted or the descriptor gives an error other than EINTR or EAGAIN.
// There is no overall deadline: a full non-blocking descriptor is retried every 100 ms at the
// latest. A closed descriptor (-1) ends in the silent return, so writing after a hang-up does
// nothing.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      return;  // the far side is gone; nothing to deliver to
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void set_raw(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return;
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
}

// The encoding is the layer's; the table below stays the test's own, so a
// wrong glyph in the layer cannot hide behind the same wrong glyph here.
void append_utf8(std::string& out, char32_t c) { console::utf8_append(out, c); }

// The PC glyph of every code page 850 byte: the control range shows its
// symbols, 127 the house.
constexpr char32_t kCp850[256] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9, 0x2642,
    0x2640, 0x266A, 0x266B, 0x263C, 0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC, 0x0020, 0x0021, 0x0022, 0x0023,
    0x0024, 0x0025, 0x0026, 0x0027, 0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037, 0x0038, 0x0039, 0x003A, 0x003B,
    0x003C, 0x003D, 0x003E, 0x003F, 0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F, 0x0050, 0x0051, 0x0052, 0x0053,
    0x0054, 0x0055, 0x0056, 0x0057, 0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067, 0x0068, 0x0069, 0x006A, 0x006B,
    0x006C, 0x006D, 0x006E, 0x006F, 0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302, 0x00C7, 0x00FC, 0x00E9, 0x00E2,
    0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00F8,
    0x00A3, 0x00D8, 0x00D7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x00C1, 0x00C2, 0x00C0, 0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3, 0x255A, 0x2554, 0x2569, 0x2566,
    0x2560, 0x2550, 0x256C, 0x00A4, 0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE,
    0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580, 0x00D3, 0x00DF, 0x00D4, 0x00D2,
    0x00F5, 0x00D5, 0x00B5, 0x00FE, 0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,
    0x2010, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8, 0x00B0, 0x00A8, 0x00B7, 0x00B9,
    0x00B3, 0x00B2, 0x25A0, 0x00A0,
};

}  // namespace

// ---------------------------------------------------------------- PortPair

PortPair::PortPair() {
  char name[256] = {};
  if (openpty(&master_, &slave_keep_, name, nullptr, nullptr) != 0) fail("openpty");
  slave_path_ = name;
  // Both sides raw: the line carries every byte value unchanged, no echo, no
  // line discipline in between.
  set_raw(slave_keep_);
  set_raw(master_);
  // pump reads until EAGAIN; on a blocking master its last read would hang once the line is
  // drained.
  int flags = fcntl(master_, F_GETFL);
  fcntl(master_, F_SETFL, flags | O_NONBLOCK);
  // Programs started by a Terminal must not inherit either end: a child holding a copy of the
  // master would keep the line up after close_master.
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_keep_, F_SETFD, FD_CLOEXEC);
  // A program killed outright in an earlier test leaves its lock file behind
  // under this pty's name; pty numbers come round again quickly and so do
  // PIDs, so such a file could name a live process by the time it is seen.
  // Nobody can hold a pty that was free a moment ago.
  ::unlink(lock_file().c_str());
}

// Gives an empty path when there is no system lock directory. The constructor and destructor pass
// it to unlink unchecked, which then fails without effect.
std::string PortPair::lock_file() const {
  const std::string dir = console::host::system_lock_directory();
  return dir.empty() ? std::string() : dir + "/" + console::port_lock::file_name(slave_path_);
}

PortPair::~PortPair() {
  ::unlink(lock_file().c_str());  // of a program killed at the end of a test
  close_master();
  if (slave_keep_ >= 0) ::close(slave_keep_);
}

void PortPair::send(std::string_view bytes) {
  if (master_ >= 0) write_all(master_, bytes);
}

// Waits up to timeout_ms for the first byte only, then takes everything already there. An
// interrupted poll returns early, so callers that need a full wait must loop on their own
// deadline.
void PortPair::pump(int timeout_ms) {
  if (master_ < 0) return;
  pollfd p{master_, POLLIN, 0};
  int r = ::poll(&p, 1, timeout_ms);
  if (r <= 0) return;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n > 0) {
      log_.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;  // EAGAIN: drained; EIO: nobody holds the slave (not while we keep it)
  }
}

// Counts the bytes logged since the last clear_received, not those that arrive during the call.
// The first pump comes before the deadline check, so a timeout of 0 still sees bytes already on
// the line.
bool PortPair::wait_bytes(size_t n, double timeout_s) {
  auto deadline = deadline_after(timeout_s);
  for (;;) {
    pump(0);
    if (log_.size() >= n) return true;
    int left = ms_until(deadline);
    if (left == 0) return false;
    pump(left);
    if (log_.size() >= n) return true;
  }
}

std::string PortPair::received() {
  pump(0);
  return log_;
}

void PortPair::clear_received() {
  // Pumped first so that bytes already on the line are dropped too, instead of turning up in the
  // next check.
  pump(0);
  log_.clear();
}

void PortPair::close_master() {
  if (master_ >= 0) ::close(master_);
  // With -1 here, send, pump and a second close do nothing, and a descriptor number reused
  // elsewhere is not closed by mistake.
  master_ = -1;
}

// ---------------------------------------------------------------- PacedStream

PacedStream::PacedStream(PortPair& port, std::string bytes, double bytes_per_second)
    : port_(port), bytes_(std::move(bytes)), rate_(bytes_per_second), thread_([this] { run(); }) {}

// Without the stop, the join would last until the whole stream was sent. The thread writes through
// port_, so the PortPair must outlive this object.
PacedStream::~PacedStream() {
  stop();
  thread_.join();
}

void PacedStream::stop() {
  {
    std::lock_guard lock(mu_);
    // Set under the mutex although it is atomic: otherwise the change and its notification could
    // fall between the thread's check of the predicate and its sleep, and the thread would sleep
    // on until the next byte is due.
    stop_ = true;
  }
  cv_.notify_all();
}

// Can be called while the thread runs: bytes_ is const and sent_ atomic. The count rises after the
// write, so it may lag the line by one byte.
std::string PacedStream::sent() const { return bytes_.substr(0, sent_); }

void PacedStream::run() {
  // Gaps of a few hundred microseconds must not be stretched by the default
  // timer slack of 50 us.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  const auto start = Clock::now();
  for (size_t i = 0; i < bytes_.size(); ++i) {
    // Computed from the index rather than from the previous byte, so wake-up delays do not add up.
    // At 20000 bytes/s, byte 200 is due 10 ms after the start.
    const auto due = start + std::chrono::nanoseconds(
                                 static_cast<long long>(static_cast<double>(i) * 1e9 / rate_));
    {
      std::unique_lock lock(mu_);
      // Returns the predicate's value: true means stopped, false means the byte is due. A due time
      // already past returns without sleeping.
      if (cv_.wait_until(lock, due, [&] { return stop_.load(); })) break;
    }
    if (!send_byte(bytes_[i])) break;
    sent_ = i + 1;
  }
  done_ = true;
}

// False means stopped or the line failed; either ends run.
bool PacedStream::send_byte(char b) {
  while (!stop_) {
    const ssize_t n = ::write(port_.master(), &b, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // stop() signals the condition variable, which does not wake a poll. The short timeout
      // bounds how long a full line can delay the stop.
      pollfd p{port_.master(), POLLOUT, 0};
      ::poll(&p, 1, 10);
      continue;
    }
    return false;  // the line is gone
  }
  return false;
}

// ---------------------------------------------------------------- Terminal

struct Terminal::Impl {
  VTerm* vt = nullptr;
  VTermScreen* screen = nullptr;
  int master = -1;
  int input = -1;  // the write end of a piped standard input
  // No more output can come: set at end of file, on a read error, or by hang_up.
  bool eof = false;
  // The child has been reaped; its pid must then be neither waited for nor killed, as the system
  // may reuse it.
  bool exited = false;
  // The raw waitpid status, decoded in wait_exit.
  int status = 0;
  bool latin1 = false;  // the program writes ISO-8859-1: each byte a cell

  // libvterm calls this from inside vterm_input_write, so answers leave only while the test is
  // pumping.
  static void output(const char* s, size_t len, void* user) {
    // Answers to the program's terminal queries (cursor position, device
    // attributes) go back to it as a terminal would send them.
    auto* self = static_cast<Impl*>(user);
    if (self->master >= 0) write_all(self->master, std::string_view(s, len));
  }
};

void Terminal::start_emulator(int rows, int cols) {
  impl_->vt = vterm_new(rows, cols);
  vterm_set_utf8(impl_->vt, 1);
  vterm_output_set_callback(impl_->vt, &Impl::output, impl_.get());
  impl_->screen = vterm_obtain_screen(impl_->vt);
  vterm_screen_enable_altscreen(impl_->screen, 1);
  vterm_screen_reset(impl_->screen, 1);
}

// pid_ stays -1 here, which makes running() go by end of file and the destructor kill nothing.
Terminal::Terminal(const Attach& attach) : impl_(std::make_unique<Impl>()) {
  start_emulator(attach.rows, attach.cols);
  impl_->master = attach.fd;
  fcntl(attach.fd, F_SETFL, fcntl(attach.fd, F_GETFL) | O_NONBLOCK);
  fcntl(attach.fd, F_SETFD, FD_CLOEXEC);
}

Terminal::Terminal(const Options& options) : impl_(std::make_unique<Impl>()) {
  start_emulator(options.rows, options.cols);

  // Everything the child needs is prepared before the fork.
  std::map<std::string, std::string> env;
  env["TERM"] = "xterm-256color";
  env["LANG"] = "C.UTF-8";  // ncursesw writes the glyphs as UTF-8
  for (const char* name : {"PATH", "HOME"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  // Applied last, so a test can override TERM, LANG, PATH or HOME. The ISO-8859-1 check below
  // therefore looks at the final LANG.
  for (const auto& [k, v] : options.env) env[k] = v;
  impl_->latin1 = env["LANG"].find("8859-1") != std::string::npos;
  std::vector<std::string> env_strings;
  env_strings.reserve(env.size());
  for (const auto& [k, v] : env) env_strings.emplace_back(k).append("=").append(v);
  std::vector<char*> envp;
  envp.reserve(env_strings.size() + 1);
  // envp, like argv below, points into the strings' own buffers, so the string vectors must not
  // change between here and execve. Both arrays end with the null pointer execve requires.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_strings{options.program};
  arg_strings.insert(arg_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  argv.reserve(arg_strings.size() + 1);
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(options.rows);
  ws.ws_col = static_cast<unsigned short>(options.cols);
  int input_pipe[2] = {-1, -1};
  // Close-on-exec matters for the write end: a copy left open in the program would keep its
  // standard input from ever reaching end of file. The descriptor made by dup2 in the child does
  // not carry the flag and survives the exec.
  if (options.input == Options::Input::pipe && pipe2(input_pipe, O_CLOEXEC) != 0) fail("pipe2");
  const int null_device =
      options.input == Options::Input::null_device ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) fail("forkpty");
  if (pid == 0) {
    if (options.input == Options::Input::closed) ::close(STDIN_FILENO);
    if (null_device >= 0) dup2(null_device, STDIN_FILENO);
    if (input_pipe[0] >= 0) dup2(input_pipe[0], STDIN_FILENO);
    if (!options.stderr_path.empty()) {
      // Opened before the chdir, so a relative stderr_path is taken from the test's directory,
      // whereas a relative program path is resolved after it, from options.cwd.
      const int fd = ::open(options.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(126);
      ::close(fd);
    }
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    // An ignored signal stays ignored across exec, so the program would otherwise inherit that
    // setting from the test process.
    signal(SIGPIPE, SIG_DFL);
    execve(argv[0], argv.data(), envp.data());
    // Setup failures exit with 126 and a failed exec with 127, as shells do; wait_exit returns
    // these like any exit status.
    _exit(127);
  }
  if (null_device >= 0) ::close(null_device);
  if (input_pipe[0] >= 0) ::close(input_pipe[0]);
  // Still -1 unless a pipe was asked for, which makes end_input a no-op.
  impl_->input = input_pipe[1];
  pid_ = pid;
  impl_->master = master;
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  fcntl(master, F_SETFD, FD_CLOEXEC);
}

Terminal::~Terminal() {
  if (!impl_->exited && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (impl_->master >= 0) ::close(impl_->master);
  end_input();
  vterm_free(impl_->vt);
}

void Terminal::send_keys(std::string_view bytes) { write_all(impl_->master, bytes); }

void Terminal::send_input(std::string_view bytes) { write_all(impl_->input, bytes); }

void Terminal::end_input() {
  if (impl_->input >= 0) ::close(impl_->input);
  impl_->input = -1;
}

void Terminal::hang_up() {
  // Takes in the last output first, as nothing can be read once the master is closed.
  pump(0);
  if (impl_->master >= 0) ::close(impl_->master);
  impl_->master = -1;
  impl_->eof = true;
}

void Terminal::pump(int timeout_ms) { read_output(SIZE_MAX, timeout_ms); }

void Terminal::pump_at_most(size_t max_bytes, int timeout_ms) {
  read_output(max_bytes, timeout_ms);
}

// Every read of program output passes here: bytes are kept unchanged in raw_, then fed to the
// emulator. The timeout covers only the first byte; after that it reads until the pty is empty or
// max_bytes is used up. With a limit of 10000, a full first read of 8192 leaves at most 1808 for
// the next.
void Terminal::read_output(size_t max_bytes, int timeout_ms) {
  if (impl_->eof) {
    // Sleeps for the timeout, so that wait loops do not spin once the output has ended.
    if (timeout_ms > 0) ::poll(nullptr, 0, timeout_ms);
    return;
  }
  pollfd p{impl_->master, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return;
  char buf[8192];
  while (max_bytes > 0) {
    ssize_t n = ::read(impl_->master, buf, std::min(sizeof buf, max_bytes));
    if (n > 0) {
      max_bytes -= static_cast<size_t>(n);
      raw_.append(buf, static_cast<size_t>(n));
      if (impl_->latin1) {
        // As an ISO-8859-1 terminal shows them: its upper half as the same
        // code points (the emulator reads UTF-8).
        std::string text;
        for (ssize_t i = 0; i < n; ++i) {
          const auto b = static_cast<unsigned char>(buf[i]);
          // For example 0xE9 becomes the two bytes C3 A9. Bytes below 0xA0, escape sequences
          // included, pass through as they are.
          if (b >= 0xA0)
            append_utf8(text, b);
          else
            text.push_back(static_cast<char>(b));
        }
        vterm_input_write(impl_->vt, text.data(), text.size());
        continue;
      }
      vterm_input_write(impl_->vt, buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (n < 0 && errno != EAGAIN)) impl_->eof = true;  // EIO: the program is gone
    break;
  }
  vterm_screen_flush_damage(impl_->screen);
}

// pred runs on the calling thread, at least once even with a timeout of 0, and again on each turn,
// so any side effect in it repeats. A predicate that is always false turns this into a timed pump.
bool Terminal::wait_for(const std::function<bool()>& pred, double timeout_s) {
  auto deadline = deadline_after(timeout_s);
  for (;;) {
    pump(0);
    if (pred()) return true;
    int left = ms_until(deadline);
    if (left == 0) return false;
    // Woken by output; the cap lets a predicate on other sources (a serial
    // peer in another thread) be seen without output from the program.
    pump(left < 20 ? left : 20);
  }
}

bool Terminal::wait_text(int row, std::string_view utf8, double timeout_s) {
  return wait_for([&] { return row_text(row).find(utf8) != std::string::npos; }, timeout_s);
}

namespace {
// The default colours are tested first and reported as light grey on black, 7 on 0, so a cell left
// at its defaults compares equal to one with those colours set explicitly.
int palette_index(const VTermColor& c, bool foreground) {
  if (foreground && VTERM_COLOR_IS_DEFAULT_FG(&c)) return 7;
  if (!foreground && VTERM_COLOR_IS_DEFAULT_BG(&c)) return 0;
  if (VTERM_COLOR_IS_INDEXED(&c)) return c.indexed.idx;
  return -1;  // a direct RGB colour: no palette index
}
}  // namespace

CellInfo Terminal::cell(int row, int col) {
  VTermScreenCell c{};
  // Callers count from 1, libvterm from 0.
  VTermPos pos{row - 1, col - 1};
  vterm_screen_get_cell(impl_->screen, pos, &c);
  CellInfo info;
  size_t n = 0;
  while (n < VTERM_MAX_CHARS_PER_CELL && c.chars[n] != 0) ++n;
  // An empty cell reads as one space, so the cells to its right keep their place in the row's
  // text.
  info.text.assign(n == 0 ? 1 : n, U' ');
  for (size_t i = 0; i < n; ++i) info.text[i] = static_cast<char32_t>(c.chars[i]);
  info.fg = palette_index(c.fg, true);
  info.bg = palette_index(c.bg, false);
  // Gives the colours as seen: a reversed cell in default colours reads 0 on 7.
  if (c.attrs.reverse) std::swap(info.fg, info.bg);
  info.blink = c.attrs.blink != 0;
  info.bold = c.attrs.bold != 0;
  return info;
}

std::string Terminal::row_text(int row) {
  int rows = 0, cols = 0;
  vterm_get_size(impl_->vt, &rows, &cols);
  return cells_text(row, 1, cols);
}

// column and count are in cells, not bytes: the result is longer than count wherever a glyph takes
// several UTF-8 bytes.
std::string Terminal::cells_text(int row, int column, int count) {
  std::string out;
  for (int col = column; col < column + count; ++col) {
    for (char32_t ch : cell(row, col).text) append_utf8(out, ch);
  }
  return out;
}

std::string Terminal::screen_text() {
  int rows = 0, cols = 0;
  vterm_get_size(impl_->vt, &rows, &cols);
  std::string out;
  for (int row = 1; row <= rows; ++row) {
    if (row > 1) out += '\n';
    out += row_text(row);
  }
  return out;
}

std::pair<int, int> Terminal::cursor() {
  VTermPos pos{};
  vterm_state_get_cursorpos(vterm_obtain_state(impl_->vt), &pos);
  return {pos.row + 1, pos.col + 1};
}

// Reaps the child as soon as it has ended and remembers it, because a second waitpid on the same
// pid would fail and read here as still running.
bool Terminal::running() {
  if (pid_ < 0) return !impl_->eof;
  if (impl_->exited) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    impl_->exited = true;
    impl_->status = status;
    return false;
  }
  return true;
}

// Pumps on every turn, since a program blocked on a full pty could not reach its exit. A death by
// signal gives 128 plus its number, so SIGKILL reads as 137. An attached terminal has no status
// and gives 0 at end of file.
std::optional<int> Terminal::wait_exit(double timeout_s) {
  auto deadline = deadline_after(timeout_s);
  for (;;) {
    pump(0);
    if (!running()) {
      pump(0);  // whatever the program wrote last
      const int s = impl_->status;
      if (WIFEXITED(s)) return WEXITSTATUS(s);
      return 128 + WTERMSIG(s);
    }
    int left = ms_until(deadline);
    if (left == 0) return std::nullopt;
    // An exit need not produce output to wake the poll, so running() is checked again within 10
    // ms.
    pump(left < 10 ? left : 10);
  }
}

void Terminal::resize(int rows, int cols) {
  // The emulator changes size before the program is told, so that the redraw lands on a screen of
  // the new size.
  vterm_set_size(impl_->vt, rows, cols);
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  ioctl(impl_->master, TIOCSWINSZ, &ws);  // the kernel sends SIGWINCH
}

// ---------------------------------------------------------------- helpers

int pc_color(int ansi_index) {
  // Values outside 0-15, such as -1 for an RGB colour, pass through. Otherwise bits 0 and 2 swap:
  // ANSI 3 (011) becomes 6 (110), and 9 (1001) becomes 12 (1100). Applying it twice gives the
  // index back.
  if (ansi_index < 0 || ansi_index > 15) return ansi_index;
  // Bits 0 (red/blue) and 2 (blue/red) change places; green and brightness stay.
  return (ansi_index & 0b1010) | ((ansi_index & 1) << 2) | ((ansi_index >> 2) & 1);
}

std::string cp850(std::string_view bytes) {
  std::string out;
  // The bytes are taken as unsigned, since a negative char would index before the table. 0x82
  // gives U+00E9, and control bytes give their symbols: 0x0A is a glyph here, not a line break.
  for (unsigned char b : bytes) append_utf8(out, kCp850[b]);
  return out;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "e2e.XXXXXX").string();
  // mkdtemp replaces the X's in the string itself, so tmpl holds the real name afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::filesystem::remove_all(path_, ec);
}

// Replaces a file of the same name. The stream closes on return, so the contents are handed over
// before a program is started on them.
void TempDir::write(const std::string& name, std::string_view contents) {
  std::ofstream out(path_ + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

}  // namespace e2e
