#include "runner/runner.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "console/errors.h"
#include "console/host/seam.h"
#include "console/number_text.h"
#include "console/port_device.h"
#include "console/serial_channel.h"
#include "fakes/fake_port.h"
#include "runner/card_line.h"
#include "unit/waits.h"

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

// The echo handshake on a card that echoes every byte: the program's own
// thread sends each character and takes its echo, so the channel's thread
// sleeps through the exchange, and a character costs one look at the modem
// lines, the read that brings its echo and the flush's look at the empty
// device, however soon the echo comes.
TEST(EchoHandshake, ACharacterIsOneLineLookTwoReadsAndNoThreadWake) {
  auto line = std::make_shared<console::fakes::FakeLine>();
  console::fakes::FakePorts ports(line);
  console::host::Replace<console::PortOpener> use_ports(ports);
  console::SerialChannel::open(kChannel, "COM1:9600,N,8,2");
  constexpr int kChars = 40;
  std::thread card([&] {
    for (int i = 0; i < kChars && line->wait_sent_size(static_cast<std::size_t>(i) + 1); ++i)
      line->arrive(line->sent().substr(static_cast<std::size_t>(i), 1));
  });
  // The first wait takes reception over from the channel's thread: its one
  // wake-up.
  send_echoed(program_line(), "A", "A");
  ASSERT_TRUE(console::test::eventually([&] { return line->thread_wakes() == 1; }));
  const int reads = line->reads(), looks = line->line_looks();
  for (int i = 1; i < kChars; ++i) send_echoed(program_line(), "X", "B");
  card.join();
  EXPECT_EQ(line->sent(), "A" + std::string(kChars - 1, 'X'));
  EXPECT_EQ(line->line_looks() - looks, kChars - 1);
  EXPECT_EQ(line->reads() - reads, 2 * (kChars - 1));
  EXPECT_EQ(line->thread_wakes(), 1);
  console::close_all_channels();
}

}  // namespace
}  // namespace runner
