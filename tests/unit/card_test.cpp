#include "tools/card.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace card {
namespace {

using namespace std::string_literals;

// Plays the runner: sends each byte at `now`, takes what is due right then
// (the echo), and moves on by `gap` seconds, as the runner's next character
// follows its echo.
struct Line {
  CardSimulator card;
  double now = 0;

  explicit Line(CardOptions options = {}) : card(options) {}

  std::string send(std::string_view bytes, double gap = 0.001) {
    std::string answers;
    for (char b : bytes) {
      card.receive(static_cast<uint8_t>(b), now);
      answers += card.take_due(now);
      now += gap;
    }
    return answers;
  }
  // What the card sends from now until `seconds` later.
  std::string wait(double seconds) {
    now += seconds;
    return card.take_due(now);
  }
  // An entry and what follows it on a quiet line.
  std::string entry(std::string_view bytes, double quiet, double gap = 0.001) {
    std::string answers = send(bytes, gap);
    return answers + wait(quiet);
  }
};

const std::string kMotion100_250 = "\x41\x48\x47\x00\x64\x47\x00\xFA"s;
const std::string kMotion0_65000 = "\x41\x48\x46\x00\x00\x44\xFD\xE8"s;

TEST(CardEcho, EveryByteValueComesBackAtOnce) {
  CardSimulator card;
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  card.receive(all, 5.0);
  EXPECT_EQ(card.take_due(5.0), all);
}

TEST(CardStartup, LoneAIsAnsweredAfterTheQuietGap) {
  Line line;
  EXPECT_EQ(line.send("A", 0), "A");
  EXPECT_EQ(line.card.next_deadline(), 0.020);
  EXPECT_EQ(line.wait(0.019), "");
  EXPECT_EQ(line.wait(0.001), "?");
  // The runner's exchange sends an "A" every 0.05 s; a card that was already
  // running (a second run, or after a reset) answers each lone "A" the same.
  line.wait(0.030);
  EXPECT_EQ(line.send("A", 0), "A");
  EXPECT_EQ(line.wait(0.05), "?");
  const std::vector<Order> orders = line.card.take_orders();
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_EQ(orders[0].kind, OrderKind::startup_letter);
  EXPECT_TRUE(orders[0].answered);
}

TEST(CardStartup, NoAnswerWhenTheOrderGoesOnOrForOtherCards) {
  struct Case {
    std::string bytes;
    double gap;
  } cases[] = {
      {"ARM", 0.001},  // the order's letters follow the address
      {"B", 0},        // only "A" is the start-up letter
      {"AB", 0.005},   // a lone "A" replaced by the next order within the gap
  };
  for (const Case& c : cases) {
    Line line;
    line.send(c.bytes, c.gap);
    EXPECT_EQ(line.wait(0.5).find('?'), std::string::npos) << c.bytes;
  }
  // An "R" that comes late, after the answer, still makes an order.
  Line line;
  line.send("A", 0);
  EXPECT_EQ(line.wait(0.025), "?");
  line.send("RA");
  EXPECT_EQ(line.wait(0.1), "!");
}

TEST(CardMotion, DecodedAndAcknowledgedAfterTheMotionTime) {
  struct Case {
    std::string bytes;
    char address, separator;
    unsigned first, second;
    double motion_time;  // at the default 10000 steps per second
  } cases[] = {
      {kMotion100_250, 'A', 'G', 100, 250, 0.025},
      {kMotion0_65000, 'A', 'D', 0, 65000, 6.5},
      {"\x42\x48\x47\x00\x01\x47\x00\x02"s, 'B', 'G', 1, 2, 0.0002},
      {"\x41\x46\x47\x21\x21\x47\xFF\xFF"s, 'A', 'G', 0x2121, 65535, 6.5535},  // "!" value bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    Line line;
    EXPECT_EQ(line.send(c.bytes, 0.001), c.bytes);
    const double last_byte = line.now - 0.001;
    const std::vector<Order> orders = line.card.take_orders();
    ASSERT_EQ(orders.size(), 1u);
    const Order& order = orders[0];
    EXPECT_EQ(order.kind, OrderKind::motion);
    EXPECT_EQ(order.address, c.address);
    EXPECT_EQ(order.separator, c.separator);
    EXPECT_EQ(order.first_value, c.first);
    EXPECT_EQ(order.second_value, c.second);
    EXPECT_DOUBLE_EQ(order.motion_time, c.motion_time);
    EXPECT_TRUE(order.acknowledged);
    ASSERT_TRUE(line.card.next_deadline());
    EXPECT_DOUBLE_EQ(*line.card.next_deadline(), last_byte + c.motion_time);
    EXPECT_EQ(line.card.take_due(last_byte + c.motion_time * 0.99), "");
    EXPECT_EQ(line.card.take_due(last_byte + c.motion_time), "!");
    EXPECT_FALSE(line.card.next_deadline());
  }
}

TEST(CardMotion, SpeedAndInstantScaleTheMotionTime) {
  Line slow(CardOptions{.speed = 100});
  slow.send(kMotion100_250);
  EXPECT_DOUBLE_EQ(slow.card.take_orders().at(0).motion_time, 2.5);
  Line instant(CardOptions{.instant = true});
  EXPECT_EQ(instant.send(kMotion0_65000, 0), kMotion0_65000 + "!");
}

TEST(CardMotion, StalledOrderIsDroppedAndTheNextOneDecodes) {
  Line line;
  line.send(kMotion100_250.substr(0, 7));  // no separator: the runner sends 7 bytes
  EXPECT_EQ(line.wait(0.9), "");
  line.wait(0.2);
  line.send(kMotion100_250);
  EXPECT_EQ(line.wait(0.1), "!");
  const std::vector<Order> orders = line.card.take_orders();
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_EQ(orders[0].kind, OrderKind::incomplete);
  EXPECT_EQ(orders[1].kind, OrderKind::motion);
  EXPECT_EQ(orders[1].second_value, 250u);
}

// One entry sent as the runner does, then a quiet line.
TEST(CardPlainOrders, AcknowledgedWhenTheLineGoesQuietAfterThem) {
  struct Case {
    std::string entry;
    bool acknowledged;
    OrderKind kind;
  } cases[] = {
      {"ARA", true, OrderKind::plain},    {"ARM", true, OrderKind::plain},
      {"AVANCE", true, OrderKind::plain},  // holds A and C, still one order
      {"AV", true, OrderKind::plain},     {"ARR", false, OrderKind::reset},
      {"BRR", false, OrderKind::reset},   {"BRA", false, OrderKind::plain},
      {"ARA1", false, OrderKind::plain},  {"AXY", false, OrderKind::plain},
  };
  for (const Case& c : cases) {
    Line line;
    EXPECT_EQ(line.send(c.entry), c.entry);
    const double last_byte = line.now - 0.001;
    if (c.acknowledged) {
      EXPECT_EQ(line.card.take_due(last_byte + 0.039), "") << c.entry;
      EXPECT_EQ(line.card.take_due(last_byte + 0.040), "!") << c.entry;
    }
    EXPECT_EQ(line.wait(1.0), "") << c.entry;
    const std::vector<Order> orders = line.card.take_orders();
    ASSERT_EQ(orders.size(), 1u) << c.entry;
    EXPECT_EQ(orders[0].bytes, c.entry);
    EXPECT_EQ(orders[0].kind, c.kind) << c.entry;
    EXPECT_EQ(orders[0].acknowledged, c.acknowledged) << c.entry;
  }
}

TEST(CardPlainOrders, EntriesSentBackToBackSplitAtTheirAddresses) {
  Line line;
  // Entries without acknowledgement follow each other with no gap.
  line.send(
      "ARR"
      "BRR"
      "AXY"
      "BRA"
      "ARA");
  line.send(kMotion100_250);
  EXPECT_EQ(line.wait(0.1), "!");  // the motion order's only
  std::vector<std::string> seen;
  for (const Order& order : line.card.take_orders()) seen.push_back(order.bytes);
  EXPECT_EQ(seen, (std::vector<std::string>{"ARR", "BRR", "AXY", "BRA", "ARA", kMotion100_250}));
}

TEST(CardPlainOrders, StrayBytesOutsideOrdersAreOnlyEchoed) {
  Line line;
  EXPECT_EQ(line.send("world"), "world");
  EXPECT_EQ(line.send("ARM"), "ARM");
  EXPECT_EQ(line.wait(0.1), "!");
  const std::vector<Order> orders = line.card.take_orders();
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_EQ(orders[0].kind, OrderKind::stray);
  EXPECT_EQ(orders[0].bytes, "world");
  EXPECT_EQ(orders[1].bytes, "ARM");
}

TEST(CardReset, CancelsThatCardsPendingAcknowledgement) {
  Line line;
  line.send(kMotion0_65000);                       // 6.5 s on card A
  line.send("\x42\x48\x47\x00\x00\x47\x27\x10"s);  // 1 s on card B
  line.wait(0.5);
  EXPECT_EQ(line.send("ARR"), "ARR");  // a key pressed during the wait: the runner resets A
  EXPECT_EQ(line.wait(10), "!");       // B's alone
  // The card goes on decoding after a reset, the start-up letter included.
  EXPECT_EQ(line.entry("A", 0.05, 0), "A?");
}

TEST(CardFaults, SilentNeverSyncAndNoAck) {
  Line silent(CardOptions{.silent = true});
  EXPECT_EQ(silent.send("A", 0), "");
  EXPECT_EQ(silent.wait(0.05), "?");
  EXPECT_EQ(silent.entry("ARA", 0.1), "!");

  Line never_sync(CardOptions{.never_sync = true});
  EXPECT_EQ(never_sync.entry("A", 1, 0), "A");

  Line no_ack(CardOptions{.no_ack = true});
  EXPECT_EQ(no_ack.entry("ARA", 1), "ARA");
  EXPECT_EQ(no_ack.entry(kMotion100_250, 1), kMotion100_250);
  EXPECT_FALSE(no_ack.card.next_deadline());
}

TEST(CardFaults, WrongEchoNeverMatchesAndIsNeverARetryOrTheAnswer) {
  CardSimulator card(CardOptions{.wrong_echo = true});
  for (int b = 0; b < 256; ++b) {
    card.receive(static_cast<uint8_t>(b), b * 0.001);
    const std::string echo = card.take_due(b * 0.001);
    ASSERT_EQ(echo.size(), 1u) << b;
    EXPECT_NE(static_cast<uint8_t>(echo[0]), b);
    EXPECT_NE(echo[0], '!') << b;
    EXPECT_NE(echo[0], '?') << b;
  }
}

TEST(CardFaults, BangFirstAsksForEveryByteTwice) {
  Line line(CardOptions{.bang_first = true});
  // The runner sends the character again after a lone "!".
  EXPECT_EQ(line.send("A"), "!");
  EXPECT_EQ(line.send("A", 0), "A");
  EXPECT_EQ(line.wait(0.05), "?");
  EXPECT_EQ(line.send("AARRRR"), "!A!R!R");
  // A "!" value byte is echoed at once: a retry request would read as its echo.
  EXPECT_EQ(line.entry("AAHHGG!!GG\0\0\x01\x01"s, 1.0), "!A!H!G!!!G!\0!\x01!"s);
  std::vector<std::string> seen;
  for (const Order& order : line.card.take_orders()) seen.push_back(order.bytes);
  EXPECT_EQ(seen, (std::vector<std::string>{"A", "ARR", "\x41\x48\x47\x21\x21\x47\x00\x01"s}));
}

TEST(CardFaults, DropAfterEndsTheLinkAfterThatManyBytes) {
  Line line(CardOptions{.drop_after = 3});
  EXPECT_EQ(line.send("AR"), "AR");
  EXPECT_FALSE(line.card.dropped());
  EXPECT_EQ(line.send("AB"), "A");  // the third byte is still echoed
  EXPECT_TRUE(line.card.dropped());
  EXPECT_TRUE(CardSimulator(CardOptions{.drop_after = 0}).dropped());
}

TEST(CardCommandLine, OptionsAndRefusals) {
  const CommandLine line =
      parse_command_line({"--link", "/tmp/com2", "--log=card.log", "--speed", "250", "--drop-after",
                          "12", "--bang-first", "--no-ack"});
  EXPECT_EQ(line.link, "/tmp/com2");
  EXPECT_EQ(line.log, "card.log");
  EXPECT_EQ(line.card.speed, 250);
  EXPECT_EQ(line.card.drop_after, 12);
  EXPECT_TRUE(line.card.bang_first);
  EXPECT_TRUE(line.card.no_ack);
  EXPECT_FALSE(line.card.silent);
  EXPECT_EQ(line.port, "");
  EXPECT_EQ(parse_command_line({"--port=/dev/ttyUSB1", "--instant"}).port, "/dev/ttyUSB1");
  const std::vector<std::vector<std::string>> refused = {
      {"--speed", "0"},
      {"--speed", "fast"},
      {"--drop-after", "-1"},
      {"--drop-after", "2.5"},
      {"--link"},
      {"--port"},
      {"--port="},
      {"--port", "/dev/ttyUSB1", "--link", "/tmp/com2"},
      {"--link=/tmp/com2", "--port=/dev/ttyUSB1"},
      {"--silent=yes"},
      {"--loud"},
      {"COM2"},
  };
  for (const auto& args : refused) {
    EXPECT_THROW(parse_command_line(args), std::invalid_argument) << args[0];
  }
}

}  // namespace
}  // namespace card
