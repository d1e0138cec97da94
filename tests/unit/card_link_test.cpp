// The dialogue with the card on a line whose clock moves only when the
// dialogue sleeps: the echo, acknowledgement, start-up and address-letter
// windows to the millisecond, against the simulated card or bytes scripted
// at given times.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/errors.h"
#include "console/screen.h"
#include "runner/card_line.h"
#include "runner/runner.h"
#include "tools/card.h"
#include "unit/screen_rows.h"

namespace runner {
namespace {

// The far end and the operator, on a clock in whole milliseconds. A wait
// moves the clock to its deadline, or sooner to what it watches: a byte due
// from the card or the script, a key. Nothing else moves it.
class FakeCardLine final : public CardLine {
 public:
  FakeCardLine() = default;
  explicit FakeCardLine(card::CardOptions options) : card_(std::in_place, options) {}

  // Bytes the far end sends at `ms`, whatever it was sent. In time order.
  void arrive_at(long ms, std::string bytes) { arrivals_.push_back({ms, std::move(bytes)}); }
  // A key the operator types at `ms`. In time order.
  void key_at(long ms, Key key) { keys_.push_back({ms, key}); }
  long ms() const { return ms_; }
  const std::string& sent() const { return sent_; }

  void send(std::string_view bytes) override {
    sent_ += bytes;
    if (card_) card_->receive(bytes, now());
  }
  int32_t bytes_waiting() override {
    take_due();
    return static_cast<int32_t>(received_.size());
  }
  std::string read(int32_t count) override {
    take_due();
    std::string out = received_.substr(0, static_cast<std::size_t>(count));
    received_.erase(0, out.size());
    return out;
  }
  Key take_key() override {
    if (keys_.empty() || keys_.front().ms > ms_) return Key::none;
    const Key key = keys_.front().key;
    keys_.pop_front();
    return key;
  }
  Key wait_key() override {
    if (keys_.empty()) throw std::logic_error("a key wait that no key ends");
    ms_ = std::max(ms_, keys_.front().ms);
    return take_key();
  }
  double now() override { return static_cast<double>(ms_) / 1000.0; }
  void wait(console::WaitFor what, std::optional<double> deadline) override {
    if (++waits_ > 1000000) throw std::logic_error("a dialogue that never ends");
    take_due();
    if (what.bytes && !received_.empty()) return;
    std::optional<long> next;
    const auto earliest = [&](long at) {
      if (!next || at < *next) next = at;
    };
    if (deadline) earliest(whole_ms(*deadline));
    if (what.bytes) {
      if (card_ && card_->next_deadline()) earliest(whole_ms(*card_->next_deadline()));
      if (!arrivals_.empty()) earliest(arrivals_.front().ms);
    }
    if (what.keys && !keys_.empty()) earliest(keys_.front().ms);
    if (!next) throw std::logic_error("a wait that nothing ends");
    ms_ = std::max(ms_ + 1, *next);
  }

 private:
  struct Arrival {
    long ms;
    std::string bytes;
  };
  struct Typed {
    long ms;
    Key key;
  };

  static long whole_ms(double seconds) { return std::lround(std::ceil(seconds * 1000 - 1e-6)); }

  void take_due() {
    while (!arrivals_.empty() && arrivals_.front().ms <= ms_) {
      received_ += arrivals_.front().bytes;
      arrivals_.pop_front();
    }
    if (card_) received_ += card_->take_due(now());
  }

