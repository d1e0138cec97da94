// End-to-end tests of portvue: the real program in an 80x25 pty, its serial
// ports pty pairs (COM2 the primary port, COM1 the fallback), its
// configuration files in a temporary working directory.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/session.h"

namespace {

using e2e::session::flat;
using e2e::session::kPressKey;

using e2e::PortPair;
using e2e::TempDir;
using e2e::Terminal;
using e2e::session::hex_cells;
using e2e::session::sign_of;

// Palette indexes the terminal receives for the PC colours the monitor uses
// (PC blue is ANSI 4, PC light cyan ANSI 14).
constexpr int kBlack = 0, kBlue = 4, kGrey = 7, kLightCyan = 14, kWhite = 15;

const std::string kF1 = "\x1bOP";
const std::string kF2 = "\x1bOQ";
const std::string kTitle = "    ** LECTEUR du COM(X) affichage en HEXA      24/02/94  **   ";
const std::string kHelp = " APPUYER SUR [Ech] POUR FINIR .. SUR [F1] POUR ENTRER UNE CHAINE /COMx ";
const std::string kPrimary = "com2:9600,n,8,1\r\n";
const std::string kFallback = "COM1:9600,N,8,1\r\n";

std::string blanks(size_t n) { return std::string(n, ' '); }

// UTF-8 of cells [column, column + count) of a row.
std::string cells(Terminal& t, int row, int column, int count) {
  return t.cells_text(row, column, count);
}

// The screen as one text, rows run together, for texts that wrap.

bool row_colours(Terminal& t, int row, int first, int last, int fg, int bg) {
  for (int c = first; c <= last; ++c) {
    const e2e::CellInfo cell = t.cell(row, c);
    if (cell.bg != bg || (fg >= 0 && cell.fg != fg)) return false;
  }
  return true;
}

// One run of portvue with its two ports and its working directory.
class Portvue {
 public:
  PortPair com1, com2;
  TempDir dir;
  std::unique_ptr<Terminal> term;

  // nullopt leaves the file out.
  void configs(const std::optional<std::string>& primary,
               const std::optional<std::string>& fallback) {
    if (primary) dir.write("PORTVUE.CFG", *primary);
    if (fallback) dir.write("SECOURS1.CFG", *fallback);
  }

  // Starts the program. Both ports are put in packet mode first, so that
  // wait_opened can see the moment the program discards the port's input,
  // after which every byte sent is received.
  void launch(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {},
              const std::string& cwd = "") {
    for (PortPair* p : {&com1, &com2}) {
      int on = 1;
      ioctl(p->master(), TIOCPKT, &on);
    }
    env["COM1"] = com1.path();
    env["COM2"] = com2.path();
    e2e::Options o;
    o.program = PORTVUE_BIN;
    o.args = std::move(args);
    o.env = std::move(env);
    o.cwd = cwd.empty() ? dir.path() : cwd;
    o.stderr_path = dir.path() + "/stderr";
    term = std::make_unique<Terminal>(o);
  }
  // What the program wrote on its standard error.
  std::string standard_error() { return e2e::session::file_text(dir.path() + "/stderr"); }

  // True once the program has opened the port: the opening discards the
  // port's input, which packet mode reports to the far end. The port leaves
  // packet mode then, so that its bytes are read plainly again.
  bool opened(PortPair& port) {
    bool& seen = &port == &com1 ? com1_opened_ : com2_opened_;
    pollfd p{port.master(), POLLPRI | POLLIN, 0};
    while (!seen && ::poll(&p, 1, 0) > 0) {
      unsigned char buf[64];
      if (::read(port.master(), buf, sizeof buf) <= 0) break;
      if (buf[0] & TIOCPKT_FLUSHREAD) {
        seen = true;
        int off = 0;
        ioctl(port.master(), TIOCPKT, &off);
      }
    }
    return seen;
  }
  bool wait_opened(PortPair& port, double timeout_s = 10) {
    return term->wait_for([&] { return opened(port); }, timeout_s);
  }
  // The report of an untrapped failure has come and waits for its key.
  bool wait_report() {
    return term->wait_for([&] { return flat(*term).find(kPressKey) != std::string::npos; });
  }
  // Keys typed during the report's short pause are discarded: type until the
  // program has ended.
  std::optional<int> answer_report() {
    term->wait_for(
        [&] {
          term->send_keys("x");
          return !term->running();
        },
        5);
    return term->wait_exit(1);
  }

