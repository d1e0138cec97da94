// The install rules: `cmake --install` of this build tree into a fresh
// prefix gives the three programs, the gzipped manual pages and the
// documentation, and the programs run from where they were installed.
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
      "bin/kv360",
      "bin/portvue",
      "bin/kv360-card",
      kDocDir + "/README.md",
      kDocDir + "/copyright",
      kDocDir + "/examples/demo.dat",
  };
  const std::vector<std::string> pages = source_man_pages();
  for (const auto& page : pages) expected.insert("share/man/man1/" + page + ".gz");
  EXPECT_EQ(files_under(prefix_), expected);

  for (const char* program : {"bin/kv360", "bin/portvue", "bin/kv360-card"}) {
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
  EXPECT_EQ(file_text(installed(kDocDir + "/examples/demo.dat")),
            file_text(std::string(EXAMPLES_DIR) + "/demo.dat"));

  // Each page is gzip data that unpacks to the page as written now.
  for (const auto& page : pages) {
    const std::string gz = installed("share/man/man1/" + page + ".gz");
    const std::string packed = file_text(gz);
    ASSERT_GE(packed.size(), 2u) << gz;
    EXPECT_EQ(packed.substr(0, 2), "\x1f\x8b") << gz << " is not gzip data";
    const Result unpacked = run("gzip -dc " + shell_quoted(gz));
    EXPECT_EQ(unpacked.status, 0) << unpacked.output;
    EXPECT_EQ(unpacked.output, file_text(std::string(SOURCE_DIR) + "/man/" + page))
        << gz << " is not the page of the source tree (stale build?)";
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
