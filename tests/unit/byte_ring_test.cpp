/*
 * Runs the ring and a plain string through the same table of steps, and after each one the bytes
 * handed out, the size and the empty and full flags must agree. A second test empties a ring by
 * clear, which leaves it usable, and by free, which leaves it without room.
 */
#include "console/byte_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace console::serial {
namespace {

// Every way of taking bytes, run against a string on a ring of 4 whose head
// goes round more than once.
TEST(ByteRing, KeepsTheOrderAcrossTheWrap) {
  enum Op { kPush, kPop, kPeek, kPopInto, kDrop };
  struct Step {
    Op op;
    std::size_t n;  // a byte to push, or how many to peek, take or drop
  };
  // A push comes only while fewer than four bytes are held. The ring fills three times: with 3 4 5
  // 6, then 6 7 8 9, then 8 9 10 11.
  const Step steps[] = {
      {kPush, 1}, {kPush, 2}, {kPush, 3},  {kPop, 0},     {kPop, 0},  {kPush, 4},
      {kPush, 5}, {kPush, 6}, {kPeek, 9},  {kPopInto, 3}, {kPush, 7}, {kPush, 8},
      {kPush, 9}, {kDrop, 2}, {kPush, 10}, {kPush, 11},   {kPeek, 2}, {kPopInto, 9},
  };
  ByteRing ring;
  ring.allocate(4);
  std::string model;
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "op " << s.op << " " << s.n);
    switch (s.op) {
      case kPush:
        ring.push(static_cast<uint8_t>(s.n));
        model.push_back(static_cast<char>(s.n));
        break;
      case kPop:
        EXPECT_EQ(ring.pop(), static_cast<uint8_t>(model.front()));
        model.erase(0, 1);
        break;
      case kPeek: {
        uint8_t out[16] = {};
        const std::size_t n = ring.peek(out, s.n);
        ASSERT_EQ(n, std::min(s.n, model.size()));
        EXPECT_EQ(std::string(out, out + n), model.substr(0, n));
        break;
      }
      case kPopInto: {
        // The x must survive, since pop_into appends. The last step asks for 9 with 4 held; substr
        // and erase stop at the model's end likewise.
        std::string out = "x";
        ring.pop_into(out, s.n);
        EXPECT_EQ(out, "x" + model.substr(0, s.n));
        model.erase(0, s.n);
        break;
      }
      case kDrop:
        ring.drop(s.n);
        model.erase(0, s.n);
        break;
    }
    EXPECT_EQ(ring.size(), model.size());
    EXPECT_EQ(ring.empty(), model.empty());
    EXPECT_EQ(ring.full(), model.size() == 4);
  }
}

TEST(ByteRing, ClearAndFreeEmptyIt) {
  ByteRing ring;
  ring.allocate(2);
  ring.push(1);
  ring.push(2);
  ring.clear();
  EXPECT_TRUE(ring.empty());
  // 3 must come out next, not the discarded 1 or 2.
  ring.push(3);
  EXPECT_EQ(ring.pop(), 3);
  ring.push(4);
  ring.free();
  EXPECT_TRUE(ring.empty());
  EXPECT_TRUE(ring.full()) << "a freed ring has no room: a push would be the caller's fault";
}

}  // namespace
}  // namespace console::serial