  // Default run: PORTVUE.CFG on COM2, SECOURS1.CFG on COM1, the monitor polling.
  void start_normal(const std::string& primary = kPrimary) {
    configs(primary, kFallback);
    launch();
    ASSERT_TRUE(wait_opened(com2)) << term->screen_text();
  }

  Terminal& t() { return *term; }
  bool wait_cells(int row, int column, const std::string& text, double timeout_s = 10) {
    return term->wait_for(
        [&] { return cells(*term, row, column, static_cast<int>(text.size())) == text; },
        timeout_s);
  }
  size_t bells() const { return e2e::session::bells(*term); }
  bool wait_bells(size_t n) {
    return term->wait_for([&] { return bells() >= n; }, 10);
  }
  void key(const std::string& k) { term->send_keys(k); }

 private:
  bool com1_opened_ = false, com2_opened_ = false;
};

// The frame: title, the blank grey-on-blue grid window over the start-up
// notice, and row 25 where the help line covers the configuration line up to
// column 75. The configuration line here is 44 characters, so its last three,
// upper-cased, stand in columns 76-78, its trailing blank in 79.
TEST(Portvue, StartupScreen) {
  Portvue pv;
  pv.start_normal("com2:9600,n,8,1,cs1000,ds1000,op10000,tb1,rs\r\nignored\r\n");
  Terminal& t = pv.t();
  ASSERT_TRUE(t.wait_text(25, kHelp));
  EXPECT_EQ(t.row_text(1), blanks(80));
  EXPECT_EQ(t.row_text(2), blanks(6) + kTitle + blanks(11));
  EXPECT_TRUE(row_colours(t, 2, 7, 69, kWhite, kBlue));
  EXPECT_TRUE(row_colours(t, 2, 1, 6, -1, kBlack));
  EXPECT_TRUE(row_colours(t, 2, 70, 80, -1, kBlack));
  EXPECT_EQ(t.row_text(3), blanks(80));
  EXPECT_TRUE(row_colours(t, 3, 1, 80, -1, kBlack));
  for (int row = 4; row <= 23; ++row) {
    EXPECT_EQ(t.row_text(row), blanks(80)) << "row " << row;  // 22 held the notice
    EXPECT_TRUE(row_colours(t, row, 1, 80, kGrey, kBlue)) << "row " << row;
  }
  EXPECT_EQ(t.row_text(24), blanks(80));
  EXPECT_TRUE(row_colours(t, 24, 1, 80, -1, kBlack));
  EXPECT_EQ(t.row_text(25), blanks(4) + kHelp + ",RS" + blanks(2));
  EXPECT_TRUE(row_colours(t, 25, 1, 4, -1, kBlack));
  EXPECT_TRUE(row_colours(t, 25, 5, 75, kWhite, kBlue));
  EXPECT_TRUE(row_colours(t, 25, 76, 79, kGrey, kBlue));
  EXPECT_TRUE(row_colours(t, 25, 80, 80, -1, kBlack));
}

// Digits and signs of single bytes, in grey on blue from column 3 of row 4.
TEST(Portvue, CellsShowHexAndSign) {
  Portvue pv;
  pv.start_normal();
  const std::string bytes("\x00\x0e\x0f\x41\xff\x1c\x82\x7f", 8);
  pv.com2.send(bytes);
  ASSERT_TRUE(pv.wait_cells(4, 3, hex_cells(bytes))) << pv.t().row_text(4);
  // 00 and 0E show ".", 0F its sun glyph, FF ".", 1C moves the cursor and
  // leaves its column blank; 82 and 7F show their code page 850 glyphs.
  EXPECT_EQ(cells(pv.t(), 4, 58, 8), "..☼A. é⌂");
  EXPECT_TRUE(row_colours(pv.t(), 4, 3, 26, kGrey, kBlue));
  EXPECT_TRUE(row_colours(pv.t(), 4, 58, 65, kGrey, kBlue));
}

// A row begun by the grid holds 18 cells from column 3; a row begun after a
// sequence holds 19 from column 1, the blank of its 19th cell over the sign
// of its first.
TEST(Portvue, RowGeometry) {
  Portvue pv;
  pv.start_normal();
  Terminal& t = pv.t();
  std::string first;
  for (int i = 1; i <= 19; ++i) first += static_cast<char>('@' + i);  // A..S
  pv.com2.send(first);
  ASSERT_TRUE(pv.wait_cells(5, 3, hex_cells(first.substr(18))));
  EXPECT_EQ(cells(t, 4, 3, 54), hex_cells(first.substr(0, 18)));
  EXPECT_EQ(cells(t, 4, 57, 20), " " + first.substr(0, 18) + " ");
  EXPECT_EQ(cells(t, 5, 58, 1), "S");

  pv.key(kF1);
  ASSERT_TRUE(t.wait_text(6, "SEQUENCE -> "));
  pv.key("\r");
  ASSERT_TRUE(pv.wait_cells(7, 1, "."));
  std::string second;
  for (int i = 0; i < 20; ++i) second += static_cast<char>('a' + i);  // a..t
  pv.com2.send(second);
  ASSERT_TRUE(pv.wait_cells(8, 3, hex_cells("t")));
  EXPECT_EQ(cells(t, 7, 1, 57), hex_cells(second.substr(0, 19)));
  EXPECT_EQ(cells(t, 7, 57, 20), " " + second.substr(1, 18) + " ");
}

// When a row finishes on row 23 the window scrolls and the grid goes on in
// the blank row 23; nothing outside rows 4-23 moves.
TEST(Portvue, GridScrollsAtRow23) {
  Portvue pv;
  pv.start_normal();
  Terminal& t = pv.t();
  std::string bytes;
  for (int i = 0; i < 361; ++i) bytes += static_cast<char>(i % 256);
  pv.com2.send(bytes);
  ASSERT_TRUE(pv.wait_cells(23, 3, hex_cells(bytes.substr(360)))) << t.screen_text();
  EXPECT_EQ(cells(t, 4, 3, 54), hex_cells(bytes.substr(18, 18)));  // row 4 scrolled out
  EXPECT_EQ(cells(t, 22, 3, 54), hex_cells(bytes.substr(342, 18)));
  EXPECT_EQ(cells(t, 23, 6, 52), blanks(52));
  EXPECT_EQ(cells(t, 23, 58, 23), "h" + blanks(22));
  EXPECT_TRUE(row_colours(t, 23, 1, 80, -1, kBlue));
  EXPECT_EQ(t.row_text(2), blanks(6) + kTitle + blanks(11));
  EXPECT_EQ(t.row_text(24), blanks(80));
  EXPECT_EQ(t.row_text(25), blanks(4) + kHelp + blanks(5));
}

// Keys typed in the poll loop go on the wire at once and show at the next
// cell in light cyan, with "." in its character column; received bytes go on
// in grey.
TEST(Portvue, TypedKeysAreSentAndShown) {
  Portvue pv;
  pv.start_normal();
  Terminal& t = pv.t();
  pv.key("A");
  ASSERT_TRUE(pv.com2.wait_bytes(1));
  EXPECT_EQ(pv.com2.received(), "A");
  ASSERT_TRUE(pv.wait_cells(4, 58, "."));
  EXPECT_EQ(cells(t, 4, 3, 1), "A");
  EXPECT_EQ(t.cell(4, 3).fg, kLightCyan);
  EXPECT_EQ(t.cell(4, 58).fg, kLightCyan);

  pv.key(kF2);  // an extended key: NUL and its scan code, two characters
  ASSERT_TRUE(pv.com2.wait_bytes(3));
  EXPECT_EQ(pv.com2.received(), std::string("A\0<", 3));
  ASSERT_TRUE(pv.wait_cells(4, 59, "."));
  EXPECT_EQ(cells(t, 4, 6, 2), " <");

  pv.com2.send("Z");
  ASSERT_TRUE(pv.wait_cells(4, 9, "5A "));
  EXPECT_EQ(t.cell(4, 9).fg, kGrey);
  EXPECT_EQ(cells(t, 4, 60, 1), "Z");
}

// F1 opens a sequence: each key echoed (codes below 32 or above 127 as their
// number in parentheses), nothing sent before Enter, then one "." per byte
// from column 57 and the bytes in order; a "." in grey starts the next row.
TEST(Portvue, SequenceEntry) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> keys;  // key, its echo
    std::string wire;
  };
  const std::vector<Case> cases = {
      {{{"\r", "( 13)"}}, "\r"},
      {{{"A", "A"}, {"B", "B"}, {"\r", "( 13)"}}, "AB\r"},
      {{{kF2, "( 0)"}, {"\r", "( 13)"}}, std::string("\0<\r", 3)},
      {{{"é", "( 130)"}, {"\r", "( 13)"}}, "\x82\r"},  // above 127: its number
      // Esc and Backspace are data like any other key.
      {{{"\x1b", "( 27)"}, {"\x08", "( 8)"}, {"\r", "( 13)"}}, "\x1b\x08\r"},
  };
  Portvue pv;
  pv.start_normal();
  Terminal& t = pv.t();
  int row = 5;  // each sequence takes its row and the row of the "." below it
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire.size());
    pv.com2.clear_received();
    pv.key(kF1);
    ASSERT_TRUE(t.wait_text(row, "SEQUENCE -> "));
    std::string echo;
    for (const auto& [k, shown] : c.keys) {
      if (k == "\r") {
        EXPECT_EQ(pv.com2.received(), "");  // nothing sent before Enter
      }
      pv.key(k);
      echo += shown;
      ASSERT_TRUE(pv.wait_cells(row, 13, echo)) << t.row_text(row);
    }
    ASSERT_TRUE(pv.com2.wait_bytes(c.wire.size()));
    EXPECT_EQ(pv.com2.received(), c.wire);
    ASSERT_TRUE(pv.wait_cells(row + 1, 1, "."));
    EXPECT_EQ(cells(t, row, 57, static_cast<int>(c.wire.size()) + 1),
              std::string(c.wire.size(), '.') + " ");
    EXPECT_EQ(t.cell(row, 1).fg, kLightCyan);
    EXPECT_EQ(t.cell(row, 57).fg, kLightCyan);
    EXPECT_EQ(t.cell(row + 1, 1).fg, kGrey);
    row += 2;
  }
  // The grid goes on from column 1 of the "." row, over the ".".
  pv.com2.send("\x42");
  ASSERT_TRUE(pv.wait_cells(row - 1, 1, "42 "));
}

