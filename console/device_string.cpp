/*
 * Turns the text of a serial device string into settings. parse_device_string() checks the prefix
 * and length, has fields_of() cut and normalise the rest, reads four fields by position and the
 * others as options by their leading letters, then settles the timeouts that depend on which
 * options appeared. Each refusal of the grammar goes through refuse(), so a caller never receives
 * half-filled settings. line_settings_refused() is a separate check on the result.
 */
#include "console/device_string.h"

#include <algorithm>
#include <string>
#include <vector>

#include "console/ascii.h"
#include "console/run_error.h"

namespace console {
namespace {

[[noreturn]] void refuse() { throw RunError(64); }

// The text after the colon as its fields: blanks and tabs dropped, bytes of
// 97 and up lowered by 32, split at commas. A trailing comma opens one more
// (empty) field, which is harmless since empty fields keep their defaults.
std::vector<std::string> fields_of(std::string_view rest) {
  std::vector<std::string> fields(1);
  for (char ch : rest) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == ' ' || c == '\t') continue;
    if (c >= 97) c = static_cast<unsigned char>(c - 32);
    if (c == ',') {
      fields.emplace_back();
      continue;
    }
    fields.back().push_back(static_cast<char>(c));
  }
  return fields;
}

// A number that fills the whole of `digits`; empty gives `if_empty`.
uint16_t number(std::string_view digits, uint16_t if_empty) {
  if (digits.empty()) return if_empty;
  unsigned long v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') refuse();
    // Testing after each digit keeps v at 65535 or less before the next multiplication, so a long
    // run of digits cannot overflow; 65536 is refused at its last digit.
    v = v * 10 + static_cast<unsigned long>(c - '0');
    if (v > 65535) refuse();
  }
  return static_cast<uint16_t>(v);
}

}  // namespace

bool is_device_string(std::string_view name) {
  // The size test must come first, since name[4] exists only from five characters up.
  if (name.size() < 5 || name[4] != ':') return false;
  std::string head(name.substr(0, 4));
  for (char& c : head) c = ascii::to_upper(c);
  return head == "COM1" || head == "COM2";
}

bool is_supported_speed(unsigned speed) {
  static constexpr unsigned kSpeeds[] = {75,   110,  150,  300,  600,  1200,
                                         1800, 2400, 4800, 9600, 19200};
  return std::find(std::begin(kSpeeds), std::end(kSpeeds), speed) != std::end(kSpeeds);
}

bool line_settings_refused(const SerialSettings& s) {
  return !is_supported_speed(s.speed) || (s.parity != Parity::kNone && s.data_bits == 8);
}

SerialSettings parse_device_string(std::string_view text) {
  if (!is_device_string(text) || text.size() > kMaxDeviceStringLength) refuse();
  SerialSettings s;
  s.port = text[3] - '0';
  std::vector<std::string> f = fields_of(text.substr(5));
  // Guarantees that f[0] to f[3] exist: "COM1:" yields one empty field and is padded to four, all
  // of which take defaults.
  f.resize(std::max<std::size_t>(f.size(), 4));

  s.speed = number(f[0], 300);

  if (f[1].size() > 1) refuse();
  if (f[1].size() == 1) {
    switch (f[1][0]) {
      case 'N':
        s.parity = Parity::kNone;
        break;
      case 'O':
        s.parity = Parity::kOdd;
        break;
      case 'E':
        s.parity = Parity::kEven;
        break;
      case 'M':
        s.parity = Parity::kMark;
        break;
      case 'S':
        s.parity = Parity::kSpace;
        break;
      default:
        refuse();
    }
  }

  s.data_bits = number(f[2], 7);
  if (s.data_bits < 5 || s.data_bits > 8) refuse();

  if (f[3].empty()) {
    // The default depends on the speed and data bits already read: "COM1:300" gets one stop bit,
    // "COM1:110" two, and "COM1:75,N,5" one and a half.
    if (s.speed > 110)
      s.stop_bits = StopBits::kOne;
    else
      s.stop_bits = s.data_bits == 5 ? StopBits::kOneAndHalf : StopBits::kTwo;
  } else if (f[3] == "1") {
    s.stop_bits = StopBits::kOne;
  } else if (f[3] == "2") {
    s.stop_bits = StopBits::kTwo;
  } else if (f[3] == "1.5") {
    s.stop_bits = StopBits::kOneAndHalf;
  } else {
    refuse();
  }

  bool saw_rs = false, saw_cs = false, saw_op = false, saw_mode = false;
  for (std::size_t i = 4; i < f.size(); ++i) {
    std::string_view o = f[i];
    if (o.empty()) continue;
    std::string_view three = o.substr(0, 3);
    // Tested before the two-letter names because these need all three letters. Only one mode is
    // accepted, even if the same one is repeated; other options may recur, the last value winning.
    if (three == "BIN" || three == "ASC") {
      if (o.size() != 3 || saw_mode) refuse();
      saw_mode = true;
      s.mode = three == "BIN" ? ChannelMode::kBinary : ChannelMode::kText;
      continue;
    }
    if (o.size() < 2) refuse();
    std::string_view name = o.substr(0, 2);
    std::string_view rest = o.substr(2);
    if (name == "RS" || name == "LF" || name == "PE") {
      if (!rest.empty()) refuse();
      if (name == "RS") saw_rs = true, s.suppress_rts = true;
      if (name == "LF") s.add_lf = true;
      if (name == "PE") s.check_parity = true;
    } else if (name == "CS") {
      saw_cs = true;
      s.cts_timeout_ms = number(rest, 0);
    } else if (name == "DS") {
      s.dsr_timeout_ms = number(rest, 0);
    } else if (name == "CD") {
      s.cd_timeout_ms = number(rest, 0);
    } else if (name == "OP") {
      saw_op = true;
      s.open_timeout_ms = number(rest, 10000);
    } else if (name == "RB" || name == "TB") {
      uint16_t n = number(rest, 0);
      // A bare RB or TB and an explicit 0 both mean the default capacity, so neither buffer ends
      // up with size zero.
      if (n == 0) n = 512;
      (name == "RB" ? s.receive_capacity : s.transmit_capacity) = n;
    } else {
      refuse();
    }
  }
  // Decided after the loop so the order of options does not matter: RS alone turns CTS monitoring
  // off, while "RS,CS500" and "CS500,RS" both keep 500.
  if (saw_rs && !saw_cs) s.cts_timeout_ms = 0;
  if (!saw_op) {
    // Without OP the open timeout is ten times the longer of the CD and DSR timeouts: the defaults
    // 0 and 1000 give 10000, while DS7000 would give 70000 and is capped at 65535.
    unsigned longest = std::max(s.cd_timeout_ms, s.dsr_timeout_ms);
    s.open_timeout_ms = static_cast<uint16_t>(std::min(10u * longest, 65535u));
  }
  return s;
}

}  // namespace console
