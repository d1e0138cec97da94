#include "monitor/byte_lines.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace portvue {
namespace {

using namespace std::string_literals;

// The line of a capture file without its time: the hex column padded to
// 48, so the signs start in the same column on every line; anything but
// 0x20-0x7E is a ".", so nothing acts on the terminal.
TEST(ByteLines, LineFormIsTheCapturesWithoutTheTime) {
  using Direction = ByteLines::Direction;
  struct Case {
    Direction d;
    std::string bytes, line;
  } cases[] = {
      {Direction::kReceived, "ABC\r", "RX 41 42 43 0D" + std::string(37, ' ') + "|ABC.|"},
      {Direction::kSent, "z", "TX 7A" + std::string(46, ' ') + "|z|"},
      {Direction::kReceived, "0123456789:;<=>?",
       "RX 30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F |0123456789:;<=>?|"},
      {Direction::kReceived, "\x00\x0e\x0f\x1f \x7e\x7f\x80\xfe\xff"s,
       "RX 00 0E 0F 1F 20 7E 7F 80 FE FF" + std::string(19, ' ') + "|.... ~....|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const std::string line = ByteLines::format(c.d, c.bytes);
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(line.find('|'), 51u);
    char captured[console::capture::kMaxByteLine];
    const std::size_t n = console::capture::format_byte_line(
        c.d, 0, reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), captured);
    EXPECT_EQ(std::string(captured + 16, n - 17), line);
  }
}

// Received bytes, each with the time it was shown; what ends a line: its
// 16th byte, the burst gap passed before the next byte, the gap passed at a
// look (take_due), or anything else shown (take).
TEST(ByteLines, BurstsAndSixteenBytes) {
  constexpr double kGap = ByteLines::kBurstGap;
  struct Event {
    char what;  // 'b' a byte at `at`, 'd' take_due at `at`, 't' take
    double at;
    uint8_t byte;
    std::optional<std::string> ended;  // the line's signs, or nothing
  };
  struct Case {
    const char* what;
    std::vector<Event> events;
  } cases[] = {
      {"a burst ends at the gap, not before",
       {{'b', 1.0, 'A', {}},
        {'b', 1.001, 'B', {}},
        {'d', 1.001 + kGap - 0.0001, 0, {}},
        {'d', 1.001 + kGap, 0, "AB"},
        {'d', 9.0, 0, {}}}},
      {"a byte after the gap ends the line it does not join",
       {{'b', 1.0, 'A', {}}, {'b', 1.0 + kGap, 'B', "A"}, {'t', 0, 0, "B"}, {'t', 0, 0, {}}}},
      {"the gap counts from the last byte",
       {{'b', 1.0, 'A', {}},
        {'b', 1.04, 'B', {}},
        {'b', 1.08, 'C', {}},
        {'d', 1.1, 0, {}},
        {'d', 1.08 + kGap, 0, "ABC"}}},
      {"a fast stream: a line per 16 bytes",
       {{'b', 1.0, 'a', {}},
        {'b', 1.0, 'b', {}},
        {'b', 1.0, 'c', {}},
        {'b', 1.0, 'd', {}},
        {'b', 1.0, 'e', {}},
        {'b', 1.0, 'f', {}},
        {'b', 1.0, 'g', {}},
        {'b', 1.0, 'h', {}},
        {'b', 1.0, 'i', {}},
        {'b', 1.0, 'j', {}},
        {'b', 1.0, 'k', {}},
        {'b', 1.0, 'l', {}},
        {'b', 1.0, 'm', {}},
        {'b', 1.0, 'n', {}},
        {'b', 1.0, 'o', {}},
        {'b', 1.0, 'p', "abcdefghijklmnop"},
        {'d', 2.0, 0, {}},
        {'b', 2.0, 'q', {}},
        {'d', 3.0, 0, "q"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ByteLines lines;
    EXPECT_EQ(lines.due_at(), std::nullopt);
    double last = 0;
    int i = 0;
    for (const Event& e : c.events) {
      SCOPED_TRACE("event " + std::to_string(i++));
      std::optional<std::string> got;
      if (e.what == 'b') {
        got = lines.add(e.byte, e.at);
        last = e.at;
        ASSERT_TRUE(lines.due_at() || got);
        if (lines.due_at()) {
          EXPECT_DOUBLE_EQ(*lines.due_at(), last + kGap);
        }
      } else {
        got = e.what == 'd' ? lines.take_due(e.at) : lines.take();
      }
      if (e.ended) {
        ASSERT_TRUE(got);
        EXPECT_EQ(got->substr(got->find('|')), "|" + *e.ended + "|");
        EXPECT_EQ(got->substr(0, 3), "RX ");
      } else {
        EXPECT_EQ(got, std::nullopt);
      }
    }
  }
}

}  // namespace
}  // namespace portvue