// Esc: the grid stays, rows 24 and 25 are blank grey on black, the cursor at
// row 24, column 1, exit status 0.
TEST(Portvue, EscEndsKeepingTheGrid) {
  Portvue pv;
  pv.start_normal();
  Terminal& t = pv.t();
  pv.com2.send("AB");
  ASSERT_TRUE(pv.wait_cells(4, 3, "41 42 "));
  pv.key("\x1b");
  EXPECT_EQ(t.wait_exit(5), 0);
  EXPECT_EQ(t.row_text(2), blanks(6) + kTitle + blanks(11));
  EXPECT_EQ(cells(t, 4, 3, 6), "41 42 ");
  for (int row : {24, 25}) {
    EXPECT_EQ(t.row_text(row), blanks(80));
    EXPECT_TRUE(row_colours(t, row, 1, 80, kGrey, kBlack)) << "row " << row;
  }
  EXPECT_EQ(t.cursor(), std::make_pair(24, 1));
}

// Whatever is wrong with PORTVUE.CFG, the frame is complete, two tones sound,
// the port of SECOURS1.CFG opens and the grid starts at row 5, column 3. A
// line naming a file is refused like any bad device string: typed keys go to
// the fallback port and never into the file.
TEST(Portvue, UnusablePrimaryRunsOnFallback) {
  struct Case {
    const char* what;
    std::optional<std::string> primary;
  };
  const std::vector<Case> cases = {
      {"refused device string", "COM2:9600,E,8,1\r\n"},
      {"unknown port", "COM3:9600,N,8,1\r\n"},
      {"missing", std::nullopt},
      {"empty", ""},
      {"a directory", std::nullopt},
      {"names a file", "DATA.BIN\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Portvue pv;
    pv.configs(c.primary, kFallback);
    if (std::string(c.what) == "a directory")
      std::filesystem::create_directory(pv.dir.path() + "/PORTVUE.CFG");
    pv.dir.write("DATA.BIN", "data");
    pv.launch();
    ASSERT_TRUE(pv.wait_opened(pv.com1)) << pv.t().screen_text();
    Terminal& t = pv.t();
    ASSERT_TRUE(pv.wait_bells(2));
    EXPECT_EQ(t.row_text(2), blanks(6) + kTitle + blanks(11));
    EXPECT_EQ(t.row_text(25).substr(4, kHelp.size()), kHelp);
    EXPECT_TRUE(row_colours(t, 22, 1, 80, kGrey, kBlue));
    pv.com1.send("\x41");
    ASSERT_TRUE(pv.wait_cells(5, 3, "41 ")) << t.screen_text();
    pv.key("Z");
    ASSERT_TRUE(pv.com1.wait_bytes(1));
    EXPECT_EQ(pv.com1.received(), "Z");
    std::ifstream data(pv.dir.path() + "/DATA.BIN");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(data), {}), "data");
    EXPECT_EQ(pv.bells(), 2u);
    // A recovery is not an end: Esc ends the run as a success, nothing said.
    pv.key("\x1b");
    EXPECT_EQ(t.wait_exit(5), 0);
    EXPECT_EQ(pv.standard_error(), "");
  }
}

