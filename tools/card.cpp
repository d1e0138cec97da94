/*
 * Simulates the card's end of the serial line, and describes its orders and parses the tool's
 * command line. CardSimulator does no input or output and reads no clock: the caller passes bytes
 * and the time to receive, collects reply bytes with take_due and decoded orders with take_orders,
 * and can sleep until next_deadline. Each accepted byte is echoed and fed to a state machine,
 * open_, which ends an order by its length, by a following address or by silence. Replies wait in
 * pending_ until their time, so the times passed in must not go backwards.
 */
#include "tools/card.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "console/ascii.h"

namespace card {
namespace {

bool is_address(uint8_t byte) { return byte >= 'A' && byte <= 'D'; }

// A byte that differs from the one received and that the runner cannot take
// for a retry request or the start-up answer.
uint8_t wrong_echo_of(uint8_t byte) {
  // Flipping the lowest bit gives a different byte, but a space (0x20) would become "!" (0x21) and
  // ">" (0x3E) would become "?" (0x3F). Flipping the second bit instead gives 0x22 and 0x3C.
  uint8_t wrong = byte ^ 0x01;
  if (wrong == '!' || wrong == '?') wrong = byte ^ 0x02;
  return wrong;
}

std::string hex(std::string_view bytes) {
  std::string out;
  // Unsigned, so that a byte above 0x7F shifts to a digit from 8 to 15 and not to a negative
  // number.
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += console::ascii::hex_digit(b >> 4);
    out += console::ascii::hex_digit(b);
  }
  return out;
}

bool printable(std::string_view bytes) {
  // True for empty input as well, so shown() gives an empty string and not "[]".
  return std::all_of(bytes.begin(), bytes.end(),
                     [](unsigned char b) { return b >= 0x20 && b < 0x7F; });
}

// Letters as they are when they are all printable, else their hex codes.
std::string shown(std::string_view bytes) {
  return printable(bytes) ? std::string(bytes) : "[" + hex(bytes) + "]";
}

std::string printf_string(const char* format, auto... values) {
  char buffer[256];
  // Longer text is cut to 255 characters and still terminated. Strings must be passed as C
  // strings, since the values go through C varargs.
  std::snprintf(buffer, sizeof buffer, format, values...);
  return buffer;
}

}  // namespace

std::string describe(const Order& order) {
  const std::string address(1, order.address);
  // The bytes after the address. The check keeps substr from throwing on an order without bytes.
  const std::string_view text = std::string_view(order.bytes).substr(order.bytes.empty() ? 0 : 1);
  switch (order.kind) {
    case OrderKind::startup_letter:
      return address + "  start-up letter, " + (order.answered ? "answered ?" : "no answer");
    case OrderKind::reset:
      return address + "  " + std::string(text) + "  reset";
    case OrderKind::plain:
      if (text.empty()) return address + "  address alone";
      return address + "  " + shown(text) + "  " +
             (order.acknowledged ? "acknowledged" : "not acknowledged");
    case OrderKind::motion:
      // Relies on a motion order having exactly 8 bytes: address, two bytes shown as letters, a
      // two-byte value, the separator and a second two-byte value.
      return address + "  " + shown(order.bytes.substr(1, 2)) +
             printf_string(" %u %s %u  [%s]  moves %.3f s, ", order.first_value,
                           shown(std::string(1, order.separator)).c_str(), order.second_value,
                           hex(order.bytes).c_str(), order.motion_time) +
             (order.acknowledged ? "acknowledged" : "not acknowledged");
    case OrderKind::incomplete:
      return address + printf_string("  motion order of %zu bytes [%s], dropped",
                                     order.bytes.size(), hex(order.bytes).c_str());
    case OrderKind::stray:
      return "-  stray bytes " + shown(order.bytes);
  }
  return {};
}

// A limit of 0 has to drop the link here, because receive compares the count only after taking a
// byte. A negative drop_after means no limit.
CardSimulator::CardSimulator(CardOptions options, CardTiming timing)
    : options_(options), timing_(timing), dropped_(options.drop_after == 0) {}

void CardSimulator::receive(std::string_view bytes, double now) {
  for (unsigned char b : bytes) receive(b, now);
}

