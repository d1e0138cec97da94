// End-to-end harness: runs a real program in an 80x25 pty and feeds everything
// it writes to libvterm, so tests read back each cell's glyph and colours the
// way a user's terminal would show them. Serial ports are pty pairs: the
// program opens the slave (through COM1/COM2 in its environment), the test
// holds the master and sees the exact bytes on the wire.
//
// Waits take a deadline and poll the emulator; there are no fixed sleeps.
// The program's output is read only inside pump, pump_at_most and the waits:
// a test that calls none of them is a terminal that has stopped reading.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace e2e {

// A pty pair standing in for a serial port.
class PortPair {
 public:
  PortPair();
  ~PortPair();
  const std::string& path() const { return slave_path_; }  // what COMn names
  std::string lock_file() const;  // the UUCP-style lock file of the port, in the system's directory
  int master() const { return master_; }
  void send(std::string_view bytes);  // bytes from the far end
  // Bytes the program sent, appended to an internal log as they come.
  // wait_bytes waits until the log holds at least n bytes.
  bool wait_bytes(size_t n, double timeout_s = 10);
  std::string received();  // everything read so far (non-blocking pump)
  void clear_received();
  void close_master();  // the far end goes away

 private:
  void pump(int timeout_ms);
  int master_ = -1;
  int slave_keep_ = -1;  // keeps the slave open so the line never hangs up early
  std::string slave_path_;
  std::string log_;
};

// The far end of a line sending `bytes` at `bytes_per_second` from a thread
// of its own, one write of one byte each 1/rate s, as a UART delivers them:
// the line keeps coming whatever the test thread does (or does not read)
// meanwhile. Each byte has its own time from the start, so one that is late
// goes out at once and the rate holds on average. A line whose program no
// longer reads it fills up; the stream then waits for room, or for stop().
class PacedStream {
 public:
  PacedStream(PortPair& port, std::string bytes, double bytes_per_second);
  ~PacedStream();                      // stops
  void stop();                         // no byte more after the one under way
  bool done() const { return done_; }  // every byte sent, or stopped
  std::string sent() const;            // the bytes written so far, in order

 private:
  void run();
  bool send_byte(char b);
  PortPair& port_;
  const std::string bytes_;
  const double rate_;
  std::atomic<size_t> sent_{0};
  std::atomic<bool> done_{false};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
};

struct CellInfo {
  std::u32string text;  // the glyph (one code point, usually)
  int fg = 7;           // palette index as the terminal got it (0-15)
  int bg = 0;
  bool blink = false;
  bool bold = false;
};

struct Options {
  std::string program;            // path of the binary
  std::vector<std::string> args;  // argv[1..]
  std::map<std::string, std::string>
      env;          // added to a clean environment (TERM=xterm-256color, HOME, PATH kept)
  std::string cwd;  // working directory ("" = current)
  int rows = 25, cols = 80;
  // Standard input: the terminal, /dev/null, none at all (0<&-), or a pipe
  // the test writes with send_input and closes with end_input.
  enum class Input { terminal, null_device, closed, pipe };
  Input input = Input::terminal;
  std::string stderr_path = {};  // standard error into this file ("" = the terminal)
};

// A terminal on a line that is already there, such as the host end of a
// serial console: no program is started; the emulator reads `fd` (which the
// Terminal then owns) and keys and the terminal's answers go to it.
struct Attach {
  int fd = -1;
  int rows = 25, cols = 80;
};

class Terminal {
 public:
  explicit Terminal(const Options& options);
  explicit Terminal(const Attach& attach);
  ~Terminal();  // kills the program if still running

  void send_keys(std::string_view bytes);  // as typed on the terminal
  // Options::Input::pipe: bytes into the program's standard input, and its end.
  void send_input(std::string_view bytes);
  void end_input();
  // The terminal goes away (its window closed): the pty's master is closed.
  // The emulator keeps what it showed until then.
  void hang_up();
  // Pumps program output into the emulator for up to timeout_s until pred() holds.
  bool wait_for(const std::function<bool()>& pred, double timeout_s = 10);
  bool wait_text(int row, std::string_view utf8, double timeout_s = 10);  // row contains text
  std::string row_text(int row);  // UTF-8 of the row's 80 cells (1-based row)
  // UTF-8 of cells [column, column + count) of a row.
  std::string cells_text(int row, int column, int count);
  std::string screen_text();        // all rows joined by "\n"
  CellInfo cell(int row, int col);  // 1-based
  std::pair<int, int> cursor();     // 1-based row, col
  // Waits for the program to end; its exit status, or nullopt on time-out.
  std::optional<int> wait_exit(double timeout_s = 10);
  bool running();  // an attached terminal: until its line reads end of file
  pid_t pid() const { return pid_; }
  const std::string& raw_output() const { return raw_; }  // every byte the program wrote
  void resize(int rows, int cols);
  // Reads what the program wrote into the emulator, waiting up to timeout_ms
  // for the first byte.
  void pump(int timeout_ms = 0);
  // The same, but no more than max_bytes: the rest stays in the pty, as with
  // a terminal that takes its output slowly.
  void pump_at_most(size_t max_bytes, int timeout_ms = 0);

 private:
  void read_output(size_t max_bytes, int timeout_ms);
  void start_emulator(int rows, int cols);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  pid_t pid_ = -1;
  std::string raw_;
};

// The PC colour number (0-15) of an ANSI palette index as CellInfo gives it:
// the PC has blue at 1 and red at 4, cyan at 3 and brown at 6, ANSI the other
// way round; the bright half follows the same order. -1 stays -1.
int pc_color(int ansi_index);

// UTF-8 of a code page 850 text (for comparing screen rows with the programs' texts).
std::string cp850(std::string_view bytes);

// A fresh temporary directory, removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  void write(const std::string& name, std::string_view contents);

 private:
  std::string path_;
};

}  // namespace e2e