// Configuration files with LF line ends, as editors on this host write them:
// the first line ends at its LF, and the lines after it have no effect.
TEST(Portvue, LfLineEndsEndTheConfigurationLine) {
  Portvue pv;
  pv.configs("com2:9600,n,8,1\nCOM1:garbage\n", "COM1:9600,N,8,1\n");
  pv.launch();
  ASSERT_TRUE(pv.wait_opened(pv.com2)) << pv.t().screen_text();
  pv.com2.send("\x41");
  ASSERT_TRUE(pv.wait_cells(4, 3, "41 ")) << pv.t().screen_text();  // no recovery
  EXPECT_EQ(pv.bells(), 0u);
}

// When SECOURS1.CFG fails as well, the program ends with the report of the
// failure and waits for a key; then the failure is said on standard error
// with what failed, and the exit status is its number.
TEST(Portvue, UnusableFallbackEndsWithReport) {
  struct Case {
    std::optional<std::string> fallback;
    std::string message;
    int number;
    std::string said;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "Fichier non trouvé", 53,
       "portvue: error 53: Fichier non trouvé: SECOURS1.CFG: No such file or directory\n"},
      {"COM1:9600,N,8,1,XY\r\n", "Nom de fichier incorrect", 64,
       "portvue: error 64: Nom de fichier incorrect: COM1:9600,N,8,1,XY\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Portvue pv;
    pv.configs(std::nullopt, c.fallback);
    pv.launch();
    Terminal& t = pv.t();
    ASSERT_TRUE(pv.wait_report()) << t.screen_text();
    EXPECT_NE(flat(t).find(c.message +
                           " dans ligne Pas de numéro de ligne dans module PORTVUE  à l'adresse "),
              std::string::npos)
        << t.screen_text();
    EXPECT_TRUE(t.running());  // the key wait
    EXPECT_EQ(pv.answer_report(), c.number);
    EXPECT_EQ(pv.standard_error(), c.said);
  }
}

