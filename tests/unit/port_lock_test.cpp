// The rules of a port's lock file: its name as minicom and cu write it, its
// text, the PID read back from what other tools and faults leave, and when
// a file found there stands for a holder.
#include "console/port_lock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace console::port_lock {
namespace {

TEST(PortLockName, TheDevicePathBelowDevWithItsSlashesAsUnderscores) {
  struct Case {
    std::string_view path;
    std::string_view name;
  } cases[] = {
      {"/dev/ttyUSB0", "LCK..ttyUSB0"},
      {"/dev/pts/3", "LCK..pts_3"},
      {"/dev/serial/by-id/usb-FTDI_1", "LCK..serial_by-id_usb-FTDI_1"},
      {"/tmp/ports/ttyX", "LCK..ttyX"},
      {"ttyS4", "LCK..ttyS4"},
  };
  for (const Case& c : cases) EXPECT_EQ(file_name(c.path), c.name) << c.path;
}

TEST(PortLockText, TenCharactersAndALineEnd) {
  EXPECT_EQ(file_text(42), "        42\n");
  EXPECT_EQ(file_text(4194304), "   4194304\n");
}

TEST(PortLockPid, ReadFromWhatToolsAndFaultsLeave) {
  int32_t binary = 31337;
  std::string binary_pid(sizeof binary, '\0');
  std::memcpy(binary_pid.data(), &binary, sizeof binary);
  const std::string huge(kHeadBytes, '9');
  struct Case {
    std::string head;
    uint64_t size;
    int64_t pid;
  } cases[] = {
      {"      1234\n", 11, 1234},
      {"1234", 4, 1234},                    // no line end, no padding
      {"  1234 minicom root\n", 20, 1234},  // a name after the PID
      {"\t77\r\n", 5, 77},
      {"", 0, 0},  // empty
      {"\n", 1, 0},
      {"abc\n", 4, 0},
      {"12ab\n", 5, 0},
      {"-5\n", 3, 0},
      {"         0\n", 11, 0},
      {"12345678901\n", 12, 0},  // longer than any PID
      {"9999999999\n", 11, 0},   // beyond any PID
      {"   4194305\n", 11, 0},
      {binary_pid, 4, 31337},                      // the old binary form
      {std::string("\x01\x02\x03", 3), 3, 0},      // binary, but not an int
      {std::string("\xff\xfe\x00\x01", 4), 0, 0},  // binary, beyond any PID
      {huge, 1 << 20, 0},                          // a huge file: its head is all that is read
      {"      1234\n", 1 << 20, 1234},             // the usual text, then junk
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.head));
    EXPECT_EQ(named_pid(c.head, c.size == 0 ? c.head.size() : c.size), c.pid);
  }
}

TEST(PortLockVerdict, LiveHoldersHoldAndEverythingElseIsStale) {
  constexpr int64_t kOwn = 500;
  struct Case {
    int64_t named;
    bool alive;
    double age_s;
    Verdict verdict;
  } cases[] = {
      {1234, true, 100, Verdict::kHeld},    // alive (or another user's: EPERM)
      {1, true, 100, Verdict::kHeld},       // init is always alive
      {1234, false, 0.1, Verdict::kStale},  // its process is gone, however young
      {kOwn, true, 0.1, Verdict::kStale},   // a leftover of this very process
      {0, false, 0.5, Verdict::kHeld},      // no PID yet: a holder between its two steps
      {0, false, -0.01, Verdict::kHeld},    // the file clock a moment ahead
      {0, false, kUnwrittenSeconds, Verdict::kStale},
      {0, false, 3600, Verdict::kStale},
      {0, false, -3600, Verdict::kStale},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.named << " alive " << c.alive << " age " << c.age_s);
    EXPECT_EQ(judge(c.named, kOwn, c.alive, c.age_s), c.verdict);
  }
}

}  // namespace
}  // namespace console::port_lock
