/*
 * Turns channel settings into line limits and a stall bound, then judges each look against them.
 * Nothing here sleeps or reads a clock: the caller passes the time in, and LineWait and
 * SendProgress keep what they need between looks. SendBound outlives single sends, so one failure
 * can shorten the next wait.
 */
#include "console/line_waits.h"

#include <algorithm>

#include "console/port_device.h"

namespace console::serial {

bool LineTimeouts::satisfied(unsigned lines) const {
  return !(cts != 0 && !(lines & kCts)) && !(dsr != 0 && !(lines & kDsr)) &&
         !(cd != 0 && !(lines & kCd));
}

LineTimeouts monitored_lines(const SerialSettings& s) {
  return {s.cts_timeout_ms, s.dsr_timeout_ms, s.cd_timeout_ms};
}

LineTimeouts lines_at_open(const SerialSettings& s) {
  return {0, s.dsr_timeout_ms != 0 ? s.open_timeout_ms : uint16_t{0},
          s.cd_timeout_ms != 0 ? s.open_timeout_ms : uint16_t{0}};
}

LineWait::Look LineWait::look(unsigned lines, LineClock::time_point now) {
  if (t_.satisfied(lines)) return Look::kOn;
  const bool first = !first_miss_;
  // Set once and never cleared, so each wait needs a fresh LineWait; all three limits count from
  // this moment, even for a line that drops later.
  if (first) first_miss_ = now;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *first_miss_).count();
  if (t_.cts != 0 && !(lines & kCts) && ms >= t_.cts) return Look::kTimedOut;
  if (t_.dsr != 0 && !(lines & kDsr) && ms >= t_.dsr) return Look::kTimedOut;
  if (t_.cd != 0 && !(lines & kCd) && ms >= t_.cd) return Look::kTimedOut;
  return first ? Look::kFirstMiss : Look::kOff;
}

void SendProgress::restart(uint64_t taken, std::size_t queued, LineClock::time_point now) {
  since_ = now;
  taken_ = taken;
  queued_ = queued;
}

bool SendProgress::stalled(uint64_t taken, std::size_t queued, LineClock::time_point now) {
  // A growing queue is no progress but becomes the new level: 10, 14, 12 restarts the count at 12.
  if (taken != taken_ || queued < queued_) since_ = now;
  taken_ = taken;
  queued_ = queued;
  return now - since_ >= bound_;
}

namespace {
int stall_ms(const SerialSettings& s) {
  constexpr int kUnwatchedStallMs = 1000;
  constexpr int kStepBits = 64 * 12;
  const int base = s.cts_timeout_ms != 0 ? s.cts_timeout_ms : kUnwatchedStallMs;
  // At speed 300 the step takes 768000 / 300 = 2560 ms, which overrides a base of 1000; max with 1
  // prevents division by zero.
  return std::max(base, kStepBits * 1000 / std::max<int>(s.speed, 1));
}
}  // namespace

SendBound::SendBound(const SerialSettings& s) : bound_ms_(stall_ms(s)) {}

SendProgress SendBound::start(uint64_t taken, std::size_t queued, LineClock::time_point now) const {
  // A queue that has only grown since the failure still counts as stuck. Bound 0 makes the first
  // stalled() call return true.
  if (failed_at_ && failed_at_->first == taken && failed_at_->second <= queued)
    return {0, taken, queued, now};
  return {bound_ms_, taken, queued, now};
}

}  // namespace console::serial
