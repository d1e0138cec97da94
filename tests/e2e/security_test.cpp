// Security, end to end: no byte from the line, a file or the keyboard reaches
// the host terminal as a control; a port another program holds is refused;
// no text from a file or the operator reaches a command interpreter.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/session.h"

namespace {

using e2e::session::flat;
using e2e::session::kErrorHeading;
using e2e::session::wait_screen;

using e2e::PortPair;
using e2e::TempDir;
using e2e::Terminal;
using e2e::session::EchoCard;
using e2e::session::kEndBanner;
using e2e::session::kFilePrompt;
using e2e::session::kKeyPrompt;
using namespace std::string_literals;

const std::string kF1 = "\x1bOP";

// What a hostile peer would send to take over the operator's terminal: set
// its title, write its clipboard, ask for a report, an 8-bit CSI, switch
// the character set, clear the screen.
struct Hostile {
  const char* name;
  std::string bytes;
};
const std::vector<Hostile> kHostile = {
    {"OSC 0 title", "\x1b]0;pwned\x07"},
    {"OSC 52 clipboard", "\x1b]52;c;cHduZWQ=\x07"},
    {"CSI 21 t", "\x1b[21t"},
    {"8-bit CSI",
     "\x9b"
     "2J"},
    {"shift out, shift in", "\x0e\x0f"},
    {"ESC [ 2 J", "\x1b[2J"},
};

std::string all_hostile() {
  std::string s;
  for (const Hostile& h : kHostile) s += h.bytes;
  return s;
}

// Decodes one UTF-8 code point at `i`; -1 for a byte that starts none.
long next_code_point(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return -1;
  }
  long cp = len == 1 ? b : b & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += len;
  return cp;
}

// Everything in the terminal stream that is not a glyph or one of the
// programs' own sequences: cursor address (H, G, d), colours (m), erase to
// end of line (K), scrolling region and scrolls (r, S, T, L, M), cursor shown
// or hidden and its shape (?25h/l, ?12h/l, " q"), the character-set reset of
// sgr0 (ESC ( B), the bell, and CR LF as a pair (a scroll's line feed on the
// scroll region's bottom row, CR LF as the tty sends it). Empty when clean.
std::string foreign_controls(std::string_view raw) {
  static const std::regex kOwn(R"(^\x1b(\[[0-9;]*[HmKGdrSTLM]|\[\?[0-9;]+[hl]|\[[0-9]* q|\(B))");
  std::string found;
  for (size_t i = 0; i < raw.size();) {
    const size_t at = i;
    if (raw[i] == '\x1b') {
      std::cmatch m;
      const std::string_view rest = raw.substr(i, 16);
      if (std::regex_search(rest.begin(), rest.end(), m, kOwn)) {
        i += static_cast<size_t>(m.length(0));
        continue;
      }
      found +=
          "ESC sequence at " + std::to_string(at) + ": " + std::string(raw.substr(i + 1, 8)) + "\n";
      ++i;
      continue;
    }
    if (raw.substr(i, 2) == "\r\n") {
      i += 2;
      continue;
    }
    const long cp = next_code_point(raw, i);
    if (cp == 7) continue;
    // The line end the restore leaves for the shell's prompt, last of all.
    if ((cp == 10 || cp == 13) && raw.find_first_not_of("\r\n", at) == std::string_view::npos)
      continue;
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {  // not UTF-8 (-1) as well
      found += "control " + std::to_string(cp) + " at " + std::to_string(at) + "\n";
    }
  }
  return found;
}

using e2e::session::hex_cells;
using e2e::session::wait_opened;
using e2e::session::watch_opening;

// UTF-8 of cells [column, column + count) of a row.
std::string cells(Terminal& t, int row, int column, int count) {
  return t.cells_text(row, column, count);
}

// ---------------------------------------------------------------- PORTVUE

