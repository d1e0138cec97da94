// ByteLines: what PORTVUE shows on a terminal that cannot address its cursor
// (TERM=dumb, an editor's shell buffer), where the grid cannot be drawn: the
// bytes of the line as text lines, one per burst of received bytes or per
// 16 bytes, hex first, then the signs.
//
// Principles of operation
// - A line has the form of a capture file's line of bytes (capture.h)
//   without its time of day: "RX" received or "TX" sent, the bytes' hex
//   digits in a column always 48 wide, so that the signs start in the same
//   place on every line, then the signs between bars, the byte itself from
//   0x20 to 0x7E and "." for any other:
//     RX 41 42 43 0D                                      |ABC.|
//   The mark stands for the grid's colours (a typed key is light cyan
//   there), which such a terminal does not show. What is read on the screen
//   is then searched for in a capture with the same pattern (grep '^RX',
//   grep '41 42 43' for bytes within one line), and nothing in a line can
//   act on the terminal or take two columns.
// - Received bytes gather into the open line; it ends at its 16th byte, or
//   when kBurstGap seconds have passed after its last byte with no other.
//   The monitor sees bytes when it takes them, a frame's worth (16 ms) at a
//   time, not at the times of the wire that the capture's three character
//   times measure: 50 ms is longer than a frame, than the 16 ms a USB adapter
//   holds its bytes back and than a character's time at 300 baud (33 ms),
//   and short enough to read as at once. The time is passed in, so the rule
//   is tested on a table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "console/capture.h"

namespace portvue {

class ByteLines {
 public:
  static constexpr std::size_t kPerLine = 16;
  static constexpr double kBurstGap = 0.05;

  using Direction = console::capture::Direction;
  // One line of up to 16 bytes, without a line end.
  static std::string format(Direction d, std::string_view bytes);

  // A byte received at `now` (monotonic seconds). Gives the line that ends:
  // the open one when the gap before this byte has passed, else the one
  // this byte completes; nullopt when the byte only joins the open line.
  std::optional<std::string> add(uint8_t byte, double now);
  // When the open line ends for want of bytes; nullopt when none is open.
  std::optional<double> due_at() const;
  // The open line if it has ended at `now`, taken.
  std::optional<std::string> take_due(double now);
  // The open line whatever the time (before anything else is shown), taken.
  std::optional<std::string> take();

 private:
  std::string open_;
  double last_ = 0;
};

}  // namespace portvue