void CardSimulator::receive(uint8_t byte, double now) {
  // Silence that ended before this byte must close the open order first; otherwise the byte would
  // be added to an order that was already over.
  advance(now);
  if (dropped_) return;
  ++bytes_received_;
  // An "!" value byte is echoed at once: asked to repeat, the runner would
  // take the "!" for the echo itself.
  if (options_.bang_first && !retry_asked_ && byte != '!') {
    // This byte is not decoded; the next one is taken as its repeat, without comparing the two.
    // Both count towards drop_after.
    schedule(now, "!");
    retry_asked_ = true;
  } else {
    retry_asked_ = false;
    // Scheduled before the byte is decoded, so that when the last byte of an instant motion order
    // also schedules "!" for the same moment, the echo goes out first.
    send_echo(byte, now);
    if (open_ == Open::none) {
      open_order(byte);
    } else {
      add_to_order(byte, now);
    }
  }
  // Set after decoding, and also for a byte that only got "!", so each received byte restarts the
  // silence that the deadlines are measured from.
  last_byte_ = now;
  if (options_.drop_after >= 0 && bytes_received_ >= options_.drop_after) dropped_ = true;
}

void CardSimulator::send_echo(uint8_t byte, double now) {
  if (options_.silent) return;
  schedule(now,
           std::string(1, static_cast<char>(options_.wrong_echo ? wrong_echo_of(byte) : byte)));
}

void CardSimulator::open_order(uint8_t byte) {
  order_bytes_.assign(1, static_cast<char>(byte));
  startup_answered_ = false;
  open_ = is_address(byte) ? Open::lone_address : Open::stray;
}

void CardSimulator::add_to_order(uint8_t byte, double now) {
  // Ends the open order because a new address arrived, then starts the next with that byte. As
  // by_quiet is false, a plain order cut short this way is not acknowledged.
  const auto next_order = [&](OrderKind kind) {
    end_order(now, false, kind);
    open_order(byte);
  };
  switch (open_) {
    case Open::none:
      break;
    case Open::lone_address:
      if (is_address(byte)) {
        // In "AA" the first A ends as a start-up letter; in "BA" the B ends as a plain order with
        // its address alone.
        next_order(order_bytes_[0] == 'A' ? OrderKind::startup_letter : OrderKind::plain);
        return;
      }
      open_ = byte == 'H' || byte == 'F' ? Open::motion
              : byte == 'R'              ? Open::r_order
              : byte == 'V'              ? Open::v_order
                                         : Open::other;
      order_bytes_ += static_cast<char>(byte);
      return;
    case Open::motion:
      order_bytes_ += static_cast<char>(byte);
      // Counted, not scanned for addresses, because a value byte may equal a letter from A to D.
      if (order_bytes_.size() == 8) end_order(now, false, OrderKind::motion);
      return;
    case Open::r_order:
      // "ARR" is a reset at once. In "ARAB" the second A belongs to the order, and only the B,
      // arriving at three bytes, falls through and starts a new one.
      if (order_bytes_.size() == 2) {  // the third letter always belongs to the order
        order_bytes_ += static_cast<char>(byte);
        if (byte == 'R') end_order(now, false, OrderKind::reset);
        return;
      }
      [[fallthrough]];
    case Open::other:
      if (is_address(byte)) {
        next_order(OrderKind::plain);
        return;
      }
      order_bytes_ += static_cast<char>(byte);
      return;
    case Open::v_order:
      // Address letters are kept as part of the text here, so only silence ends this order.
      order_bytes_ += static_cast<char>(byte);
      return;
    case Open::stray:
      if (is_address(byte)) {
        next_order(OrderKind::stray);
        return;
      }
      order_bytes_ += static_cast<char>(byte);
      return;
  }
}