  std::optional<card::CardSimulator> card_;
  std::deque<Arrival> arrivals_;
  std::deque<Typed> keys_;
  std::string sent_, received_;
  long ms_ = 0;
  long waits_ = 0;
};

bool on_screen(std::string_view text) {
  for (int row = 1; row <= console::ScreenModel::kRows; ++row)
    if (console::test::row_text(console::Screen::model(), row).find(text) != std::string::npos)
      return true;
  return false;
}

constexpr std::string_view kEchoFault = " DEFAUT D'IDENTIFICATION. ADRESSE KV360:B";
constexpr std::string_view kTimeOut = " * TPS d\x82pass\x82 * ";
constexpr std::string_view kAddressFault = " DEFAUT DE D'IDENTIFICATION. ADRESSE KV360:A";
constexpr std::string_view kResetHeading = "* RESET DE LA CARTE *";

// One character and its echo: sent after 1 ms, then 8 s for a byte; bytes
// waiting before the call are dropped, a lone "!" sends the character again
// with a new window, a wrong byte ends the call without a word.
TEST(SendEchoed, EightSecondWindowRetryByteAndWrongEcho) {
  struct Arrival {
    long ms;
    const char* bytes;
  };
  const struct Case {
    const char* what;
    bool card;  // the simulated card, which echoes at once
    std::vector<Arrival> arrivals;
    std::string sent;
    bool fault;
    long from_ms, to_ms;  // when the call returns
  } cases[] = {
      {"echo at once", true, {}, "X", false, 1, 1},
      {"echo at the window's last millisecond", false, {{8000, "X"}}, "X", false, 8000, 8000},
      {"silence", false, {}, "X", true, 8001, 8002},
      {"waiting bytes dropped, then silence", false, {{0, "X"}}, "X", true, 8001, 8002},
      {"retry byte, then silence", false, {{500, "!"}}, "XX", true, 8501, 8503},
      {"retry byte, then the echo", false, {{500, "!"}, {900, "X"}}, "XX", false, 900, 900},
      {"retry byte and echo together", false, {{10, "!X"}}, "X", false, 10, 10},
      {"wrong echo", false, {{10, "Y"}}, "X", false, 10, 10},
  };
  for (const Case& c : cases) {
    console::Screen::clear();
    FakeCardLine line = c.card ? FakeCardLine(card::CardOptions{}) : FakeCardLine();
    for (const Arrival& a : c.arrivals) line.arrive_at(a.ms, a.bytes);
    send_echoed(line, "X", "B");
    EXPECT_EQ(line.sent(), c.sent) << c.what;
    EXPECT_EQ(on_screen(kEchoFault), c.fault) << c.what;
    EXPECT_GE(line.ms(), c.from_ms) << c.what;
    EXPECT_LE(line.ms(), c.to_ms) << c.what;
  }
}

// The wait for "!": 30 s, counted afresh after every other byte, which is
// dropped.
TEST(WaitAck, ThirtySecondsCountedAfreshAfterEveryOtherByte) {
  const struct Case {
    const char* what;
    std::vector<std::pair<long, const char*>> arrivals;
    bool timed_out;
    long from_ms, to_ms;
  } cases[] = {
      {"at the window's last millisecond", {{29999, "!"}}, false, 29999, 29999},
      {"after another byte", {{20000, "x"}, {49999, "!"}}, false, 49999, 49999},
      {"never", {}, true, 30000, 30001},
      {"never after another byte", {{20000, "x"}}, true, 50000, 50001},
  };
  for (const Case& c : cases) {
    console::Screen::clear();
    FakeCardLine line;
    for (const auto& [ms, bytes] : c.arrivals) line.arrive_at(ms, bytes);
    wait_ack(line, "!");
    EXPECT_EQ(on_screen(kTimeOut), c.timed_out) << c.what;
    EXPECT_EQ(on_screen("!"), !c.timed_out) << c.what;
    EXPECT_GE(line.ms(), c.from_ms) << c.what;
    EXPECT_LE(line.ms(), c.to_ms) << c.what;
  }
}

// Any key during the wait stops the run: the card is reset, and the key at
// its prompt ends the program (with no error).
TEST(WaitAck, AKeyResetsTheCardAndEndsTheRun) {
  card::CardOptions options;
  options.no_ack = true;
  FakeCardLine line(options);
  line.key_at(1500, CardLine::Key::other);
  line.key_at(9000, CardLine::Key::other);
  try {
    wait_ack(line, "!");
    ADD_FAILURE() << "the wait went on";
  } catch (const console::ProgramEnd& end) {
    EXPECT_EQ(end.number(), 0);
  }
  EXPECT_EQ(line.sent(), "ARR");
  EXPECT_TRUE(on_screen(kResetHeading));
  EXPECT_EQ(line.ms(), 9000) << "ended at the prompt's key";
}

// The start-up letter every 51 ms (1 ms before the send, 50 ms after the
// echo) until "?"; Esc, looked for once a pass, resets the card and ends the
// run, other keys are dropped.
TEST(SyncCard, LetterUntilTheAnswerOrEsc) {
  {
    FakeCardLine line{card::CardOptions{}};
    sync_card(line);
    EXPECT_EQ(line.sent(), "A");
    EXPECT_GE(line.ms(), 51);
    EXPECT_LE(line.ms(), 52);
  }
  {
    card::CardOptions options;
    options.never_sync = true;
    FakeCardLine line(options);
    line.key_at(100, CardLine::Key::other);
    line.key_at(300, CardLine::Key::esc);
    line.key_at(400, CardLine::Key::other);  // the reset's prompt
    EXPECT_THROW(sync_card(line), console::ProgramEnd);
    // A pass every 51 ms: the Esc is seen at the seventh.
    EXPECT_EQ(line.sent(), std::string(6, 'A') + "ARR");
  }
}

// A motion order on the simulated card: the bytes of the order, each echoed,
// then its acknowledgement; the row as the operator reads it.
TEST(MotionOrder, BytesOnTheWireAndTheRow) {
  console::Screen::clear();
  Runner r;
  FakeCardLine line{card::CardOptions{}};
  send_motion_order(r, line, "AHG100G250");
  EXPECT_EQ(line.sent(), std::string("AHG\x00\x64G\x00\xFA", 8));
  EXPECT_TRUE(on_screen("AHG 100 G 250 !"));
}

// The address letter: 0.1 s, the letter, 5 s for its echo; silence is the
// address fault and a new attempt. Keys count only once an attempt has
// failed, so a key typed before stops the run at the first fault.
TEST(MotionOrder, AddressLetterFiveSecondWindowAndTheKeyAfterAFault) {
  console::Screen::clear();
  Runner r;
  FakeCardLine line;
  line.key_at(50, CardLine::Key::other);
  line.key_at(60000, CardLine::Key::other);  // the reset's prompt
  EXPECT_THROW(send_motion_order(r, line, "AHG100G250"), console::ProgramEnd);
  // One attempt (letter at 100 ms, fault at 5100 ms), then the reset on a
  // silent line: three echo faults of 8 s each.
  EXPECT_EQ(line.sent(), "AARR");
  EXPECT_TRUE(on_screen(kAddressFault));
  EXPECT_EQ(line.ms(), 60000);
}

TEST(MotionOrder, AddressLetterAttemptsGoOnUntilTheEcho) {
  console::Screen::clear();
  Runner r;
  FakeCardLine line;
  line.arrive_at(7000, "A");  // in the second attempt's window
  // The rest of the order goes out on the silent line, each byte after its
  // echo's time-out.
  send_motion_order(r, line, "AHG100G250");
  EXPECT_EQ(line.sent(), std::string("AAHG\x00\x64G\x00\xFA", 9));
  EXPECT_TRUE(on_screen(kAddressFault));
}

}  // namespace
}  // namespace runner
