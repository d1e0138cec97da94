// The real programs in tmux, a terminal emulator of its own, beside the
// libvterm tests: each test has a private tmux server, its pane started at
// 80x25 or 80x24 with a clean environment naming TERM, and reads back what
// the pane shows with capture-pane (plain text, and with -e the colours and
// modes of every cell). The command in the pane reports the program's exit
// status as "EXIT=n" where the shell's prompt would come, with no line end
// after it, and then stays, so the last screen can be read as it was left.
//
// tmux belongs to the test set-up (scripts/install-deps.sh installs it): a
// machine without it fails these tests rather than skipping them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/session.h"

extern char** environ;

namespace {

using e2e::PortPair;
using e2e::TempDir;
using Clock = std::chrono::steady_clock;

constexpr int kCols = 80;
constexpr double kScreenWait = 5;  // seconds for a screen to come

// Palette indexes as tmux reports them (ANSI order: blue is 4).
constexpr int kBlack = 0, kBlue = 4, kGrey = 7, kWhite = 15, kDefault = -1;

const std::string kKv360Title = "** GESTION DE MOTEUR PAS";
const std::string kPortvueTitle = "** LECTEUR du COM(X) affichage en HEXA      24/02/94  **";
// PORTVUE's help line, from column 5.
const std::string kPortvueHelp = " APPUYER SUR [Ech] POUR FINIR";
constexpr int kHelpColumn = 5;

struct RunResult {
  int status = -1;     // exit status, 127 when the program could not be started
  std::string output;  // standard output and standard error
};

// Runs argv with `extra_env` added to this process's environment (TMUX left
// out, so that a test run from inside tmux does not talk to that server),
// standard input from /dev/null; waits for it.
RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "TMUX=", 5) != 0) env_strings.emplace_back(*e);
  env_strings.insert(env_strings.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp, args;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (std::string& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  ::close(out[1]);
  RunResult r;
  if (pid < 0) {
    ::close(out[0]);
    return r;
  }
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) {
      r.output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

bool tmux_installed() { return run({"tmux", "-V"}, {}).status == 0; }

std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const int len = b < 0x80 ? 1 : b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
    for (int k = 1; k < len && i + static_cast<size_t>(k) < s.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(s[i + static_cast<size_t>(k)]) & 0x3f);
    out += c;
    i += static_cast<size_t>(len);
  }
  return out;
}

std::string encode_utf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xe0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

// One cell of `capture-pane -e`: its glyph and the SGR state tmux gave it.
struct Cell {
  char32_t glyph = U' ';
  int fg = kDefault, bg = kDefault;  // 0-15, 16-255, or kDefault
  bool bold = false, reverse = false;
};

void apply_sgr(const std::vector<int>& params, Cell& pen) {
  if (params.empty()) {
    pen = Cell{};
    return;
  }
  for (size_t i = 0; i < params.size(); ++i) {
    const int p = params[i];
    if (p == 0) {
      pen = Cell{};
    } else if (p == 1) {
      pen.bold = true;
    } else if (p == 22) {
      pen.bold = false;
    } else if (p == 7) {
      pen.reverse = true;
    } else if (p == 27) {
      pen.reverse = false;
    } else if (p >= 30 && p <= 37) {
      pen.fg = p - 30;
    } else if (p == 39) {
      pen.fg = kDefault;
    } else if (p >= 40 && p <= 47) {
      pen.bg = p - 40;
    } else if (p == 49) {
      pen.bg = kDefault;
    } else if (p >= 90 && p <= 97) {
      pen.fg = p - 90 + 8;
    } else if (p >= 100 && p <= 107) {
      pen.bg = p - 100 + 8;
    } else if ((p == 38 || p == 48) && i + 1 < params.size()) {
      int& target = p == 38 ? pen.fg : pen.bg;
      if (params[i + 1] == 5 && i + 2 < params.size()) {
        target = params[i + 2];
        i += 2;
      } else if (params[i + 1] == 2 && i + 4 < params.size()) {
        target = 1000;  // a direct colour: none of ours
        i += 4;
      }
    }
  }
}

