#include "runner/runner.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "console/errors.h"
#include "console/number_text.h"

namespace runner {
namespace {

// The byte to_byte makes of a value, or minus the number of its RunError.
int sent_byte(double value) {
  try {
    return static_cast<unsigned char>(to_byte(value).at(0));
  } catch (const console::RunError& e) {
    return -e.code();
  }
}

// A motion value as the two bytes that go on the wire.
TEST(MotionValueBytes, HighAndLowByteOrError5) {
  constexpr float kHuge = 1e10f;
  struct Case {
    float value;
    int high, low;  // byte sent, or -5
  } cases[] = {
      {0, 0, 0},
      {1000, 3, 232},
      {65535, 255, 255},
      {65536, -5, 0},  // a high byte of 256
      {2.5f, 0, 2},    // ties to even
      {3.5f, 0, 4},
      {255.5f, 1, 0},  // 256 high, low -0.5 rounds to 0
      {256.4f, 1, 0},
      {-1, 0, -5},
      {-300, -5, -5},
      {kHuge, -5, 0},  // no 32-bit integer holds it
      {std::numeric_limits<float>::infinity(), -5, 0},
  };
  for (const Case& c : cases) {
    const BytePair p = byte_pair(c.value);
    EXPECT_EQ(sent_byte(p.high), c.high) << c.value;
    EXPECT_EQ(sent_byte(p.low), c.low) << c.value;
  }
}

// The pause of a T entry, as the number rules read it; what no single holds
// is the longest pause, shown as 3.402823E+38.
TEST(PauseLength, TenthsInSinglePrecisionUpToTheLongest) {
  constexpr float kLongest = std::numeric_limits<float>::max();
  const struct {
    const char* entry;
    float seconds;
  } cases[] = {
      {"T10", 1.0f},        {"T5", 0.5f},          {"T1 5", 1.5f},       {"T", 0.0f},
      {"TEST", 0.0f},       {"T-5", -0.5f},        {"T1E20", 1e19f},     {"T&H64", 10.0f},
      {"T3.4E39", 3.4e38f}, {"T3.5E39", kLongest}, {"T1E400", kLongest}, {"T-1E400", -kLongest},
  };
  for (const auto& c : cases) EXPECT_EQ(pause_length(c.entry), c.seconds) << c.entry;
  EXPECT_EQ(console::number_text(kLongest), " 3.402823E+38");
}

}  // namespace
}  // namespace runner