// 600 bytes arriving while a sequence is typed overflow the 512-byte receive
// buffer: the first read after Enter fails, nothing of them is shown, and the
// recovery moves on to COM1. With the grid on its last row, the sequence and
// the recovery scroll the window: the sequence row ends on row 20, its "." on
// 21 and "[ERREUR] " on 22, and the grid goes on in the blank row 23.
TEST(Portvue, OverflowDuringSequenceRecovers) {
  Portvue pv;
  pv.start_normal();
  Terminal& t = pv.t();
  std::string fill;
  for (int i = 0; i < 19 * 18; ++i) fill += static_cast<char>('0' + i % 10);
  pv.com2.send(fill);
  ASSERT_TRUE(pv.wait_cells(22, 54, hex_cells(fill.substr(fill.size() - 1))));
  pv.key(kF1);
  ASSERT_TRUE(t.wait_text(23, "SEQUENCE -> "));
  pv.com2.send(std::string(600, 'x'));
  pv.key("X");
  ASSERT_TRUE(pv.wait_cells(23, 13, "X"));
  pv.key("\r");
  ASSERT_TRUE(pv.wait_opened(pv.com1)) << t.screen_text();
  ASSERT_TRUE(pv.wait_bells(2));
  ASSERT_TRUE(pv.com2.wait_bytes(2));
  EXPECT_EQ(pv.com2.received(), "X\r");
  pv.com1.send("\x41");
  ASSERT_TRUE(pv.wait_cells(23, 1, "41 ")) << t.screen_text();
  EXPECT_EQ(t.row_text(20).substr(0, 20), "SEQUENCE -> X( 13)  ");
  EXPECT_EQ(cells(t, 20, 57, 3), ".. ");
  EXPECT_EQ(t.row_text(21), "." + blanks(79));  // no received cell shown
  EXPECT_EQ(t.row_text(22), "[ERREUR] " + blanks(71));
  EXPECT_EQ(cells(t, 19, 3, 54), hex_cells(fill.substr(fill.size() - 18)));
}

