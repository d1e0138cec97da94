// Device strings: the text that opens a serial channel, "COM2:9600,N,8,2,CS500".
//
// Principles of operation
// - Pure: no I/O. parse_device_string() turns the text into SerialSettings or
//   throws RunError(64); nothing else is ever raised here.
// - The scan after the colon skips blanks and tabs wherever they stand and
//   folds bytes of 97 and up down by 32, so "9 600" is 9600 and "r s" is RS.
//   Commas separate fields; a field that holds nothing keeps its default.
// - Four positional fields (speed, parity, data bits, stop bits), then one
//   option per field. Values that only the port can refuse (an unsupported
//   speed, parity with 8 data bits) pass the scan: line_settings_refused()
//   tells the channel, which refuses them only once the port is known to be
//   present, as an operator expects "no such port" before "bad settings".
// - An empty option field ("...,1,,RS") is skipped and the options after it
//   are read: an option written in the string always takes effect.
// - A device string longer than 128 bytes (as given, blanks included) is
//   refused.
#pragma once

#include <cstdint>
#include <string_view>

namespace console {

enum class Parity : char { kNone = 'N', kOdd = 'O', kEven = 'E', kMark = 'M', kSpace = 'S' };
enum class StopBits { kOne, kOneAndHalf, kTwo };
enum class ChannelMode { kDefault, kBinary, kText };

struct SerialSettings {
  int port = 1;  // 1 = COM1, 2 = COM2
  uint16_t speed = 300;
  Parity parity = Parity::kEven;
  int data_bits = 7;
  StopBits stop_bits = StopBits::kOne;
  bool suppress_rts = false;
  uint16_t cts_timeout_ms = 1000;  // 0: CTS not monitored
  uint16_t dsr_timeout_ms = 1000;
  uint16_t cd_timeout_ms = 0;
  uint16_t open_timeout_ms = 10000;
  uint16_t receive_capacity = 512;
  uint16_t transmit_capacity = 512;
  bool add_lf = false;
  ChannelMode mode = ChannelMode::kDefault;
  bool check_parity = false;

  bool operator==(const SerialSettings&) const = default;
};

constexpr std::size_t kMaxDeviceStringLength = 128;

// At least 5 characters, the fifth ":" and the first four COM1 or COM2 in
// either case.
bool is_device_string(std::string_view name);

// The settings of a device string; RunError(64) for every refusal of the
// grammar. The caller has checked is_device_string().
SerialSettings parse_device_string(std::string_view text);

// 75 110 150 300 600 1200 1800 2400 4800 9600 19200.
bool is_supported_speed(unsigned speed);

// True for settings the port cannot carry: a speed outside the supported
// ones, or a parity bit with 8 data bits.
bool line_settings_refused(const SerialSettings& s);

}  // namespace console
