/*
 * One test takes the table of numbered files through its refusals, 52 for a number out of range
 * and 55 for one already in use, and then through closing everything at once.
 */
#include "console/file_table.h"

#include <gtest/gtest.h>

#include <memory>

#include "console/errors.h"

namespace console {
namespace {

struct Dummy : OpenFile {
  bool* closed;
  explicit Dummy(bool* c) : closed(c) {}
  void close() override { *closed = true; }
};

TEST(FileTable, NumbersAreCheckedAndClosedTogether) {
  for (int bad : {0, 256, -1}) {
    try {
      file_table::check_free(bad);
      FAIL();
    } catch (const RunError& e) {
      EXPECT_EQ(e.code(), 52);
    }
  }
  bool a = false, b = false;
  file_table::put(3, std::make_unique<Dummy>(&a));
  file_table::put(200, std::make_unique<Dummy>(&b));
  try {
    file_table::put(3, std::make_unique<Dummy>(&b));
    FAIL();
  } catch (const RunError& e) {
    EXPECT_EQ(e.code(), 55);
  }
  // Must run before the test returns, since the stored files point at the local flags.
  close_all_channels();
  EXPECT_TRUE(a && b);
  EXPECT_TRUE(file_table::open_numbers().empty());
}

}  // namespace
}  // namespace console