// Records the open order with its outcome, schedules any acknowledgement and leaves no order open.
// It needs at least one byte in order_bytes_, which open_order provides; next_order must call
// open_order after it, since the bytes are cleared here.
void CardSimulator::end_order(double at, bool by_quiet, OrderKind kind) {
  Order order;
  order.time = at;
  order.kind = kind;
  order.bytes = order_bytes_;
  order.address = kind == OrderKind::stray ? '\0' : order_bytes_[0];
  const std::string_view text = std::string_view(order_bytes_).substr(1);
  switch (kind) {
    case OrderKind::startup_letter:
      order.answered = startup_answered_;
      break;
    case OrderKind::reset:
      // Acknowledgements are scheduled under their card's address, so a reset of B cancels a
      // motion "!" still pending for B and leaves one for A.
      std::erase_if(pending_, [&](const Scheduled& s) { return s.card == order.address; });
      break;
    case OrderKind::plain:
      // For example "ARA" followed by silence gets "!" at the moment the silence is long enough,
      // while the same text to B gets none.
      order.acknowledged = by_quiet && order.address == 'A' &&
                           (text == "RA" || text == "RM" || text.starts_with('V')) &&
                           !options_.no_ack;
      if (order.acknowledged) {
        order.ack_time = at;
        schedule(at, "!", order.address);
      }
      break;
    case OrderKind::motion: {
      // High byte first: 0x27 0x10 is 39 * 256 + 16 = 10000. The cast to uint8_t keeps bytes from
      // 0x80 up positive, so a value runs from 0 to 65535.
      const auto value = [&](size_t at_index) {
        return static_cast<unsigned>(static_cast<uint8_t>(order_bytes_[at_index])) * 256 +
               static_cast<uint8_t>(order_bytes_[at_index + 1]);
      };
      order.first_value = value(3);
      order.separator = order_bytes_[5];
      order.second_value = value(6);
      // The larger value sets the duration: 10000 and 1000 at a speed of 10000 take 1 s, and the
      // "!" becomes due 1 s after the eighth byte.
      order.motion_time =
          options_.instant ? 0 : std::max(order.first_value, order.second_value) / options_.speed;
      order.acknowledged = !options_.no_ack;
      if (order.acknowledged) {
        order.ack_time = at + order.motion_time;
        schedule(order.ack_time, "!", order.address);
      }
      break;
    }
    case OrderKind::incomplete:
    case OrderKind::stray:
      break;
  }
  orders_.push_back(std::move(order));
  open_ = Open::none;
  order_bytes_.clear();
}

double CardSimulator::order_deadline() const {
  return last_byte_ + (open_ == Open::motion ? timing_.stall_timeout : timing_.order_quiet);
}

bool CardSimulator::startup_answer_due() const {
  return open_ == Open::lone_address && order_bytes_[0] == 'A' && !startup_answered_ &&
         !options_.never_sync;
}

// Replays what silence has caused up to now, each event at its own deadline and not at the time of
// the call, so a late call gives the same times as a punctual one. A deadline equal to now counts
// as reached.
void CardSimulator::advance(double now) {
  while (open_ != Open::none) {
    if (startup_answer_due()) {
      const double at = last_byte_ + timing_.startup_quiet;
      if (at > now) return;
      schedule(at, "?");
      startup_answered_ = true;
      // The start-up letter stays open after its "?": a byte that comes in time still continues
      // the order, and otherwise the next round checks the order's own deadline.
      continue;
    }
    const double at = order_deadline();
    if (at > now) return;
    // Plain covers what is left: a lone B, C or D, and any R, V or other order ended by silence.
    OrderKind kind = OrderKind::plain;
    if (open_ == Open::lone_address && order_bytes_[0] == 'A') kind = OrderKind::startup_letter;
    if (open_ == Open::motion) kind = OrderKind::incomplete;
    if (open_ == Open::stray) kind = OrderKind::stray;
    end_order(at, true, kind);
  }
}

// Picks the open order's deadline by the same rule as advance, so calling take_due at this time
// makes progress. Empty when no reply is pending and no order is open.
std::optional<double> CardSimulator::next_deadline() const {
  std::optional<double> next;
  for (const Scheduled& s : pending_) {
    if (!next || s.time < *next) next = s.time;
  }
  if (open_ != Open::none) {
    const double at = startup_answer_due() ? last_byte_ + timing_.startup_quiet : order_deadline();
    if (!next || at < *next) next = at;
  }
  return next;
}

void CardSimulator::schedule(double at, std::string bytes, char card) {
  pending_.push_back({at, sequence_++, card, std::move(bytes)});
}

std::string CardSimulator::take_due(double now) {
  // First, so that a "?" or "!" brought about by silence up to now is already in the queue and
  // goes out in this call.
  advance(now);
  // Entries are not queued in time order: a motion's "!" may lie a second ahead of echoes
  // scheduled after it. The sequence number keeps replies of the same moment in the order they
  // were scheduled.
  std::stable_sort(pending_.begin(), pending_.end(), [](const Scheduled& a, const Scheduled& b) {
    return a.time < b.time || (a.time == b.time && a.sequence < b.sequence);
  });
  std::string out;
  auto it = pending_.begin();
  for (; it != pending_.end() && it->time <= now; ++it) out += it->bytes;
  pending_.erase(pending_.begin(), it);
  return out;
}

