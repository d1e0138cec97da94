// End-to-end tests of the command line and of the end of a run as a shell
// sees it: --help and --version answered with no screen and no port, every
// other command tail as before, and a failed run's line on standard error
// and its exit status. The real programs in an 80x25 pty, pty pairs as ports.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/session.h"

namespace {

using e2e::PortPair;
using e2e::TempDir;
using e2e::Terminal;
using e2e::session::file_text;
using e2e::session::kErrorHeading;
using e2e::session::kKeyPrompt;
using e2e::session::wait_opened;
using e2e::session::wait_screen;
using e2e::session::watch_opening;

// What the program wrote, with the pty's CR LF line ends back to LF.
std::string written(const Terminal& t) {
  std::string out;
  for (char c : t.raw_output())
    if (c != '\r') out += c;
  return out;
}

// Each word alone answers on standard output and exits 0 before anything is
// touched: both ports are live ptys and would show an opening, the capture
// setting names a file that would be created, PORTVUE.CFG names a port; the
// output holds no terminal sequence at all (no screen, no mode change).
TEST(CommandLine, HelpAndVersionOpenNothing) {
  struct Program {
    std::string name, path, capture;
  };
  const Program programs[] = {{"kv360", KV360_BIN, "KV360_LOG"},
                              {"portvue", PORTVUE_BIN, "PORTVUE_LOG"}};
  for (const Program& p : programs) {
    for (const std::string word : {"--help", "-h", "--version", "-V"}) {
      SCOPED_TRACE(p.name + " " + word);
      TempDir dir;
      PortPair com1, com2;
      watch_opening(com1);
      watch_opening(com2);
      dir.write("PORTVUE.CFG", "COM2:9600,N,8,1\r\n");
      e2e::Options o;
      o.program = p.path;
      o.args = {word};
      o.cwd = dir.path();
      o.env = {{"COM1", com1.path()},
               {"COM2", com2.path()},
               {"DRIVE_C", dir.path()},
               {p.capture, dir.path() + "/line.log"}};
      o.stderr_path = dir.path() + "/stderr";
      Terminal t(o);
      ASSERT_EQ(t.wait_exit(5), 0);
      const std::string out = written(t);
      EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
      if (word == "--version" || word == "-V") {
        EXPECT_EQ(out, p.name + " (kv360-portvue) " KV_VERSION "\n");
      } else {
        EXPECT_TRUE(out.starts_with("Usage: " + p.name + " [anything]\n")) << out;
        const std::vector<std::string> needed_texts = {"COM1",      "COM2",        "DRIVE_C",
                                                       "COMSPEC",   p.capture,     "--help",
                                                       "--version", "Exit status", p.name + "(1)"};
        for (const std::string& needed : needed_texts)
          EXPECT_NE(out.find(needed), std::string::npos) << needed << " missing:\n" << out;
      }
      EXPECT_EQ(file_text(o.stderr_path), "");
      EXPECT_FALSE(wait_opened(t, com1, 0)) << "COM1 was opened";
      EXPECT_FALSE(wait_opened(t, com2, 0)) << "COM2 was opened";
      EXPECT_FALSE(std::filesystem::exists(dir.path() + "/line.log"));
    }
  }
}

// Only the exact word as the whole command line is an option: a near word,
// another case, or the word with more after it is a command tail as ever.
// KV360: anything selects COM1; PORTVUE: the tail changes to
// C:\ATELIER8\ZK_BIN, whose PORTVUE.CFG names COM1 (the current directory's
// names COM2).
TEST(CommandLine, OtherTailsKeepTheirMeaning) {
  const std::vector<std::vector<std::string>> tails = {
      {"--help", "x"}, {"-H"}, {"--HELP"}, {"help"}, {" --help"}, {"-v"}, {"--version "}, {"-hV"},
  };
  for (const std::vector<std::string>& tail : tails) {
    SCOPED_TRACE("'" + tail.front() + "' of " + std::to_string(tail.size()));
    {
      TempDir dir;
      e2e::Options o = e2e::session::kv360_options(dir, dir.path() + "/no-such-port");
      o.args = tail;
      Terminal t(o);
      ASSERT_TRUE(t.wait_text(25, kKeyPrompt)) << t.screen_text();
      t.send_keys(" ");
      ASSERT_TRUE(t.wait_text(12, " Ouverture du port RS232 COM1:9600,N,8,2")) << t.screen_text();
    }
    {
      TempDir dir;
      PortPair com1, com2;
      const std::string bin = dir.path() + "/ATELIER8/ZK_BIN";
      std::filesystem::create_directories(bin);
      dir.write("ATELIER8/ZK_BIN/PORTVUE.CFG", "COM1:9600,N,8,1\r\n");
      dir.write("PORTVUE.CFG", "COM2:9600,N,8,1\r\n");
      watch_opening(com1);
      e2e::Options o = e2e::session::portvue_options(dir, com1.path(), com2.path());
      o.args = tail;
      Terminal t(o);
      ASSERT_TRUE(wait_opened(t, com1)) << t.screen_text();
      t.send_keys("\x1b");
      EXPECT_EQ(t.wait_exit(5), 0);
    }
  }
}

// KV360's port cannot be had: after the report's key (Esc or another) the
// terminal is given back, then one line on standard error, here the terminal
// itself, names the binding and the reason, and is the last thing written;
// the exit status is the number.
TEST(CommandLine, FailedPortIsSaidLastWithItsNumber) {
  struct Case {
    const char* what;
    std::string binding;  // COM2's value, "{}" for the test's directory
    int number;
    std::string said;  // after "COM2=<binding>"
  };
  const Case cases[] = {
      {"missing", "{}/ttyUSB9", 68, ": No such file or directory"},
      {"not a terminal", "{}/plain", 68, ": not a terminal"},
      {"a directory", "{}", 68, ": Is a directory"},
      {"set but empty", "", 68, ": set but empty"},
  };
  const std::string message = e2e::cp850(": P\x82riph\x82rique non disponible: COM2=");
  for (const std::string key : {"k", "\x1b"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (key == "k" ? ", a key" : ", Esc"));
      TempDir dir;
      dir.write("plain", "");
      std::string binding = c.binding;
      if (binding.starts_with("{}")) binding = dir.path() + binding.substr(2);
      Terminal t(e2e::session::kv360_options(dir, binding));
      ASSERT_TRUE(t.wait_text(25, kKeyPrompt)) << t.screen_text();
      t.send_keys(" ");
      ASSERT_TRUE(wait_screen(t, kErrorHeading + " " + std::to_string(c.number) + " "))
          << t.screen_text();
      ASSERT_TRUE(t.wait_text(25, kKeyPrompt)) << t.screen_text();
      t.send_keys(key);
      EXPECT_EQ(t.wait_exit(5), c.number);
      std::string line = "kv360: error " + std::to_string(c.number);
      line += message;
      line += binding;
      line += c.said;
      line += '\n';
      const std::string out = written(t);
      EXPECT_TRUE(out.ends_with(line)) << out.substr(out.size() > 300 ? out.size() - 300 : 0);
      EXPECT_EQ(out.find("kv360: error"), out.size() - line.size()) << "said once";
    }
  }
}