// Hostile bytes from the line are shown in the grid, their signs as glyphs
// (ESC as its arrow); typed control keys go on the line and show their glyph
// at the cell; a typed sequence carries the hostile strings as keys. None of
// it reaches the terminal as a control.
TEST(Security, PortvueLineAndKeyboardShowGlyphsOnly) {
  TempDir dir;
  PortPair com1, com2;
  dir.write("PORTVUE.CFG", "COM2:9600,N,8,1\r\n");
  dir.write("SECOURS1.CFG", "COM1:9600,N,8,1\r\n");
  watch_opening(com2);
  Terminal t(e2e::session::portvue_options(dir, com1.path(), com2.path()));
  ASSERT_TRUE(wait_opened(t, com2)) << t.screen_text();
  ASSERT_TRUE(t.wait_text(25, "APPUYER SUR [Ech]"));
  const size_t from = t.raw_output().size();

  // From the line, one row each, so that every string starts at column 3.
  int row = 4;
  for (const Hostile& h : kHostile) {
    SCOPED_TRACE(h.name);
    std::string line = h.bytes;
    line.resize(18, '-');
    com2.send(line);
    ASSERT_TRUE(t.wait_for([&] { return cells(t, row, 3, 54) == hex_cells(line); }))
        << t.screen_text();
    ++row;
  }
  EXPECT_EQ(cells(t, 4, 58, 4), "←]0;");                     // OSC 0
  EXPECT_EQ(cells(t, 7, 58, 3), e2e::cp850("\x9b") + "2J");  // 8-bit CSI: its glyph
  EXPECT_EQ(cells(t, 9, 58, 4), "←[2J");

  // From the keyboard: Ctrl-N and Ctrl-O are keys like any other.
  com2.clear_received();
  t.send_keys("\x0e\x0f");
  ASSERT_TRUE(com2.wait_bytes(2));
  EXPECT_EQ(com2.received(), "\x0e\x0f");
  ASSERT_TRUE(t.wait_for([&] { return cells(t, row, 3, 4) == "♫  ☼"; })) << t.screen_text();
  // A sequence holding every hostile string, typed and sent at Enter.
  t.send_keys(kF1);
  ASSERT_TRUE(t.wait_text(row + 1, "SEQUENCE -> "));
  com2.clear_received();
  t.send_keys(all_hostile());
  t.send_keys("\r");
  ASSERT_TRUE(t.wait_for([&] { return com2.received().ends_with("\r"); })) << t.screen_text();

  t.send_keys("\x1b");
  EXPECT_EQ(t.wait_exit(5), 0);
  const std::string raw = t.raw_output().substr(from);
  EXPECT_EQ(foreign_controls(raw), "");
  EXPECT_EQ(raw.find("\x1b[2J"), std::string::npos);
}

// ---------------------------------------------------------------- KV360

// Control bytes typed at the file prompt, hostile strings as comment
// entries and as orders in the command file, and in the card's answers: the
// comments and orders show as glyphs, the orders go to the card byte for
// byte, the answers are never shown, and the run reaches its end.
TEST(Security, KvCommandFileAndCardAnswersShowGlyphsOnly) {
  TempDir dir;
  PortPair port;
  std::string file, orders;
  for (const Hostile& h : kHostile) {
    file += "'" + h.bytes + "\r\n" + h.bytes + "\r\n";
    orders += h.bytes;
  }
  dir.write("evil.dat", file);
  // The card's answers carry the same strings, with words of their own.
  const std::string answers =
      "\x1b]0;cardtitle\x07\x1b]52;c;Y2FyZA==\x07\x1b[21t\x9b"
      "2J\x0e\x1b[2J";
  EchoCard card(port, {.extra = [&](size_t n) { return n % 5 == 1 ? answers : ""s; }});
  Terminal t(e2e::session::kv360_options(dir, port.path()));
  ASSERT_TRUE(t.wait_text(25, kKeyPrompt)) << t.screen_text();
  const size_t from = t.raw_output().size();
  t.send_keys(" ");
  ASSERT_TRUE(t.wait_text(25, kFilePrompt)) << t.screen_text();
  // Control bytes typed at the prompt show their glyphs, then are taken back.
  t.send_keys("\x0f\x11");
  ASSERT_TRUE(t.wait_text(25, kFilePrompt + "☼◄")) << t.row_text(25);
  t.send_keys(
      "\x08\x08"
      "evil.dat\r");
  ASSERT_TRUE(wait_screen(t, kEndBanner, 30)) << t.screen_text();
  ASSERT_TRUE(t.wait_text(25, kKeyPrompt)) << t.screen_text();
  EXPECT_TRUE(card.orders().starts_with(orders));
  const std::string screen = flat(t);
  EXPECT_NE(screen.find("'←]52;c;cHduZWQ="), std::string::npos) << t.screen_text();
  EXPECT_NE(screen.find("'←[21t"), std::string::npos) << t.screen_text();
  EXPECT_NE(screen.find("'" + e2e::cp850("\x9b") + "2J"), std::string::npos) << t.screen_text();
  EXPECT_NE(screen.find("'♫☼"), std::string::npos) << t.screen_text();
  EXPECT_EQ(screen.find("cardtitle"), std::string::npos) << "the card's answers are never shown";
  EXPECT_EQ(screen.find("Y2FyZA"), std::string::npos) << "the card's answers are never shown";
  t.send_keys("k");
  EXPECT_EQ(t.wait_exit(5), 0);
  const std::string raw = t.raw_output().substr(from);
  EXPECT_EQ(foreign_controls(raw), "");
  EXPECT_EQ(raw.find("\x1b[2J"), std::string::npos);
}