// The cells of a `capture-pane -p -e -N` text: one row a line, attributes
// carried from one line to the next as tmux writes them.
std::vector<std::vector<Cell>> parse_cells(std::string_view captured) {
  std::vector<std::vector<Cell>> rows(1);
  Cell pen;
  const std::u32string text = decode_utf8(captured);
  for (size_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
    if (c == U'\x1b' && i + 1 < text.size() && text[i + 1] == U'[') {
      std::vector<int> params;
      int value = -1;
      size_t j = i + 2;
      for (; j < text.size() && ((text[j] >= U'0' && text[j] <= U'9') || text[j] == U';'); ++j) {
        if (text[j] == U';') {
          params.push_back(value < 0 ? 0 : value);
          value = -1;
        } else {
          value = (value < 0 ? 0 : value * 10) + static_cast<int>(text[j] - U'0');
        }
      }
      if (value >= 0 || !params.empty()) params.push_back(value < 0 ? 0 : value);
      if (j < text.size() && text[j] == U'm') apply_sgr(params, pen);
      i = j;
    } else if (c == U'\n') {
      rows.emplace_back();
    } else {
      Cell cell = pen;
      cell.glyph = c;
      rows.back().push_back(cell);
    }
  }
  return rows;
}

// What a program may never leave on the screen as text: the escape
// character, or the remains of a control sequence ("[12;1H", "[?25l").
std::string escape_garbage(const std::string& text) {
  if (text.find('\x1b') != std::string::npos) return "an escape character";
  static const std::regex kSequence(R"(\[\??[0-9;]*[0-9][0-9;]*[A-Za-z])");
  std::smatch m;
  if (std::regex_search(text, m, kSequence)) return "\"" + m.str() + "\"";
  return "";
}

// A private tmux server with one pane of 80 columns, killed at destruction.
class TmuxPane {
 public:
  explicit TmuxPane(const std::string& label)
      : socket_("kv-" + label + "-" + std::to_string(getpid())) {}
  ~TmuxPane() { tmux({"kill-server"}); }
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;

  RunResult tmux(std::vector<std::string> args) {
    std::vector<std::string> argv = {"tmux", "-u", "-L", socket_, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, {"TMUX_TMPDIR=" + sockets_.path()});
  }

  // Starts `program` in a fresh pane of `rows` rows, in `cwd`, with exactly
  // the environment `env` (NAME=value entries).
  bool start(int rows, const std::string& cwd, const std::vector<std::string>& env,
             const std::string& program) {
    rows_ = rows;
    std::vector<std::string> args = {"new-session", "-d",
                                     "-s",          "t",
                                     "-x",          std::to_string(kCols),
                                     "-y",          std::to_string(rows),
                                     "-c",          cwd,
                                     "--",          "sh",
                                     "-c",          "\"$@\"; printf EXIT=$?; exec sleep 60",
                                     "sh",          "env",
                                     "-i"};
    args.insert(args.end(), env.begin(), env.end());
    args.push_back(program);
    const RunResult r = tmux(args);
    start_error_ = r.output;
    return r.status == 0;
  }
  const std::string& start_error() const { return start_error_; }

  // The pane's rows, each padded to 80 cells.
  std::vector<std::u32string> rows() {
    const std::string text = capture(false);
    std::vector<std::u32string> out;
    size_t from = 0;
    while (static_cast<int>(out.size()) < rows_) {
      const size_t end = text.find('\n', from);
      std::u32string row = decode_utf8(std::string_view(text).substr(
          from, end == std::string::npos ? std::string::npos : end - from));
      if (row.size() < kCols) row.resize(kCols, U' ');
      out.push_back(row);
      if (end == std::string::npos) {
        from = text.size();
      } else {
        from = end + 1;
      }
    }
    return out;
  }
  // UTF-8 of cells [column, column + count) of a row (1-based).
  std::string cells(int row, int column, int count) {
    const std::vector<std::u32string> r = rows();
    return encode_utf8(r[static_cast<size_t>(row - 1)].substr(static_cast<size_t>(column - 1),
                                                              static_cast<size_t>(count)));
  }
  std::string row_text(int row) { return cells(row, 1, kCols); }
  // Every row's 80 cells one after another, for texts that wrap.
  std::string flat() {
    std::u32string all;
    for (const std::u32string& r : rows()) all += r;
    return encode_utf8(all);
  }
  std::string screen() {
    std::string all;
    for (const std::u32string& r : rows()) all += encode_utf8(r) + "\n";
    return all;
  }
  // The plain capture as tmux gives it.
  std::string capture(bool with_attributes) {
    std::vector<std::string> args = {"capture-pane", "-p", "-N", "-t", "t"};
    if (with_attributes) args.push_back("-e");
    return tmux(args).output;
  }
  Cell cell(int row, int column) {
    const auto grid = parse_cells(capture(true));
    const auto r = static_cast<size_t>(row - 1), c = static_cast<size_t>(column - 1);
    if (r >= grid.size() || c >= grid[r].size()) return Cell{};
    return grid[r][c];
  }

