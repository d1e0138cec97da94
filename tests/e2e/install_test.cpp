// The install rules: `cmake --install` of this build tree into a fresh
// prefix gives the three programs stripped, the gzipped manual pages naming
// the examples where this install put them, and the documentation with its
// examples; the programs run from where they were installed, PORTVUE on its
// sample configuration files.
#include <glob.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/session.h"

namespace {

namespace fs = std::filesystem;
using e2e::session::file_text;
using e2e::session::kFilePrompt;
using e2e::session::kKeyPrompt;

const std::string kDocDir = "share/doc/kv360-portvue";
// Where the pages place the examples, as the package installs them.
const std::string kPackageDocDir = "/usr/share/doc/kv360-portvue";
const char* const kPrograms[] = {"bin/kv360", "bin/portvue", "bin/kv360-card"};
const char* const kExamples[] = {"demo.dat", "PORTVUE.CFG", "SECOURS1.CFG"};

std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Result {
  int status = -1;     // exit status, -1 when the command did not exit normally
  std::string output;  // standard output and standard error
};

Result run(const std::string& command) {
  Result r;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) r.output.append(buf, n);
  const int wait_status = ::pclose(pipe);
  if (wait_status != -1 && WIFEXITED(wait_status)) r.status = WEXITSTATUS(wait_status);
  return r;
}

// A path as a manual page writes it: a hyphen as \-, a backslash as \e.
std::string roff(const std::string& path) {
  std::string out;
  for (char c : path) out += c == '-' ? "\\-" : c == '\\' ? "\\e" : std::string(1, c);
  return out;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Every file under root (symbolic links included), as paths relative to it.
std::set<std::string> files_under(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_directory() && !entry.is_symlink()) continue;
    out.insert(fs::relative(entry.path(), root).string());
  }
  return out;
}

// The manual pages of the source tree (man/*.1), by file name.
std::vector<std::string> source_man_pages() {
  std::vector<std::string> out;
  const fs::path dir = fs::path(SOURCE_DIR) / "man";
  if (!fs::is_directory(dir)) return out;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.is_regular_file() && entry.path().extension() == ".1")
      out.push_back(entry.path().filename().string());
  return out;
}

class Install : public testing::Test {
 protected:
  void SetUp() override {
    prefix_ = prefix_dir_.path() + "/usr";
    const Result r = run(shell_quoted(CMAKE_COMMAND) + " --install " + shell_quoted(BUILD_DIR) +
                         " --prefix " + shell_quoted(prefix_));
    ASSERT_EQ(r.status, 0) << r.output;
  }
  std::string installed(const std::string& relative) const { return prefix_ + "/" + relative; }

  e2e::TempDir prefix_dir_;
  std::string prefix_;
};