// ---------------------------------------------------------------- held ports

// A port another program holds with an exclusive lock is refused with 70:
// KV360 reports it, PORTVUE goes on with SECOURS1.CFG's port.
TEST(Security, HeldPortIsRefused) {
  {
    SCOPED_TRACE("kv360");
    TempDir dir;
    PortPair port;
    const int holder = ::open(port.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    e2e::Options o = e2e::session::kv360_options(dir, port.path());
    o.stderr_path = dir.path() + "/stderr";
    Terminal t(o);
    ASSERT_TRUE(t.wait_text(25, kKeyPrompt));
    t.send_keys(" ");
    ASSERT_TRUE(wait_screen(t, kErrorHeading + " 70 ")) << t.screen_text();
    ASSERT_TRUE(t.wait_text(25, kKeyPrompt));
    t.send_keys("k");
    EXPECT_EQ(t.wait_exit(5), 70);
    EXPECT_EQ(e2e::session::file_text(o.stderr_path),
              "kv360: error 70: Accès refusé: COM2=" + port.path() + ": held by another program\n");
    ::close(holder);
  }
  {
    SCOPED_TRACE("portvue");
    TempDir dir;
    PortPair com1, com2;
    dir.write("PORTVUE.CFG", "COM2:9600,N,8,1\r\n");
    dir.write("SECOURS1.CFG", "COM1:9600,N,8,1\r\n");
    const int holder = ::open(com2.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    watch_opening(com1);
    Terminal t(e2e::session::portvue_options(dir, com1.path(), com2.path()));
    ASSERT_TRUE(wait_opened(t, com1)) << t.screen_text();
    com2.send("X");  // the holder's line: never shown
    com1.send("Y");
    ASSERT_TRUE(t.wait_text(5, "59 ")) << t.screen_text();
    EXPECT_EQ(flat(t).find("58 "), std::string::npos);
    t.send_keys("\x1b");
    EXPECT_EQ(t.wait_exit(5), 0);
    ::close(holder);
  }
}

// ---------------------------------------------------------------- no shell

// File names typed at KV360's prompt, a command tail and a configuration
// line for PORTVUE, all written to run a command: nothing is created, and the
// command interpreter named by COMSPEC, a script that records its calls, is
// never started (both programs' own commands are built in).
TEST(Security, NoTextReachesAShell) {
  TempDir dir;
  const std::string marker = dir.path() + "/pwned";
  const std::string calls = dir.path() + "/comspec-calls";
  dir.write("comspec.sh", "#!/bin/sh\necho \"$*\" >> '" + calls + "'\n");
  std::filesystem::permissions(dir.path() + "/comspec.sh", std::filesystem::perms::owner_all);
  const std::string comspec = dir.path() + "/comspec.sh";
  dir.write("ok.dat", "ARR\r\n");

  const std::vector<std::string> names = {
      "x; touch " + marker,        "$(touch " + marker + ")", "`touch " + marker + "`",
      "ok.dat && touch " + marker, "x | touch " + marker,
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    PortPair port;
    EchoCard card(port, {});
    e2e::Options o = e2e::session::kv360_options(dir, port.path());
    o.env["COMSPEC"] = comspec;
    Terminal t(o);
    ASSERT_TRUE(t.wait_text(25, kKeyPrompt)) << t.screen_text();
    t.send_keys(" ");
    ASSERT_TRUE(t.wait_text(25, kFilePrompt)) << t.screen_text();
    t.send_keys(name + "\r");
    // Refused as a name, or not found: the run ends on the error's key wait.
    ASSERT_TRUE(wait_screen(t, kErrorHeading, 15)) << t.screen_text();
    ASSERT_TRUE(t.wait_text(25, kKeyPrompt)) << t.screen_text();
    t.send_keys("k");
    const std::optional<int> status = t.wait_exit(5);  // the error's number
    EXPECT_TRUE(status == 53 || status == 64 || status == 76) << status.value_or(-1);
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
  {
    SCOPED_TRACE("portvue");
    PortPair com1, com2;
    dir.write("PORTVUE.CFG", "COM2:9600,N,8,1,$(touch " + marker + ")\r\n");
    dir.write("SECOURS1.CFG", "COM1:9600,N,8,1\r\n");
    e2e::Options o = e2e::session::portvue_options(dir, com1.path(), com2.path());
    o.env["COMSPEC"] = comspec;
    o.args = {"x; touch " + marker};
    watch_opening(com1);
    Terminal t(o);
    ASSERT_TRUE(wait_opened(t, com1)) << t.screen_text();
    t.send_keys("\x1b");
    EXPECT_EQ(t.wait_exit(5), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_FALSE(std::filesystem::exists(calls)) << e2e::session::file_text(calls);
}

}  // namespace
