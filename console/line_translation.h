// LineTranslator: what a channel sends for each byte the program writes, by
// the device string's mode. Pure: the bytes go to a sink the caller gives
// (the channel's transmit queue, or a string in a test).
//
// - Binary: every byte as it is.
// - Default: as it is; with LF, a CR is followed by an LF, and an LF the
//   text has right after its CR is not sent twice.
// - Text: a tab becomes spaces to the next column of 8; a CR ends the line
//   (followed by an LF with LF), and an LF right after it is dropped; a
//   backspace steps the column back; control bytes take no column. The
//   column is counted from the channel's opening.
//
// The column and the CR state change as each byte is handed to the sink,
// in that order: a sink that throws (a send that fails with 24 while its
// queue is full) leaves them as far as the bytes that went.
#pragma once

#include <cstdint>

#include "console/device_string.h"

namespace console::serial {

class LineTranslator {
 public:
  LineTranslator(ChannelMode mode, bool add_lf) : mode_(mode), add_lf_(add_lf) {}

  // Back to the start of a line, as at the opening.
  void reset() {
    column_ = 0;
    after_cr_ = false;
  }

  template <class Sink>
  void translate(uint8_t c, Sink&& send) {
    switch (mode_) {
      case ChannelMode::kBinary:
        send(c);
        return;
      case ChannelMode::kDefault:
        // With LF the line end is CR LF already; an LF the text has after
        // its CR is not sent twice.
        if (!(add_lf_ && c == '\n' && after_cr_)) send(c);
        if (c == '\r' && add_lf_) send(uint8_t{'\n'});
        after_cr_ = c == '\r';
        return;
      case ChannelMode::kText:
        if (c == '\t') {
          do {
            send(uint8_t{' '});
            ++column_;
          } while (column_ % 8 != 0);
        } else if (c == '\r') {
          send(c);
          column_ = 0;
          if (add_lf_) send(uint8_t{'\n'});
        } else if (c == '\n' && after_cr_) {
          // The CR before it ended the line.
        } else if (c == 8) {
          send(c);
          if (column_ > 0) --column_;
        } else {
          send(c);
          if (c >= 32) ++column_;
        }
        after_cr_ = c == '\r';
        return;
    }
  }

 private:
  ChannelMode mode_;
  bool add_lf_;
  int column_ = 0;
  bool after_cr_ = false;
};

}  // namespace console::serial