TEST_F(Install, PutsProgramsManualPagesAndDocumentationInPlace) {
  std::set<std::string> expected = {
      kDocDir + "/README.md",
      kDocDir + "/copyright",
      kDocDir + "/changelog.Debian.gz",
  };
  for (const char* program : kPrograms) expected.insert(program);
  for (const char* example : kExamples) expected.insert(kDocDir + "/examples/" + example);
  const std::vector<std::string> pages = source_man_pages();
  for (const auto& page : pages) expected.insert("share/man/man1/" + page + ".gz");
  EXPECT_EQ(files_under(prefix_), expected);

  for (const char* program : kPrograms) {
    struct stat st {};
    ASSERT_EQ(::stat(installed(program).c_str(), &st), 0) << program;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << program;
    EXPECT_EQ(st.st_mode & 0555, 0555u) << program << " is not readable and executable by all";
  }

  // The documents are the source tree's, the licence notice under Debian's name.
  EXPECT_EQ(file_text(installed(kDocDir + "/README.md")),
            file_text(std::string(SOURCE_DIR) + "/README.md"));
  EXPECT_EQ(file_text(installed(kDocDir + "/copyright")),
            file_text(std::string(SOURCE_DIR) + "/LICENSE"));
  for (const char* example : kExamples)
    EXPECT_EQ(file_text(installed(kDocDir + "/examples/" + example)),
              file_text(std::string(EXAMPLES_DIR) + "/" + example));

  // The changelog as Debian compresses it (gzip -9n: no name, no time stamp,
  // the best-compression mark), unpacking to the source's.
  const std::string changelog = installed(kDocDir + "/changelog.Debian.gz");
  EXPECT_EQ(file_text(changelog).substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\x02\x03", 10));
  const Result log = run("gzip -dc " + shell_quoted(changelog));
  EXPECT_EQ(log.status, 0) << log.output;
  EXPECT_EQ(log.output, file_text(std::string(SOURCE_DIR) + "/cmake/debian/changelog"));
}

// Installed programs carry no symbol table and no debug data.
TEST_F(Install, StripsThePrograms) {
  for (const char* program : kPrograms) {
    const Result sections = run("readelf -SW " + shell_quoted(installed(program)));
    ASSERT_EQ(sections.status, 0) << sections.output;
    EXPECT_NE(sections.output.find(" .text"), std::string::npos) << sections.output;
    EXPECT_EQ(sections.output.find(" .symtab"), std::string::npos)
        << program << " keeps its symbols";
    EXPECT_EQ(sections.output.find(" .debug_"), std::string::npos)
        << program << " keeps debug data";
    EXPECT_EQ(sections.output.find(" .comment"), std::string::npos) << program;
  }
}

// Each page is gzip data that unpacks to the page as written now, the
// package's documentation path replaced by this install's; every example it
// names there is installed.
TEST_F(Install, ManualPagesNameTheInstalledExamples) {
  const std::string doc = roff(installed(kDocDir));
  std::set<std::string> pages_naming_examples;
  for (const auto& page : source_man_pages()) {
    const std::string gz = installed("share/man/man1/" + page + ".gz");
    const std::string packed = file_text(gz);
    ASSERT_GE(packed.size(), 2u) << gz;
    EXPECT_EQ(packed.substr(0, 2), "\x1f\x8b") << gz << " is not gzip data";
    const Result unpacked = run("gzip -dc " + shell_quoted(gz));
    EXPECT_EQ(unpacked.status, 0) << unpacked.output;
    const std::string source = file_text(std::string(SOURCE_DIR) + "/man/" + page);
    EXPECT_EQ(unpacked.output, replaced(source, roff(kPackageDocDir), doc))
        << gz << " is not the page of the source tree (stale build?)";

    const std::string& text = unpacked.output;
    for (size_t at = text.find(doc + "/examples/"); at != std::string::npos;
         at = text.find(doc + "/examples/", at + 1)) {
      std::string named = text.substr(at, text.find_first_of(" \n", at) - at);
      while (!named.empty() && std::string(".,;:)").find(named.back()) != std::string::npos)
        named.pop_back();
      named = replaced(replaced(named, "\\-", "-"), "\\e", "\\");
      glob_t found{};
      EXPECT_EQ(::glob(named.c_str(), 0, nullptr, &found), 0) << page << " names " << named;
      ::globfree(&found);
      pages_naming_examples.insert(page);
    }
  }
  EXPECT_EQ(pages_naming_examples, (std::set<std::string>{"kv360.1", "portvue.1"}));
}

// PORTVUE in a directory holding the installed sample files: PORTVUE.CFG
// opens COM2 at once (the grid starts on row 4); when COM2 cannot be opened,
// SECOURS1.CFG opens COM1 (the grid goes on one row lower). The samples watch
// no modem line, so a bare line without them opens.
TEST_F(Install, InstalledPortvueRunsOnTheSampleConfiguration) {
  struct Case {
    bool com2_present;
    bool com1_expected;
    int row;
  };
  for (const Case c : {Case{true, false, 4}, Case{false, true, 5}}) {
    SCOPED_TRACE(c.com2_present ? "COM2 present" : "COM2 missing");
    e2e::TempDir dir;
    for (const char* cfg : {"PORTVUE.CFG", "SECOURS1.CFG"})
      dir.write(cfg, file_text(installed(kDocDir + "/examples/" + cfg)));
    e2e::PortPair com1, com2;
    e2e::Options o = e2e::session::portvue_options(
        dir, com1.path(), c.com2_present ? com2.path() : dir.path() + "/no-such-port");
    o.program = installed("bin/portvue");
    e2e::Terminal t(o);
    e2e::PortPair& line = c.com1_expected ? com1 : com2;
    const std::string bytes = "AB";
    // Sent until the grid shows it: bytes sent before the port opened are
    // discarded by the opening.
    ASSERT_TRUE(t.wait_for([&] {
      if (t.cells_text(c.row, 3, 6) == e2e::session::hex_cells(bytes)) return true;
      line.send(bytes);
      return false;
    })) << t.screen_text();
    t.send_keys("z");
    EXPECT_TRUE(line.wait_bytes(1)) << t.screen_text();
    EXPECT_EQ(line.received(), "z");
    t.send_keys("\x1b");
    EXPECT_EQ(t.wait_exit(), 0);
  }
}

TEST_F(Install, InstalledCardPrintsItsUsage) {
  const Result r = run(shell_quoted(installed("bin/kv360-card")) + " --help");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.rfind("Usage: kv360-card", 0), 0u) << r.output;
  EXPECT_NE(r.output.find("--link PATH"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("--help"), std::string::npos) << r.output;
}

TEST_F(Install, InstalledKv360ShowsItsHelpPageAndAsksForAFile) {
  e2e::TempDir dir;
  dir.write("demo.dat", file_text(std::string(EXAMPLES_DIR) + "/demo.dat"));
  e2e::PortPair port;
  e2e::Options o = e2e::session::kv360_options(dir, port.path());
  o.program = installed("bin/kv360");
  e2e::Terminal t(o);
  ASSERT_TRUE(t.wait_text(25, kKeyPrompt)) << t.screen_text();
  t.send_keys(" ");
  ASSERT_TRUE(t.wait_text(25, kFilePrompt)) << t.screen_text();
  EXPECT_TRUE(e2e::session::on_screen(t, "DEMO.DAT")) << t.screen_text();
}

}  // namespace