// A capture that stopped on a full disk leaves its note when the terminal is
// given back; the error the run ended on comes after it, as the last line.
TEST(CommandLine, ErrorLineComesAfterTheCaptureNote) {
  TempDir dir;
  PortPair port;
  e2e::session::EchoCard card(port, {});
  e2e::Options o = e2e::session::kv360_options(dir, port.path());
  o.env["KV360_LOG"] = "/dev/full";
  o.stderr_path = dir.path() + "/stderr";
  Terminal t(o);
  e2e::session::answer_prompt(t, "nosuch.dat");
  ASSERT_TRUE(wait_screen(t, kErrorHeading + " 53 ")) << t.screen_text();
  ASSERT_TRUE(t.wait_text(25, kKeyPrompt)) << t.screen_text();
  t.send_keys("k");
  EXPECT_EQ(t.wait_exit(5), 53);
  const std::string said = file_text(o.stderr_path);
  const std::string line =
      e2e::cp850("kv360: error 53: Fichier non trouv\x82: nosuch.dat: No such file or directory") +
      "\n";
  EXPECT_TRUE(said.starts_with("kv360: capture file /dev/full stopped at ")) << said;
  EXPECT_TRUE(said.ends_with(line)) << said;
  EXPECT_EQ(written(t).find("kv360: error"), std::string::npos) << "on the terminal";
}

}  // namespace
