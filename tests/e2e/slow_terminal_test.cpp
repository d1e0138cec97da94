// A terminal that takes the programs' output late or slowly (a paused ssh
// session, a frozen window, a slow link) while the line keeps coming. The
// receive buffer holds 512 bytes, a fraction of a second at these rates: the
// program must go on taking bytes out of it, and on timing the card's echoes,
// whatever its frames wait for. The pty itself holds only 8-12 KB unread
// before a write to it waits; every stall below lasts far longer than the
// programs need to fill that.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "e2e/harness.h"
#include "e2e/session.h"

namespace {

using e2e::PacedStream;
using e2e::PortPair;
using e2e::TempDir;
using e2e::Terminal;
using e2e::session::bells;
using e2e::session::EchoCard;
using e2e::session::hex_cells;
using e2e::session::seconds_since;
using e2e::session::sign_of;
using e2e::session::SteadyClock;

constexpr double kStallSeconds = 10;
constexpr double kLineRate = 1920;  // bytes per second at 19200 baud, 10 bits a byte

// The stretch during which the terminal is not read: the fault itself, so a
// plain sleep rather than a wait for a screen.
void leave_unread(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// ---------------------------------------------------------------- PORTVUE

// Pseudo-random bytes without 28-31, whose signs move the cursor, so every
// cell of a row is known.
std::string stream_of(size_t n) {
  std::mt19937 random(19200);
  std::string bytes;
  while (bytes.size() < n) {
    const unsigned b = random() & 0xFF;
    if (b < 28 || b > 31) bytes += static_cast<char>(b);
  }
  return bytes;
}

// What grid row `row` (4-23) shows once `bytes` have all been shown from
// row 4: the cells from column 3, the signs from column 58. Row 23 holds the
// row under way, the rows above the ones before it.
std::string grid_row(const std::string& bytes, int row) {
  const long index = static_cast<long>(bytes.size() / 18) - (23 - row);
  std::string_view part;
  if (index >= 0) part = std::string_view(bytes).substr(static_cast<size_t>(index) * 18, 18);
  std::string signs;
  for (unsigned char b : part) signs += sign_of(b);
  return "  " + hex_cells(part) + std::string(54 - 3 * part.size(), ' ') + " " + signs +
         std::string(18 - part.size() + 5, ' ');
}

// The first of the 20 grid rows that is not what `bytes` leave; empty when
// every cell is right.
std::string grid_mismatch(Terminal& t, const std::string& bytes) {
  for (int row = 4; row <= 23; ++row) {
    const std::string want = grid_row(bytes, row), got = t.row_text(row);
    if (got != want) {
      std::string text = "row " + std::to_string(row);
      text.append("\n  shown    [").append(got).append("]\n  expected [").append(want).append("]");
      return text;
    }
  }
  return "";
}

// PORTVUE on COM2 at 19200 baud (COM1 its fallback), its frame drawn.
class Monitor {
 public:
  void start() {
    dir_.write("PORTVUE.CFG", "COM2:19200,N,8,1\r\n");
    dir_.write("SECOURS1.CFG", "COM1:9600,N,8,1\r\n");
    e2e::session::watch_opening(com2);
    term_ =
        std::make_unique<Terminal>(e2e::session::portvue_options(dir_, com1.path(), com2.path()));
    ASSERT_TRUE(e2e::session::wait_opened(*term_, com2)) << term_->screen_text();
    ASSERT_TRUE(term_->wait_text(25, "APPUYER SUR [Ech]")) << term_->screen_text();
    started_at_ = term_->raw_output().size();
  }
  Terminal& t() { return *term_; }
  // A recovery's two tones: the sign that the receive buffer overflowed.
  size_t bells_since_start() const { return bells(*term_, started_at_); }

  // Reads the terminal fully until the grid shows the whole stream (or a
  // recovery says it never will), then checks it and ends the monitor.
  void expect_whole_stream_shown(PacedStream& line, const std::string& bytes) {
    term_->wait_for(
        [&] {
          return bells_since_start() > 0 || (line.done() && grid_mismatch(*term_, bytes).empty());
        },
        double(bytes.size()) / kLineRate + 5);
    EXPECT_EQ(bells_since_start(), 0u) << "the receive buffer overflowed; the monitor recovered";
    const std::string mismatch = grid_mismatch(*term_, bytes);
    EXPECT_TRUE(mismatch.empty()) << mismatch << "\n" << term_->screen_text();
    term_->send_keys("\x1b");
    EXPECT_EQ(term_->wait_exit(5), 0);
  }

  PortPair com1, com2;

 private:
  TempDir dir_;
  std::unique_ptr<Terminal> term_;
  size_t started_at_ = 0;
};

// The terminal stops reading for 10 s in the middle of an 11 s stream, then
// reads again: nothing lost, no recovery, the grid up to date.
TEST(SlowTerminal, PortvueStreamThroughAStalledTerminal) {
  Monitor m;
  ASSERT_NO_FATAL_FAILURE(m.start());
  const std::string bytes = stream_of(static_cast<size_t>(kLineRate * (kStallSeconds + 1)));
  PacedStream line(m.com2, bytes, kLineRate);
  ASSERT_TRUE(m.t().wait_for([&] { return line.sent().size() >= kLineRate / 2; }));
  leave_unread(kStallSeconds);
  ASSERT_FALSE(line.done()) << "the stream ended within the stall";
  m.expect_whole_stream_shown(line, bytes);
}

// A terminal that takes 256 bytes every 100 ms for the whole of a 10.5 s
// stream, far less than the monitor has to say about it.
TEST(SlowTerminal, PortvueStreamThroughASlowTerminal) {
  Monitor m;
  ASSERT_NO_FATAL_FAILURE(m.start());
  const std::string bytes = stream_of(static_cast<size_t>(kLineRate * (kStallSeconds + 0.5)));
  PacedStream line(m.com2, bytes, kLineRate);
  while (!line.done() && m.bells_since_start() == 0) {
    m.t().pump_at_most(256);
    leave_unread(0.1);
  }
  m.expect_whole_stream_shown(line, bytes);
}

// ---------------------------------------------------------------- KV360

// Words of the fault lines the program writes when an echo or an
// acknowledgement does not come in time. Words, not whole lines: a frame
// skips the cells that already show the right glyph, so a line's blanks
// need not be in the terminal stream.
const std::string kFaultWords[] = {"D'IDENTIFICATION", e2e::cp850("TPS d\x82pass\x82")};

// KV360 runs a long commented command file while its terminal stops reading
// for 10 s. The card takes 10 ms over each answer, as a busy one may, so
// that nearly all of the run is spent in echo waits, each with its 8 s clock
// running, while the comments between the orders give the terminal far more
// to show than the pty holds: whatever the stalled terminal holds up, it
// holds up one of those waits. The transcript scrolls far past the screen,
// so the fault lines are looked for in everything the program wrote to its
// terminal.
TEST(SlowTerminal, Kv360RunThroughAStalledTerminal) {
  TempDir dir;
  PortPair port;
  std::string file, orders;
  std::set<size_t> acknowledged;  // counts of order bytes after which the card sends "!"
  for (int i = 0; i < 360; ++i) {
    for (int k = 0; k < 4; ++k)
      file += "'entree " + std::to_string(i) + "." + std::to_string(k) + ": " +
              std::string(48, '-') + "\r\n";
    const std::string order = i % 90 == 89 ? "ARA" : i % 2 == 0 ? "ARR" : "BRR";
    file += order + "\r\n";
    orders += order;
    if (order == "ARA") acknowledged.insert(orders.size());
  }
  dir.write("long.dat", file);
  EchoCard card(port, {.extra = [&](size_t n) { return acknowledged.count(n) ? "!" : ""; },
                       .echo_delay_s = 0.010});
  Terminal t(e2e::session::kv360_options(dir, port.path()));
  ASSERT_NO_FATAL_FAILURE(e2e::session::answer_prompt(t, "long.dat"));
  ASSERT_TRUE(t.wait_for([&] { return card.order_bytes() >= 30; })) << t.screen_text();

  leave_unread(kStallSeconds);
  ASSERT_LT(card.order_bytes(), orders.size()) << "the run ended within the stall";

  // The screen as it was when a fault line first reached the terminal.
  std::string fault_screen;
  const auto fault_shown = [&] {
    for (const std::string& words : kFaultWords)
      if (t.raw_output().find(words) != std::string::npos) return true;
    return false;
  };
  const auto resumed = SteadyClock::now();
  const bool ended = t.wait_for(
      [&] {
        if (fault_screen.empty() && fault_shown()) fault_screen = t.screen_text();
        return t.row_text(25).find(e2e::session::kKeyPrompt) != std::string::npos;
      },
      30);
  std::printf("[ figures ] kv360: the run ended %.1f s after the terminal was read again\n",
              seconds_since(resumed));
  EXPECT_FALSE(fault_shown()) << "a fault line, though the card answered everything; the "
                                 "screen when it came:\n"
                              << fault_screen;
  ASSERT_TRUE(ended) << t.screen_text();
  EXPECT_EQ(card.orders(), orders + "ARR");
  // The transcript's end: the last comment, the last order acknowledged, the
  // end banner two rows below it, then the reset.
  int banner = 0;
  for (int row = 1; row <= 25 && banner == 0; ++row)
    if (t.row_text(row).starts_with(e2e::session::kEndBanner)) banner = row;
  ASSERT_GE(banner, 5) << t.screen_text();
  EXPECT_TRUE(t.row_text(banner - 3).starts_with("'entree 359.3: ---")) << t.screen_text();
  EXPECT_TRUE(t.row_text(banner - 2).starts_with(";ARA!; ")) << t.screen_text();
  EXPECT_NE(t.row_text(banner + 1).find(e2e::session::kResetHeading), std::string::npos)
      << t.screen_text();
  t.send_keys("k");
  EXPECT_EQ(t.wait_exit(5), 0);
}

}  // namespace