std::vector<Order> CardSimulator::take_orders() {
  std::vector<Order> out;
  // The swap leaves the list empty, so each order is handed out once.
  out.swap(orders_);
  return out;
}

// Kept in step by hand with the names that parse_command_line accepts.
const char* const usage_text =
    "Usage: kv360-card [options]\n"
    "A simulated KV360 card on a new pty, or on an existing serial port with --port.\n"
    "Prints the line's path on standard output, then echoes, decodes and\n"
    "acknowledges what the runner sends on it.\n"
    "\n"
    "  --link PATH       also make PATH a symbolic link to the pty (removed at exit)\n"
    "  --port DEVICE     play the card on DEVICE, a tty (a serial port wired to the\n"
    "                    runner's by a null-modem cable, a pty), set to 9600 8N2 raw\n"
    "                    while the card runs and put back as found at exit;\n"
    "                    not with --link\n"
    "  --log FILE        write the decoded orders to FILE instead of standard error\n"
    "  --speed N         motor speed in steps per second (default 10000): a motion\n"
    "                    order lasts its larger value / N, then is acknowledged\n"
    "  --instant         motion orders are acknowledged at once\n"
    "Faults:\n"
    "  --silent          no echo at all (\"?\" and \"!\" still go out)\n"
    "  --wrong-echo      echo a different byte\n"
    "  --bang-first      answer each byte with \"!\" first and echo only its repeat\n"
    "  --no-ack          never send the acknowledgement \"!\"\n"
    "  --never-sync      never answer the start-up letter with \"?\"\n"
    "  --drop-after N    answer N bytes, then drop the link (close the line and end)\n"
    "  --help            this text\n";

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine line;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    // Splits at the first "=", so "--link=a=b" has the value "a=b". "--port=" gives an empty
    // value, which is not the same as none.
    if (const size_t eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const auto take_value = [&]() -> std::string {
      if (value) return *value;
      if (i + 1 >= args.size()) throw std::invalid_argument(name + " needs a value");
      // Steps over the value, so the loop does not read it as an option; it is taken even if it
      // starts with "--".
      return args[++i];
    };
    const auto take_number = [&](double low) {
      const std::string text = take_value();
      char* end = nullptr;
      errno = 0;
      const double number = std::strtod(text.c_str(), &end);
      // Refuses trailing text such as "12x" and numbers out of range; the negated comparison also
      // refuses NaN.
      if (text.empty() || *end != '\0' || errno != 0 || !(number >= low)) {
        std::string message = name;
        message.append(": bad value \"").append(text).append("\"");
        throw std::invalid_argument(message);
      }
      return number;
    };
    const auto flag = [&](bool& field) {
      if (value) throw std::invalid_argument(name + " takes no value");
      field = true;
    };
    if (name == "--link") {
      line.link = take_value();
    } else if (name == "--port") {
      line.port = take_value();
      if (line.port.empty()) throw std::invalid_argument("--port needs a device");
    } else if (name == "--log") {
      line.log = take_value();
    } else if (name == "--speed") {
      line.card.speed = take_number(0);
      // The lower bound in take_number is inclusive, and motion times are divided by the speed.
      if (line.card.speed == 0) throw std::invalid_argument("--speed must be above 0");
    } else if (name == "--drop-after") {
      const double n = take_number(0);
      if (n != static_cast<double>(static_cast<long>(n))) {
        throw std::invalid_argument("--drop-after needs a whole number");
      }
      line.card.drop_after = static_cast<long>(n);
    } else if (name == "--instant") {
      flag(line.card.instant);
    } else if (name == "--silent") {
      flag(line.card.silent);
    } else if (name == "--wrong-echo") {
      flag(line.card.wrong_echo);
    } else if (name == "--bang-first") {
      flag(line.card.bang_first);
    } else if (name == "--no-ack") {
      flag(line.card.no_ack);
    } else if (name == "--never-sync") {
      flag(line.card.never_sync);
    } else if (name == "--help" || name == "-h") {
      flag(line.help);
    } else {
      throw std::invalid_argument("unknown option " + args[i]);
    }
  }
  // Checked after the loop, so the order of the two options does not matter.
  if (!line.link.empty() && !line.port.empty()) {
    throw std::invalid_argument("--port and --link cannot be used together");
  }
  return line;
}

}  // namespace card
