// Simulated KV360 card: the card's side of the line, as pure logic.
//
// Principles of operation
// - CardSimulator is fed every byte the runner sends, with the time it arrived
//   (seconds, any origin, never decreasing), and is told the time again when
//   the host wakes up. It answers with bytes scheduled at a time: the echo at
//   once, "?" and "!" later. The host takes what is due with take_due() and
//   sleeps in poll() until next_deadline(). Nothing here reads a clock or
//   touches a file descriptor, so every rule below is tested with made-up times.
// - Echo: every byte is sent back as it arrives.
// - The wire does not mark where an order ends; the card decodes as it goes:
//     * with no order open, an address letter A-D opens one; any other byte
//       opens a run of stray bytes (logged, otherwise ignored);
//     * H or F after the address: a motion order of exactly 8 bytes (address,
//       H/F, letter, high, low, separator, high, low), complete at its 8th byte;
//     * R after the address: a three-letter order; "RR" is the reset, complete
//       at its third byte; "RA", "RM" and the rest wait for the line to go quiet;
//     * V after the address: every byte up to a quiet line belongs to it
//       ("AVANCE" holds address letters of its own);
//     * any other order ends at a quiet line or at the next address letter,
//       which opens the next order.
//   A quiet line is order_quiet without a byte. The runner sends the
//   characters of one entry back to back (each right after the previous echo),
//   so a gap that long only comes after an entry's last character.
// - Start-up letter: an "A" that opens an order and is followed by nothing for
//   startup_quiet is the runner's start-up letter; the card answers "?". The
//   runner looks for the answer 0.05 s after the echo, so startup_quiet stays
//   well below that. There is no synchronised state: a runner started again,
//   or a reset, meets the same rule, and the order stays open, so a late "R"
//   after an "A" still makes an order.
// - Acknowledgement "!": the runner waits for it after the whole entry, so it
//   is sent only for an order ended by a quiet line (an order followed at once
//   by the next one was not followed by a wait): "ARA", "ARM" and "AV..." for
//   card A (the runner waits for no other plain order), when the line goes
//   quiet; every motion order, motion_time after its 8th byte, motion_time
//   being the larger of its two values taken as steps at `speed` steps per
//   second (the two motors run together).
// - The reset order cancels that card's acknowledgement still to come (its
//   motors stop) and forgets nothing else: orders after it are decoded as usual.
// - A motion order with no byte for stall_timeout is dropped as incomplete
//   (a runner that sends no separator sends only 7 bytes).
// - Faults for demos and tests (CardOptions) change what is sent back;
//   bang_first also drops the first copy of each byte (the runner sends it
//   again after a lone "!"), and drop_after ends the link.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace card {

struct CardOptions {
  bool silent = false;      // no echo at all ("?" and "!" still go out)
  bool wrong_echo = false;  // echo a different byte (never "!" or "?")
  bool bang_first = false;  // answer each byte first with "!" and drop it; echo the repeat
  bool no_ack = false;      // never acknowledge
  bool never_sync = false;  // never answer the start-up letter
  long drop_after = -1;     // answer this many bytes, then the link drops (-1: never)
  double speed = 10000;     // steps per second of a motion order
  bool instant = false;     // motion orders take no time
};

struct CardTiming {
  double startup_quiet = 0.020;  // a lone "A" this long is the start-up letter
  double order_quiet = 0.040;    // a quiet line ends an order
  double stall_timeout = 1.0;    // an unfinished motion order is dropped
};

enum class OrderKind {
  startup_letter,  // a lone "A"
  reset,           // xRR
  plain,           // letters, acknowledged or not
  motion,          // the 8 bytes of a motion order
  incomplete,      // a motion order that stalled
  stray,           // bytes outside any order
};

// One decoded order, as the log shows it.
struct Order {
  double time = 0;  // when the card knew it had ended
  OrderKind kind = OrderKind::plain;
  char address = 0;           // 'A' to 'D'; 0 for stray bytes
  std::string bytes;          // as received, address included
  bool acknowledged = false;  // "!" is sent for it
  double ack_time = 0;        // when, if acknowledged
  bool answered = false;      // start-up letter: "?" was sent
  // Motion orders.
  char separator = 0;
  unsigned first_value = 0;
  unsigned second_value = 0;
  double motion_time = 0;
};

// One log line for an order, without its time.
std::string describe(const Order& order);

class CardSimulator {
 public:
  explicit CardSimulator(CardOptions options = {}, CardTiming timing = {});

  // A byte from the runner, arrived at `now`.
  void receive(uint8_t byte, double now);
  void receive(std::string_view bytes, double now);
  // Everything due at `now`, in the order it goes on the wire.
  std::string take_due(double now);
  // Orders decoded so far (each once).
  std::vector<Order> take_orders();
  // When something next happens without a new byte: an answer due or an order
  // ending. Empty when the card only waits for bytes.
  std::optional<double> next_deadline() const;
  // The link has dropped (drop_after): the host closes the line and ends.
  bool dropped() const { return dropped_; }

 private:
  struct Scheduled {
    double time;
    uint64_t sequence;
    char card;  // whose acknowledgement this is; 0 for other bytes
    std::string bytes;
  };
  enum class Open { none, lone_address, motion, r_order, v_order, other, stray };

  void advance(double now);
  void open_order(uint8_t byte);
  void add_to_order(uint8_t byte, double now);
  void end_order(double at, bool by_quiet, OrderKind kind);
  double order_deadline() const;
  bool startup_answer_due() const;
  void schedule(double at, std::string bytes, char card = 0);
  void send_echo(uint8_t byte, double now);

  CardOptions options_;
  CardTiming timing_;
  std::vector<Scheduled> pending_;
  uint64_t sequence_ = 0;
  std::vector<Order> orders_;
  Open open_ = Open::none;
  std::string order_bytes_;
  double last_byte_ = 0;
  bool startup_answered_ = false;
  bool retry_asked_ = false;
  long bytes_received_ = 0;
  bool dropped_ = false;
};

// The card program's command line.
struct CommandLine {
  CardOptions card;
  std::string link;  // symlink to the line's device, "" for none
  std::string port;  // an existing tty to play the card on, "" for a new pty
  std::string log;   // log file, "" for standard error
  bool help = false;
};

// Throws std::invalid_argument with a message for the user. --port and
// --link are exclusive: the link names the card's own pty, and a port the
// user names needs no second name.
CommandLine parse_command_line(const std::vector<std::string>& args);
extern const char* const usage_text;

}  // namespace card
