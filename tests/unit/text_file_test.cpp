/*
 * Exercises opening, reading and closing text files by channel number, mostly through the error
 * code that a refused call throws. A fixture gives each test a directory of its own and makes it
 * the current one, so the tests can use bare relative names. A helper turns an opening into a
 * plain code, and a successful opening stays in the shared channel table until the test closes it
 * or the teardown does.
 */
#include "console/text_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "console/errors.h"
#include "console/file_table.h"
#include "console/host/seam.h"
#include "fakes/fake_host.h"

namespace console {
namespace {

namespace fs = std::filesystem;

class TextFileTest : public ::testing::Test {
 protected:
  // The process ID in the name keeps test processes running at the same time apart. The old
  // current directory must be saved before the change, since the teardown returns to it.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("text_file_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "sub");
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
  }
  // Leaves the directory before deleting it, so the process is not left with a current directory
  // that is gone.
  void TearDown() override {
    close_all_channels();
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }
  static void write(const fs::path& p, const std::string& data) {
    std::ofstream(p, std::ios::binary) << data;
  }
  // Returns 0 when the file opened, and then leaves it open under the number, so a second call
  // with that number meets 55.
  static int open_error(std::string_view name, int number = 3) {
    try {
      TextFile::open_read(name, number);
    } catch (const RunError& e) {
      // A refused opening must leave no entry under the number, except with 55, where the earlier
      // file must still hold it.
      EXPECT_EQ(file_table::find(number) == nullptr, e.code() != 55) << name;
      return e.code();
    }
    return 0;
  }
  fs::path dir_, old_cwd_;
};

TEST_F(TextFileTest, RefusalsAndHostErrors) {
  write("data.dat", "x");
  struct Case {
    std::string name;
    int number;
  } cases[] = {
      {"", 52},           {"a\"b", 64},  {"a+b", 64},         {"a,b", 64},
      {"a;b", 64},        {"a<b", 64},   {"a=b", 64},         {"a>b", 64},
      {"a[b", 64},        {"a]b", 64},   {"a|b", 64},         {"a\tb", 64},
      {"ab:", 64},        {"COM1:", 64}, {"missing.dat", 53}, {"nodir/data.dat", 76},
      {"data.dat/x", 76}, {"sub", 75},   {"D:data.dat", 68},  {"data.dat", 0},
  };
  // The accepted name stands last because its file stays open under number 3, which every case
  // uses.
  for (const Case& c : cases) EXPECT_EQ(open_error(c.name), c.number) << c.name;
}

// A refused opening names the file and, where the host gave one, its reason.
TEST_F(TextFileTest, RefusalsNameTheFileAndTheReason) {
  struct Case {
    std::string name, subject, reason;
  } cases[] = {
      {"missing.dat", "missing.dat", "No such file or directory"},
      {"nodir/data.dat", "nodir/data.dat", "No such file or directory"},
      {"sub", "sub", "Is a directory"},
      {"a+b", "a+b", ""},
  };
  for (const Case& c : cases) {
    try {
      TextFile::open_read(c.name, 3);
      ADD_FAILURE() << c.name << " opened";
    } catch (const RunError& e) {
      EXPECT_EQ(e.subject(), c.subject) << c.name;
      EXPECT_EQ(e.reason(), c.reason) << c.name;
    }
  }
}

TEST_F(TextFileTest, NumbersAreChecked) {
  write("a.dat", "x");
  EXPECT_EQ(open_error("a.dat", 0), 52);
  EXPECT_EQ(open_error("a.dat", 256), 52);
  EXPECT_EQ(open_error("a.dat", 3), 0);
  EXPECT_EQ(open_error("a.dat", 3), 55);
  EXPECT_EQ(open_error("a.dat", 4), 0);  // the same file under a second number
  TextFile::close(3);
  TextFile::close(3);  // not open: ignored
  // The close freed number 3, while the same file is still open under 4.
  EXPECT_EQ(open_error("a.dat", 3), 0);
  try {
    TextFile::at_end(9);
    FAIL();
  } catch (const RunError& e) {
    EXPECT_EQ(e.code(), 52);
  }
}

// Root bypasses file permissions, so the refusals of the host are fed in
// through a fake of the host's files; a real lock conflict needs no privileges.
TEST_F(TextFileTest, AccessRefusals) {
  write("held.dat", "x");
  {
    fakes::RefusingFiles files;
    host::Replace<host::Files> fake(files);
    for (int host_errno : {EACCES, EPERM}) {
      files.refusal = host_errno;
      EXPECT_EQ(open_error("held.dat"), 75) << host_errno;
    }
  }

  const int holder = ::open("held.dat", O_RDONLY);
  ASSERT_GE(holder, 0);
  // A flock belongs to the open file description, so this lock conflicts with a second opening
  // even within one process.
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  EXPECT_EQ(open_error("held.dat"), 70);
  ::close(holder);
  EXPECT_EQ(open_error("held.dat"), 0);
}

TEST_F(TextFileTest, NoPermissionOnTheHost) {
  if (::geteuid() == 0) GTEST_SKIP() << "running as root: permissions do not apply";
  write("secret.dat", "x");
  fs::permissions("secret.dat", fs::perms::none);
  EXPECT_EQ(open_error("secret.dat"), 75);
}

TEST_F(TextFileTest, NamesMatchWithoutCaseAndReadThroughTheBuffer) {
  write(dir_ / "sub" / "portvue.cfg", "COM1:9600,N,8,1\r\n");
  TextFile::open_read("SUB\\PORTVUE.CFG", 2);
  EXPECT_EQ(TextFile::at_end(2), 0);
  EXPECT_EQ(TextFile::read_line(2), "COM1:9600,N,8,1");
  EXPECT_EQ(TextFile::at_end(2), -1);
  TextFile::close(2);

  std::string big;
  for (int i = 0; i < 300; ++i) big += "L" + std::to_string(i) + "\r\n";
  write("Big.Dat", big);
  TextFile::open_read("big.DAT", 2);
  int lines = 0;
  std::string last;
  while (TextFile::at_end(2) == 0) last = TextFile::read_field(2), ++lines;
  // The lines have 2 to 4 characters before CR LF, 1690 bytes in all; a line split or lost between
  // reads would change the count.
  EXPECT_EQ(lines, 300);
  EXPECT_EQ(last, "L299");
}

}  // namespace
}  // namespace console
