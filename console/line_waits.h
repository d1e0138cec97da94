// The serial channel's waits on the line, as pure decisions: every question
// takes the time, so a table of cases on a made-up clock tests them. The
// channel does the looking (the modem lines, the bytes the device took) and
// the sleeping between looks; these decide what the looks mean.
//
// Principles of operation
// - Modem-line waits (LineWait): a channel with CTS, DSR or CD time-outs
//   sends a byte only while each of those lines is on. A line found off
//   starts the wait; one that stays off for its own time-out since that
//   first miss ends it as a held line (24), CTS before DSR before CD. The
//   first miss is when the program starts to block, so the channel shows
//   what was drawn and hands reception to its I/O thread then.
// - The send bound (SendBound, SendProgress): a send that waits for room in
//   the transmit buffer (or a close that waits for it to empty) and sees no
//   byte leave for the bound fails like a held line, since a far end that
//   reads nothing (a pty, a bridge with nobody behind it) shows every modem
//   line on and no line time-out would ever end the wait. A byte leaves
//   when the device takes it or when the device's own queue shrinks. The
//   bound is the CTS time-out, a second when CTS is not looked at, and never
//   less than what a slow line needs for a UART's FIFO or an adapter's
//   packet (64 characters of up to 12 bits), which leaves in one step. A
//   line held off restarts the count: it has time-outs of its own. Once a
//   send has failed so, the wait that follows (the close's) gives up at
//   once unless a byte left since.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "console/device_string.h"

namespace console::serial {

using LineClock = std::chrono::steady_clock;

// The modem lines a channel looks at, by their time-outs (0: not looked at).
struct LineTimeouts {
  uint16_t cts = 0, dsr = 0, cd = 0;
  bool any() const { return cts != 0 || dsr != 0 || cd != 0; }
  // Every looked-at line is on among `lines` (ModemLine bits).
  bool satisfied(unsigned lines) const;
};

// What the channel looks at while it sends, from its settings.
LineTimeouts monitored_lines(const SerialSettings& s);
// What the opening waits for: DSR and CD, each with the open time-out, when
// the device string looks at it.
LineTimeouts lines_at_open(const SerialSettings& s);

// One modem-line wait, from its first look.
class LineWait {
 public:
  enum class Look {
    kOn,         // every looked-at line is on: the wait is over
    kFirstMiss,  // a line is off for the first time: the program blocks
    kOff,        // still off, within its time-out: look again later
    kTimedOut,   // a line stayed off for its time-out: 24
  };
  explicit LineWait(const LineTimeouts& t) : t_(t) {}
  // The lines as seen at `now`. A time-out is at least 1 ms, so the first
  // miss never times out.
  Look look(unsigned lines, LineClock::time_point now);

 private:
  LineTimeouts t_;
  std::optional<LineClock::time_point> first_miss_;
};

// Whether a send that waits sees bytes leave.
class SendProgress {
 public:
  SendProgress(int bound_ms, uint64_t taken, std::size_t queued, LineClock::time_point now)
      : bound_(bound_ms), since_(now), taken_(taken), queued_(queued) {}
  // A held line: the count starts again.
  void restart(uint64_t taken, std::size_t queued, LineClock::time_point now);
  // `taken`: bytes the device has taken so far; `queued`: bytes still in its
  // own queue. True once no byte left for the bound.
  bool stalled(uint64_t taken, std::size_t queued, LineClock::time_point now);

 private:
  std::chrono::milliseconds bound_;
  LineClock::time_point since_;
  uint64_t taken_;
  std::size_t queued_;
};

// A channel's send bound, and what it remembers of a send that failed on it.
class SendBound {
 public:
  explicit SendBound(const SerialSettings& s);
  int bound_ms() const { return bound_ms_; }
  // A wait for room starts: its progress is judged from here (at once when
  // the last send failed at this very point).
  SendProgress start(uint64_t taken, std::size_t queued, LineClock::time_point now) const;
  // A send failed on the bound with the device at this point.
  void failed_at(uint64_t taken, std::size_t queued) { failed_at_ = {taken, queued}; }
  void reset() { failed_at_.reset(); }

 private:
  int bound_ms_;
  std::optional<std::pair<uint64_t, std::size_t>> failed_at_;  // taken, queued
};

}  // namespace console::serial