  bool wait_for(const std::function<bool()>& pred, double timeout_s = kScreenWait) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(timeout_s);
    for (;;) {
      if (pred()) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  bool wait_row(int row, const std::string& text, double timeout_s = kScreenWait) {
    return wait_for([&] { return row_text(row).find(text) != std::string::npos; }, timeout_s);
  }
  bool wait_anywhere(const std::string& text, double timeout_s = kScreenWait) {
    return wait_for([&] { return flat().find(text) != std::string::npos; }, timeout_s);
  }
  // The status the pane's command reported once the program ended.
  std::optional<int> wait_exit(double timeout_s = kScreenWait) {
    std::optional<int> status;
    wait_for(
        [&] {
          const std::string text = flat();
          const size_t at = text.find("EXIT=");
          if (at == std::string::npos) return false;
          int code = 0;
          const char* digits = text.c_str() + at + 5;
          // The number may not be drawn yet.
          if (std::from_chars(digits, text.c_str() + text.size(), code).ec != std::errc{})
            return false;
          status = code;
          return true;
        },
        timeout_s);
    return status;
  }

  void keys(const std::string& literal) { tmux({"send-keys", "-t", "t", "-l", literal}); }
  void key(const std::string& name) { tmux({"send-keys", "-t", "t", name}); }

 private:
  TempDir sockets_;  // TMUX_TMPDIR: the socket goes with it
  std::string socket_;
  int rows_ = 25;
  std::string start_error_;
};

// A port that a program opens: watch_opening before the start, then
// wait_opened sees the program discard the port's input (packet mode shows
// it to the far end); from then on every byte sent reaches the program.
void watch_opening(PortPair& port) {
  int on = 1;
  ioctl(port.master(), TIOCPKT, &on);
}

bool wait_opened(PortPair& port, double timeout_s = kScreenWait) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(timeout_s);
  bool seen = false;
  while (!seen) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{port.master(), POLLPRI | POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    unsigned char buf[64];
    if (::read(port.master(), buf, sizeof buf) > 0 && (buf[0] & TIOCPKT_FLUSHREAD) != 0)
      seen = true;
  }
  int off = 0;
  ioctl(port.master(), TIOCPKT, &off);
  return seen;
}

class Tmux : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmux_installed()) << "tmux is not installed (or not on PATH): these tests need it; "
                                     "scripts/install-deps.sh installs it";
  }

  static std::vector<std::string> environment(const TempDir& dir, const std::string& term,
                                              const std::string& com1, const std::string& com2) {
    return {"HOME=" + dir.path(), "PATH=/usr/bin:/bin", "TERM=" + term,
            "COM1=" + com1,       "COM2=" + com2,       "DRIVE_C=" + dir.path()};
  }
};

void expect_clean(TmuxPane& pane) {
  const std::string text = pane.capture(false);
  EXPECT_EQ(escape_garbage(text), "") << "escape garbage on the screen:\n" << text;
}