// A port whose far end goes away fails at the first send after the layer has
// seen the hang-up (a key typed before that is still queued and shown): the
// failing key is not shown, the recovery opens COM1 one row down with the
// colours left light cyan. When SECOURS1.CFG names the vanished port, the
// recovery cannot open it and the program ends with the report.
TEST(Portvue, VanishedPort) {
  {
    SCOPED_TRACE("fallback present");
    Portvue pv;
    pv.start_normal();
    Terminal& t = pv.t();
    pv.com2.close_master();
    // A monitor that only watches learns of the hang-up by itself.
    ASSERT_TRUE(pv.wait_opened(pv.com1)) << t.screen_text();
    ASSERT_TRUE(pv.wait_bells(2));
    EXPECT_EQ(cells(t, 5, 3, 3), "   ");
    pv.com1.send("\x41");
    ASSERT_TRUE(pv.wait_cells(5, 3, "41 ")) << t.screen_text();
  }
  {
    SCOPED_TRACE("fallback is the vanished port");
    Portvue pv;
    pv.configs(kPrimary, kPrimary);
    pv.launch();
    ASSERT_TRUE(pv.wait_opened(pv.com2));
    Terminal& t = pv.t();
    pv.com2.close_master();
    ASSERT_TRUE(t.wait_for([&] {
      if (flat(t).find(kPressKey) != std::string::npos) return true;
      pv.key("A");  // until a send meets the hang-up
      return false;
    })) << t.screen_text();
    EXPECT_NE(flat(t).find("module PORTVUE  à l'adresse "), std::string::npos) << t.screen_text();
    EXPECT_EQ(pv.answer_report(), 68);  // the vanished port cannot be opened again
  }
}

// Anything typed after the program's name changes to C:\ATELIER8\ZK_BIN
// before the configuration is read: the files there are used, and nothing the
// change of directory printed stays on the screen.
TEST(Portvue, CommandTailChangesDirectory) {
  Portvue pv;
  TempDir drive_c;
  const std::string bin = drive_c.path() + "/ATELIER8/ZK_BIN";
  std::filesystem::create_directories(bin);
  std::ofstream(bin + "/PORTVUE.CFG", std::ios::binary) << kPrimary;
  std::ofstream(bin + "/SECOURS1.CFG", std::ios::binary) << kFallback;
  pv.launch({"x"}, {{"DRIVE_C", drive_c.path()}}, pv.dir.path());  // no files in the cwd
  ASSERT_TRUE(pv.wait_opened(pv.com2)) << pv.t().screen_text();
  pv.com2.send("\x41");
  ASSERT_TRUE(pv.wait_cells(4, 3, "41 ")) << pv.t().screen_text();  // no recovery
  EXPECT_EQ(pv.t().row_text(1), blanks(80));
  EXPECT_EQ(pv.t().row_text(3), blanks(80));
  EXPECT_EQ(pv.bells(), 0u);
}

// Terminal escapes and a long random stream on the line stay inside the grid:
// rows 1-3, 24 and 25 are as the start-up left them, and the last two grid
// rows hold exactly the last bytes with their signs.
TEST(Portvue, HostileStreamStaysInTheGrid) {
  Portvue pv;
  pv.start_normal("com2:9600,n,8,1,rb30000\r\n");
  Terminal& t = pv.t();
  std::string bytes =
      "\x1b[2J\x1b[H\x1b"
      "c\x1b]0;x\x07\x1b[?1049h";
  std::mt19937 random(850);
  while (bytes.size() % 18 != 7 || bytes.size() < 6000) bytes += static_cast<char>(random() & 0xFF);
  pv.com2.send(bytes);
  const size_t last_row = bytes.size() / 18 * 18;  // first byte of row 23
  ASSERT_TRUE(pv.wait_cells(23, 3, hex_cells(bytes.substr(last_row)), 60)) << t.screen_text();
  EXPECT_EQ(cells(t, 22, 3, 54), hex_cells(bytes.substr(last_row - 18, 18)));
  std::string signs;
  for (unsigned char b : bytes.substr(last_row - 18, 18)) signs += sign_of(b);
  EXPECT_EQ(cells(t, 22, 58, 18), signs);
  EXPECT_EQ(t.row_text(1), blanks(80));
  EXPECT_EQ(t.row_text(2), blanks(6) + kTitle + blanks(11));
  EXPECT_EQ(t.row_text(3), blanks(80));
  EXPECT_EQ(t.row_text(24), blanks(80));
  EXPECT_EQ(t.row_text(25), blanks(4) + kHelp + blanks(5));
  EXPECT_TRUE(row_colours(t, 25, 5, 75, kWhite, kBlue));
  EXPECT_EQ(pv.bells(), 0u);
  pv.key("\x1b");
  EXPECT_EQ(t.wait_exit(5), 0);
}

}  // namespace
