#include "console/wait_plan.h"

#include <algorithm>

namespace console {
namespace {

void earliest(std::optional<double>& wake, double at) { wake = wake ? std::min(*wake, at) : at; }

}  // namespace

// A line that starts again after a quiet spell is looked at for the next
// frame: one that only brought a byte or two is quiet again after a frame
// interval, and its next byte shows at once.
double WaitPlan::take_time(double next_frame) const {
  return std::max(next_frame, last_take_ + FramePacer::kStreamInterval);
}

bool WaitPlan::takes_stream(double now, double next_frame) const {
  return holds_bytes() && now >= take_time(next_frame);
}

bool WaitPlan::stream_taken(bool got, bool terminal_full, double now) {
  if (got) {
    last_take_ = now;
    return true;
  }
  // A frame without a byte: the line is quiet again. Not while the terminal
  // takes no frames: nothing could show a byte sooner, and the line stays
  // taken once per stream interval rather than at each byte.
  if (terminal_full)
    last_take_ = now;
  else
    streaming_ = false;
  return false;
}

FramePacer::Moment WaitPlan::frame_moment() const {
  // A wait for input alone blocks the program: what it drew goes now.
  const bool for_input =
      what_.keys && !deadline_ && !holds_bytes() && !(what_.bytes && !what_.bytes_batch);
  return for_input ? FramePacer::Moment::blocking : FramePacer::Moment::wait;
}

bool WaitPlan::returns(const Look& look) const {
  // At the end of input the caller's poll gives its Esc.
  if (what_.keys && look.key) return true;
  return deadline_ && *deadline_ <= look.now;
}

bool WaitPlan::looks_at_arrivals(bool filling) const {
  // Until the frame's time a stream's bytes could not be shown anyway: a
  // batching wait lets them gather (up to a quarter of a buffer).
  return what_.bytes && (!holds_bytes() || filling);
}

WaitPlan::Sleep WaitPlan::sleep(const Look& look) const {
  std::optional<double> wake = deadline_;
  // A partial key already past has been resolved by the pass's read.
  if (what_.keys && look.partial_key && *look.partial_key > look.now)
    earliest(wake, *look.partial_key);
  if (look.frame) earliest(wake, *look.frame);
  if (holds_bytes()) earliest(wake, take_time(look.next_frame));
  Sleep s;
  if (wake) s.timeout = std::max(0.0, *wake - look.now);
  s.lines = !what_.leave_lines;
  s.stream = holds_bytes();
  s.paced = batching();
  if (what_.bytes) s.notice = holds_bytes() ? BytesNotice::kQuarterFull : BytesNotice::kEveryByte;
  return s;
}

bool WaitPlan::bytes_came() {
  if (!what_.bytes) return false;
  if (what_.bytes_batch) streaming_ = true;
  return true;
}

}  // namespace console