// KV360's help page under terminal types tmux can stand for. With colours
// both bars are black on grey and the page grey on blue; without them the
// bars are reverse video and no colour is sent; a terminal that cannot
// address its cursor gets a teletype transcript, where only the texts count.
TEST_F(Tmux, Kv360HelpPageUnderEachTerm) {
  enum class Look { kColour, kMonochrome, kTranscript };
  struct Case {
    std::string term;
    Look look;
  };
  const Case cases[] = {
      {"xterm-256color", Look::kColour}, {"screen", Look::kColour},
      {"tmux-256color", Look::kColour},  {"linux", Look::kColour},
      {"vt100", Look::kMonochrome},      {"dumb", Look::kTranscript},
  };
  // Help page rows and the text they start with.
  const std::pair<int, std::string> page_rows[] = {
      {1, std::string(12, ' ') + kKv360Title},
      {8, "    Les commandes reconnues sont:"},
      {10, "    ARR  ARM  ARA  AHG100G250  AHFD10D65000  T10"},
      {14, "La fonction T10 introduit une temporisation de 1s."},
      {25, e2e::session::kKeyPrompt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("TERM=" + c.term);
    TempDir dir;
    PortPair port;
    TmuxPane pane("kv360-" + c.term);
    ASSERT_TRUE(pane.start(25, dir.path(),
                           environment(dir, c.term, dir.path() + "/no-such-port", port.path()),
                           KV360_BIN))
        << pane.start_error();

    if (c.look == Look::kTranscript) {
      ASSERT_TRUE(pane.wait_anywhere(e2e::session::kKeyPrompt)) << pane.screen();
    } else {
      ASSERT_TRUE(pane.wait_row(25, e2e::session::kKeyPrompt)) << pane.screen();
      for (const auto& [row, text] : page_rows)
        EXPECT_EQ(pane.row_text(row).substr(0, text.size()), text) << "row " << row << "\n"
                                                                   << pane.screen();
    }
    expect_clean(pane);

    const Cell bar = pane.cell(1, 13), prompt = pane.cell(25, 2), page = pane.cell(8, 5);
    if (c.look == Look::kColour) {
      for (const Cell& cell : {bar, prompt}) {
        EXPECT_EQ(cell.fg, kBlack);
        EXPECT_EQ(cell.bg, kGrey);
      }
      EXPECT_EQ(page.fg, kGrey);
      EXPECT_EQ(page.bg, kBlue);
    } else if (c.look == Look::kMonochrome) {
      for (const Cell& cell : {bar, prompt}) {
        EXPECT_TRUE(cell.reverse) << "a bar without colours is reverse video";
        EXPECT_EQ(cell.fg, kDefault);
        EXPECT_EQ(cell.bg, kDefault);
      }
      EXPECT_FALSE(page.reverse);
      EXPECT_EQ(page.fg, kDefault);
      EXPECT_EQ(page.bg, kDefault);
    }

    // A key brings the file prompt; an empty name ends the program.
    pane.keys(" ");
    if (c.look == Look::kTranscript) {
      ASSERT_TRUE(pane.wait_anywhere(e2e::session::kFilePrompt)) << pane.screen();
    } else {
      ASSERT_TRUE(pane.wait_row(25, e2e::session::kFilePrompt)) << pane.screen();
    }
    pane.key("Enter");
    EXPECT_EQ(pane.wait_exit(), 0) << pane.screen();
    expect_clean(pane);
  }
}

// In an 80x24 window the title bar is left out and every prompt stands on
// the last row, the typed name with it.
TEST_F(Tmux, At80x24Kv360sPromptsAndTypedNameAreOnTheLastRow) {
  TempDir dir;
  PortPair port;
  TmuxPane pane("kv360-24");
  ASSERT_TRUE(pane.start(
      24, dir.path(), environment(dir, "xterm-256color", dir.path() + "/no-such-port", port.path()),
      KV360_BIN))
      << pane.start_error();
  ASSERT_TRUE(pane.wait_row(24, e2e::session::kKeyPrompt)) << pane.screen();
  EXPECT_EQ(pane.flat().find(kKv360Title), std::string::npos) << pane.screen();
  EXPECT_EQ(pane.row_text(7).substr(0, 33), "    Les commandes reconnues sont:") << pane.screen();
  pane.keys(" ");
  ASSERT_TRUE(pane.wait_row(24, e2e::session::kFilePrompt)) << pane.screen();
  pane.keys("essai.dat");
  ASSERT_TRUE(pane.wait_row(24, e2e::session::kFilePrompt + "essai.dat")) << pane.screen();
  expect_clean(pane);
  pane.key("Escape");  // the editor's erase
  ASSERT_TRUE(pane.wait_for([&] { return pane.row_text(24).find("essai") == std::string::npos; }))
      << pane.screen();
  pane.key("Enter");
  EXPECT_EQ(pane.wait_exit(), 0) << pane.screen();
}

TEST_F(Tmux, At80x24PortvuesHelpLineIsOnTheLastRow) {
  TempDir dir;
  PortPair com1, com2;
  dir.write("PORTVUE.CFG", "COM2:9600,N,8,1\r\n");
  dir.write("SECOURS1.CFG", "COM1:9600,N,8,1\r\n");
  TmuxPane pane("portvue-24");
  watch_opening(com2);
  ASSERT_TRUE(pane.start(24, dir.path(),
                         environment(dir, "xterm-256color", com1.path(), com2.path()), PORTVUE_BIN))
      << pane.start_error();
  ASSERT_TRUE(wait_opened(com2)) << pane.screen();
  ASSERT_TRUE(pane.wait_row(24, kPortvueHelp)) << pane.screen();
  EXPECT_EQ(pane.cells(24, kHelpColumn, static_cast<int>(kPortvueHelp.size())), kPortvueHelp)
      << pane.screen();
  EXPECT_NE(pane.row_text(1).find(kPortvueTitle), std::string::npos) << pane.screen();
  com2.send("A");
  ASSERT_TRUE(pane.wait_for([&] { return pane.cells(3, 3, 2) == "41"; })) << pane.screen();
  EXPECT_EQ(pane.cells(3, 58, 1), "A") << pane.screen();
  expect_clean(pane);
  pane.key("Escape");
  EXPECT_EQ(pane.wait_exit(), 0) << pane.screen();
}

// A byte from the line in the grid, with colours and without; Esc ends the
// monitor with status 0 and its last screen stays in the pane.
TEST_F(Tmux, PortvueGridUnderEachTermAndItsLastScreenAfterEsc) {
  struct Case {
    std::string term;
    bool colour;
  };
  const Case cases[] = {{"xterm-256color", true}, {"vt100", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("TERM=" + c.term);
    TempDir dir;
    PortPair com1, com2;
    dir.write("PORTVUE.CFG", "COM2:9600,N,8,1\r\n");
    dir.write("SECOURS1.CFG", "COM1:9600,N,8,1\r\n");
    TmuxPane pane("portvue-" + c.term);
    watch_opening(com2);
    ASSERT_TRUE(
        pane.start(25, dir.path(), environment(dir, c.term, com1.path(), com2.path()), PORTVUE_BIN))
        << pane.start_error();
    ASSERT_TRUE(wait_opened(com2)) << pane.screen();
    ASSERT_TRUE(pane.wait_row(25, kPortvueHelp)) << pane.screen();
    EXPECT_EQ(pane.row_text(2).substr(10, kPortvueTitle.size()), kPortvueTitle) << pane.screen();
    EXPECT_EQ(pane.cells(25, kHelpColumn, static_cast<int>(kPortvueHelp.size())), kPortvueHelp)
        << pane.screen();

    com2.send("A");
    ASSERT_TRUE(pane.wait_for([&] { return pane.cells(4, 3, 2) == "41"; })) << pane.screen();
    EXPECT_EQ(pane.cells(4, 3, 3), "41 ") << pane.screen();
    EXPECT_EQ(pane.cells(4, 58, 1), "A") << pane.screen();
    expect_clean(pane);

    // The title and the help line are bright white on blue, the grid grey on
    // blue; without colours bright is bold and nothing is reversed.
    const Cell title = pane.cell(2, 11), help = pane.cell(25, 9), digit = pane.cell(4, 3),
               sign = pane.cell(4, 58);
    if (c.colour) {
      for (const Cell& cell : {title, help}) {
        EXPECT_EQ(cell.fg, kWhite);
        EXPECT_EQ(cell.bg, kBlue);
      }
      for (const Cell& cell : {digit, sign}) {
        EXPECT_EQ(cell.fg, kGrey);
        EXPECT_EQ(cell.bg, kBlue);
      }
    } else {
      for (const Cell& cell : {title, help}) {
        EXPECT_TRUE(cell.bold) << "bright without colours is bold";
        EXPECT_FALSE(cell.reverse);
      }
      for (const Cell& cell : {digit, sign}) {
        EXPECT_FALSE(cell.bold);
        EXPECT_FALSE(cell.reverse);
      }
      for (const Cell& cell : {title, help, digit, sign}) {
        EXPECT_EQ(cell.fg, kDefault);
        EXPECT_EQ(cell.bg, kDefault);
      }
    }

    pane.key("Escape");
    EXPECT_EQ(pane.wait_exit(), 0) << pane.screen();
    // The pane's command writes its report where the program left the
    // cursor, row 24, below the grid it kept.
    EXPECT_EQ(pane.row_text(24).substr(0, 6), "EXIT=0") << pane.screen();
    EXPECT_EQ(pane.row_text(2).substr(10, kPortvueTitle.size()), kPortvueTitle) << pane.screen();
    EXPECT_EQ(pane.cells(4, 3, 3), "41 ") << pane.screen();
    EXPECT_EQ(pane.cells(4, 58, 1), "A") << pane.screen();
    expect_clean(pane);
  }
}

// ---------------------------------------------------------------- the end

// KV360's last screen at each way out, in panes of 80x25, 80x24 and 80x30:
// no row of it moves, and the shell's report ("EXIT=0", written where its
// prompt would go) has a row of its own with nothing of the program's text
// behind it: row 26 of a taller pane, else the cursor's row when the program
// ended at the start of a blank row, else the pane's last row.
class TmuxEnd : public Tmux {
 protected:
  static constexpr int kRows[] = {25, 24, 30};
  static int bottom_row(int rows) { return rows == 24 ? 24 : 25; }

  // KV360 with a card on COM2 and `file` as fin.dat, up to its file prompt
  // with `name` typed.
  struct Kv360 {
    TempDir dir;
    PortPair com2;
    e2e::session::EchoCard card{com2, e2e::session::EchoCard::Script{}};
    TmuxPane pane{"kv360-end"};
  };
  static void start(Kv360& k, int rows, const std::string& file, const std::string& name) {
    k.dir.write("fin.dat", file);
    ASSERT_TRUE(k.pane.start(
        rows, k.dir.path(),
        environment(k.dir, "xterm-256color", k.dir.path() + "/no-such-port", k.com2.path()),
        KV360_BIN))
        << k.pane.start_error();
    ASSERT_TRUE(k.pane.wait_row(bottom_row(rows), e2e::session::kKeyPrompt)) << k.pane.screen();
    k.pane.keys(" ");
    ASSERT_TRUE(k.pane.wait_row(bottom_row(rows), e2e::session::kFilePrompt)) << k.pane.screen();
    k.pane.keys(name);
    ASSERT_TRUE(k.pane.wait_row(bottom_row(rows), e2e::session::kFilePrompt + name))
        << k.pane.screen();
  }

  // Rows 1 to `last` as text, one line each.
  static std::string rows_up_to(const std::vector<std::u32string>& rows, int last) {
    std::string out;
    for (int row = 1; row <= last; ++row)
      out += encode_utf8(rows[static_cast<size_t>(row - 1)]) + "\n";
    return out;
  }

  // After the end: rows 1 to `kept_to` as in `before`, and row `prompt`
  // holding the shell's report alone, or the failed run's line on standard
  // error (`said`) with the shell's report on the row below it.
  static void expect_last_screen(TmuxPane& pane, const std::vector<std::u32string>& before,
                                 int kept_to, int prompt, int status = 0,
                                 const std::string& said = "") {
    ASSERT_EQ(pane.wait_exit(), status) << pane.screen();
    EXPECT_EQ(rows_up_to(pane.rows(), kept_to), rows_up_to(before, kept_to)) << "rows moved";
    if (!said.empty()) {
      EXPECT_TRUE(pane.row_text(prompt++).starts_with(said)) << pane.screen();
    }
    const std::string exit_text = "EXIT=" + std::to_string(status);
    EXPECT_EQ(pane.row_text(prompt), exit_text + std::string(kCols - exit_text.size(), ' '))
        << pane.screen();
    expect_clean(pane);
  }

  // The program in the pane: the child of the pane's shell.
  static pid_t program_pid(TmuxPane& pane) {
    std::istringstream shell(pane.tmux({"display", "-p", "-t", "t", "#{pane_pid}"}).output);
    int pid = 0;
    shell >> pid;
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                           "/children");
    int child = 0;
    children >> child;
    return child;
  }
};

// The final key after the end of the file answers the prompt on the bottom
// row, which the shell gets.
TEST_F(TmuxEnd, Kv360FinalKey) {
  for (int rows : kRows) {
    SCOPED_TRACE(std::to_string(rows) + " rows");
    Kv360 k;
    start(k, rows, "'un commentaire\r\n", "fin.dat");
    k.pane.key("Enter");
    ASSERT_TRUE(k.pane.wait_anywhere(e2e::session::kEndBanner)) << k.pane.screen();
    ASSERT_TRUE(k.pane.wait_row(bottom_row(rows), e2e::session::kKeyPrompt)) << k.pane.screen();
    const std::vector<std::u32string> before = k.pane.rows();
    k.pane.keys(" ");
    expect_last_screen(k.pane, before, bottom_row(rows) - 1, rows > 25 ? 26 : bottom_row(rows));
  }
}

// Esc between entries resets the card; the key after the reset ends the run.
TEST_F(TmuxEnd, Kv360EscDuringTheRun) {
  std::string file = "'debut\r\n";
  for (int i = 0; i < 600; ++i) file += "T1\r\n";
  for (int rows : kRows) {
    SCOPED_TRACE(std::to_string(rows) + " rows");
    Kv360 k;
    start(k, rows, file, "fin.dat");
    k.pane.key("Enter");
    ASSERT_TRUE(k.pane.wait_anywhere("debut")) << k.pane.screen();
    k.pane.key("Escape");
    ASSERT_TRUE(k.pane.wait_anywhere(e2e::session::kResetHeading)) << k.pane.screen();
    ASSERT_TRUE(k.pane.wait_row(bottom_row(rows), e2e::session::kKeyPrompt)) << k.pane.screen();
    const std::vector<std::u32string> before = k.pane.rows();
    k.pane.keys(" ");
    expect_last_screen(k.pane, before, bottom_row(rows) - 1, rows > 25 ? 26 : bottom_row(rows));
  }
}

// The error report's key clears the window under the title bar; the shell's
// report takes the first row of it.
TEST_F(TmuxEnd, Kv360Report) {
  for (int rows : kRows) {
    SCOPED_TRACE(std::to_string(rows) + " rows");
    Kv360 k;
    start(k, rows, "", "absent.dat");
    k.pane.key("Enter");
    ASSERT_TRUE(k.pane.wait_anywhere(e2e::session::kErrorHeading + " 53 ")) << k.pane.screen();
    ASSERT_TRUE(k.pane.wait_row(bottom_row(rows), e2e::session::kKeyPrompt)) << k.pane.screen();
    const std::vector<std::u32string> before = k.pane.rows();
    k.pane.keys(" ");
    const int kept = rows == 24 ? 0 : 1;  // the title bar, where it is shown
    expect_last_screen(k.pane, before, kept, rows > 25 ? 26 : kept + 1, 53, "kv360: error 53: ");
  }
}

// SIGTERM at the file prompt, the cursor behind the typed name on the bottom
// row: the rows above stay, the bottom row goes to the shell, cleared.
TEST_F(TmuxEnd, Kv360Signal) {
  for (int rows : kRows) {
    SCOPED_TRACE(std::to_string(rows) + " rows");
    Kv360 k;
    start(k, rows, "", "abc");
    const std::vector<std::u32string> before = k.pane.rows();
    const pid_t pid = program_pid(k.pane);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    expect_last_screen(k.pane, before, rows > 25 ? 25 : bottom_row(rows) - 1,
                       rows > 25 ? 26 : bottom_row(rows));
  }
}

}  // namespace
