// End-to-end tests of the kinds of terminal the programs meet: what TERM and
// the locale say decide what reaches the terminal, read back here both
// through libvterm and as the raw bytes the program wrote.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/session.h"

namespace {

using e2e::PortPair;
using e2e::TempDir;
using e2e::Terminal;
using e2e::session::hex_cells;
using e2e::session::kKeyPrompt;
using Env = std::map<std::string, std::string>;

// KV360 up to its help page's key prompt; no port behind COM1 or COM2.
std::unique_ptr<Terminal> kv360(const TempDir& dir, Env env) {
  e2e::Options o;
  o.program = KV360_BIN;
  o.cwd = dir.path();
  env["COM1"] = dir.path() + "/no-such-port";
  env["COM2"] = dir.path() + "/no-such-port";
  o.env = std::move(env);
  return std::make_unique<Terminal>(o);
}

// PORTVUE monitoring COM2, its fallback on COM1.
struct Portvue {
  PortPair com1, com2;
  TempDir dir;
  std::unique_ptr<Terminal> term;

  // `shell`: a command line run by /bin/sh in the program's stead.
  explicit Portvue(Env env, const std::string& shell = "") {
    dir.write("PORTVUE.CFG", "com2:9600,n,8,1\r\n");
    dir.write("SECOURS1.CFG", "COM1:9600,N,8,1\r\n");
    env["COM1"] = com1.path();
    env["COM2"] = com2.path();
    e2e::Options o;
    o.program = PORTVUE_BIN;
    if (!shell.empty()) {
      o.program = "/bin/sh";
      o.args = {"-c", shell};
    }
    o.cwd = dir.path();
    o.env = std::move(env);
    term = std::make_unique<Terminal>(o);
  }
  bool wait_cells(int row, int column, const std::string& text) {
    return term->wait_for(
        [&] { return term->cells_text(row, column, static_cast<int>(text.size())) == text; });
  }
  // The help row is the last thing of the start-up screen.
  bool wait_started() {
    return term->wait_for([&] { return term->row_text(25).find("[F1]") != std::string::npos; });
  }
};

// Every parameter of the SGR sequences (CSI ... m) in what the program wrote.
std::vector<int> sgr_parameters(const std::string& raw) {
  std::vector<int> out;
  for (size_t i = raw.find("\x1b["); i != std::string::npos; i = raw.find("\x1b[", i + 1)) {
    size_t end = i + 2;
    while (end < raw.size() && ((raw[end] >= '0' && raw[end] <= '9') || raw[end] == ';')) ++end;
    if (end >= raw.size() || raw[end] != 'm') continue;
    int n = 0;
    for (size_t k = i + 2; k <= end; ++k) {
      if (raw[k] == ';' || raw[k] == 'm') {
        out.push_back(n);
        n = 0;
      } else {
        n = n * 10 + (raw[k] - '0');
      }
    }
  }
  return out;
}

bool any_of_sgr(const std::string& raw, int low, int high) {
  const std::vector<int> p = sgr_parameters(raw);
  return std::any_of(p.begin(), p.end(), [&](int v) { return v >= low && v <= high; });
}

// A terminal without cursor addressing prints escapes as text: it gets the
// teletype transcript, and its keys are still read raw, one by one.
TEST(Terminals, DumbTerminalGetsThePlainTranscript) {
  TempDir dir;
  std::unique_ptr<Terminal> t = kv360(dir, {{"TERM", "dumb"}});
  ASSERT_TRUE(t->wait_for([&] { return t->screen_text().find(kKeyPrompt) != std::string::npos; }))
      << t->screen_text();
  EXPECT_NE(t->screen_text().find("KV360"), std::string::npos) << t->screen_text();
  EXPECT_EQ(t->raw_output().find('\x1b'), std::string::npos)
      << testing::PrintToString(t->raw_output());
  t->send_keys("\x1b");  // Esc alone, no Enter: the program ends
  EXPECT_EQ(t->wait_exit(5), 0);
  EXPECT_EQ(t->raw_output().find('\x1b'), std::string::npos);
}

// PORTVUE cannot draw its grid on such a terminal: what it receives and
// sends comes as lines, one per burst or per 16 bytes, hex then signs, never
// the grid's digits and signs run together.
TEST(Terminals, DumbTerminalShowsPortvueBytesAsLines) {
  Portvue p(Env{{"TERM", "dumb"}});
  e2e::session::watch_opening(p.com2);
  ASSERT_TRUE(e2e::session::wait_opened(*p.term, p.com2)) << p.term->raw_output();
  const std::string& raw = p.term->raw_output();
  auto wait_raw = [&](const std::string& text) {
    return p.term->wait_for([&] { return raw.find(text) != std::string::npos; });
  };
  // A capture file's line of bytes without its time.
  auto line = [](const char* mark, const std::string& hex, const std::string& signs) {
    return std::string(mark) + " " + hex + std::string(48 - hex.size(), ' ') + "|" + signs +
           "|\r\n";
  };
  p.com2.send("ABC\r");
  // Straight after the help row: no grid is painted in blank lines.
  ASSERT_TRUE(wait_raw("/COMx \r\n" + line("RX", "41 42 43 0D", "ABC.")))
      << testing::PrintToString(raw);
  p.com2.send("0123456789:;<=>?@AB\x1b[2J");
  ASSERT_TRUE(
      wait_raw(line("RX", "30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F", "0123456789:;<=>?") +
               line("RX", "40 41 42 1B 5B 32 4A", "@AB.[2J")))
      << testing::PrintToString(raw);
  p.term->send_keys("z");
  ASSERT_TRUE(wait_raw(line("TX", "7A", "z"))) << testing::PrintToString(raw);
  ASSERT_TRUE(p.com2.wait_bytes(1));
  p.term->send_keys("\x1bOP");
  ASSERT_TRUE(wait_raw("SEQUENCE -> ")) << testing::PrintToString(raw);
  p.term->send_keys("AB\r");
  ASSERT_TRUE(wait_raw("SEQUENCE -> AB( 13)\r\n" + line("TX", "41 42 0D", "AB.")))
      << testing::PrintToString(raw);
  ASSERT_TRUE(p.com2.wait_bytes(4));
  EXPECT_EQ(p.com2.received(), "zAB\r");
  p.term->send_keys("\x1b");
  EXPECT_EQ(p.term->wait_exit(5), 0);
  EXPECT_EQ(raw.find("41 A"), std::string::npos);
  EXPECT_EQ(raw.find('\x1b'), std::string::npos) << testing::PrintToString(raw);
}

// Output that is not a terminal at all keeps the grid's own transcript: the
// cells as the grid writes them, digits and sign after sign, row by row.
TEST(Terminals, RedirectedPortvueKeepsTheGridTranscript) {
  Portvue p(Env{{"TERM", "dumb"}}, "exec " PORTVUE_BIN " > out.txt");
  e2e::session::watch_opening(p.com2);
  ASSERT_TRUE(e2e::session::wait_opened(*p.term, p.com2));
  p.com2.send("ABC\r");
  const std::string out = p.dir.path() + "/out.txt";
  EXPECT_TRUE(p.term->wait_for([&] {
    return e2e::session::file_text(out).find("41 A42 B43 C0D .") != std::string::npos;
  })) << e2e::session::file_text(out);
  p.term->send_keys("\x1b");
  EXPECT_EQ(p.term->wait_exit(5), 0);
  EXPECT_EQ(e2e::session::file_text(out).find("RX 41"), std::string::npos);
}

// An unknown or empty TERM is taken for an ANSI terminal, as before.
TEST(Terminals, UnknownTermKeepsTheAnsiScreen) {
  for (const char* term : {"no-such-terminal", ""}) {
    SCOPED_TRACE(term);
    TempDir dir;
    std::unique_ptr<Terminal> t = kv360(dir, {{"TERM", term}});
    ASSERT_TRUE(t->wait_text(25, kKeyPrompt)) << t->screen_text();
    EXPECT_EQ(t->cell(1, 1).bg, 7);  // the title bar, grey
    EXPECT_EQ(t->cursor().first, 25);
  }
}

// TERM=xterm says 8 colours: a bright foreground is bold with its base
// colour, never SGR 90-97; the 256-colour entry keeps the bright colour.
TEST(Terminals, EightColourTerminalShowsTheBrightHalfAsBold) {
  struct Case {
    const char* term;
    int white, light_cyan;  // palette indexes of PC 15 and 11
    bool bold;
  } cases[] = {{"xterm", 7, 6, true}, {"linux", 7, 6, true}, {"xterm-256color", 15, 14, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term);
    Portvue pv(Env{{"TERM", c.term}});
    ASSERT_TRUE(pv.wait_started()) << pv.term->screen_text();
    Terminal& t = *pv.term;
    EXPECT_EQ(t.cell(25, 10).fg, c.white);  // the help row, white on blue
    EXPECT_EQ(t.cell(25, 10).bold, c.bold);
    t.send_keys("A");
    ASSERT_TRUE(pv.wait_cells(4, 58, "."));
    EXPECT_EQ(t.cell(4, 3).fg, c.light_cyan);  // the typed key
    EXPECT_EQ(t.cell(4, 3).bold, c.bold);
    pv.com2.send("Z");
    ASSERT_TRUE(pv.wait_cells(4, 6, "5A "));
    EXPECT_EQ(t.cell(4, 6).fg, 7);  // a received byte, grey: bold is off again
    EXPECT_FALSE(t.cell(4, 6).bold);
    if (c.bold) {
      EXPECT_FALSE(any_of_sgr(t.raw_output(), 90, 97));
    }
  }
}

// Without colours the attributes keep the screen readable: the title bar and
// the key prompt in reverse, PORTVUE's typed keys bold beside the plain
// received bytes.
TEST(Terminals, MonochromeTerminalKeepsTheHighlights) {
  for (const char* term : {"vt100", "vt220", "xterm-mono"}) {
    SCOPED_TRACE(term);
    {
      TempDir dir;
      std::unique_ptr<Terminal> t = kv360(dir, {{"TERM", term}});
      ASSERT_TRUE(t->wait_text(25, kKeyPrompt)) << t->screen_text();
      for (int row : {1, 25}) {
        // Reverse video of the default colours.
        EXPECT_EQ(t->cell(row, 2).fg, 0) << row;
        EXPECT_EQ(t->cell(row, 2).bg, 7) << row;
      }
      EXPECT_EQ(t->cell(5, 2).bg, 0);  // the help page: plain
      EXPECT_FALSE(any_of_sgr(t->raw_output(), 30, 49));
    }
    Portvue pv(Env{{"TERM", term}});
    ASSERT_TRUE(pv.wait_started()) << pv.term->screen_text();
    pv.term->send_keys("A");
    ASSERT_TRUE(pv.wait_cells(4, 58, "."));
    pv.com2.send("Z");
    ASSERT_TRUE(pv.wait_cells(4, 6, "5A "));
    EXPECT_TRUE(pv.term->cell(4, 3).bold);
    EXPECT_FALSE(pv.term->cell(4, 6).bold);
    EXPECT_FALSE(any_of_sgr(pv.term->raw_output(), 30, 49));
  }
}

// An ISO-8859-1 terminal: the glyphs go in its codeset, none as a byte
// 0x80-0x9F (the C1 controls; the 0x90 of ═'s UTF-8 is a DCS, after which
// such a terminal showed nothing more), and its typed é is read as é. The
// locale is made for the test, since few systems carry it.
TEST(Terminals, EightBitLocaleGetsItsOwnCodesetBothWays) {
  TempDir locales;
  const std::string make =
      "localedef -f ISO-8859-1 -i fr_FR " + locales.path() + "/fr_FR.ISO-8859-1 >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "localedef cannot make fr_FR.ISO-8859-1";
  Portvue pv(Env{{"LOCPATH", locales.path()}, {"LANG", "fr_FR.ISO-8859-1"}});
  ASSERT_TRUE(pv.wait_started()) << pv.term->screen_text();
  pv.com2.send("\xCD\x82\xDA");  // ═ é ┌
  ASSERT_TRUE(pv.wait_cells(4, 3, hex_cells("\xCD\x82\xDA")));
  pv.term->send_keys("\xE9");  // é typed on a Latin-1 keyboard
  ASSERT_TRUE(pv.com2.wait_bytes(1, 5));
  EXPECT_EQ(pv.com2.received(), "\x82");
  ASSERT_TRUE(pv.wait_cells(4, 61, ".")) << pv.term->screen_text();  // the typed byte's place
  pv.com2.send("A");
  ASSERT_TRUE(pv.wait_cells(4, 15, "41 ")) << pv.term->screen_text();
  const std::string& raw = pv.term->raw_output();
  EXPECT_EQ(std::count_if(raw.begin(), raw.end(),
                          [](char c) {
                            const auto b = static_cast<unsigned char>(c);
                            return b >= 0x80 && b <= 0x9F;
                          }),
            0);
  EXPECT_NE(raw.find("=\xE9+"), std::string::npos) << "the signs of the three bytes";
}

}  // namespace
