// The hand-over protocol is in reception.h.
#include "console/reception.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "console/capture.h"
#include "console/run_error.h"

namespace console::serial {

void Reception::claim() {
  if (state_ != State::kOpen || claimed_.load(std::memory_order_relaxed)) return;
  claimed_.store(true, std::memory_order_release);
  dev_->wake();  // the I/O thread stops watching for input
}

int Reception::wait_fd(bool stream) {
  if (state_ != State::kOpen || gone_.load(std::memory_order_acquire)) return -1;
  std::lock_guard reading(read_m_);
  if (stream && !fast_) return -1;  // gathers in the device until the frame's time
  apply_threshold(stream);
  return dev_->poll_fd();
}

bool Reception::receive(bool hangup, bool paced) {
  if (state_ != State::kOpen) return false;
  bool got = false;
  {
    std::lock_guard reading(read_m_);
    got = receive_locked(hangup, true, paced);
  }
  return got;
}

bool Reception::take_frame() {
  if (state_ != State::kOpen) return false;
  bool got = false;
  {
    std::lock_guard reading(read_m_);
    got = receive_locked(false, true, true);
    fast_ = frame_bytes_ * 4 >= s_.receive_capacity;
    frame_bytes_ = 0;
  }
  return got;
}

// A pending mark is reported once, by the read that finds it: a line error
// first (it clears the overflow mark too), then an overflow.
void Reception::report_marks() {
  if (line_error_) {
    line_error_ = overflow_ = false;
    capture::event("line error: error 57");
    throw RunError(57);
  }
  if (overflow_) {
    overflow_ = false;
    capture::event("overflow: error 69");
    throw RunError(69);
  }
}

// A read finds the buffer empty: what the device holds comes first; if
// there is nothing, the read may wait without end, so what the program
// showed must be on the terminal, and the I/O thread receives meanwhile.
void Reception::before_waiting() {
  if (claimed_.load(std::memory_order_relaxed)) receive(false, true);
  if (rx_count_.load(std::memory_order_acquire) != 0) return;
  before_blocking_elsewhere();
  hand_back();
}

void Reception::take_bytes(std::string& out, std::size_t max) {
  if (state_ != State::kOpen) throw RunError(57);
  if (rx_count_.load(std::memory_order_acquire) == 0) before_waiting();
  std::unique_lock lock(m_);
  report_marks();
  while (rx_.empty()) {
    if (gone_.load(std::memory_order_relaxed)) throw RunError(57);
    rx_arrived_.wait(lock);
  }
  // A byte taken after the wait is not preceded by a fresh mark check, as
  // with a single byte; the next byte's check sees it.
  out.push_back(static_cast<char>(rx_.pop()));
  if (!line_error_ && !overflow_) {
    const std::size_t n = std::min(max - 1, rx_.size());
    rx_.pop_into(out, n);
  }
  rx_count_.store(static_cast<int32_t>(rx_.size()), std::memory_order_release);
}

uint8_t Reception::take_byte() {
  if (state_ != State::kOpen) throw RunError(57);
  std::unique_lock lock(m_);
  report_marks();
  if (rx_.empty()) {
    lock.unlock();
    before_waiting();
    lock.lock();
    report_marks();
  }
  while (rx_.empty()) {
    if (gone_.load(std::memory_order_relaxed)) throw RunError(57);
    rx_arrived_.wait(lock);
  }
  const uint8_t b = rx_.pop();
  rx_count_.store(static_cast<int32_t>(rx_.size()), std::memory_order_release);
  return b;
}

void Reception::hand_back() {
  if (state_ != State::kOpen || !claimed_.load(std::memory_order_relaxed)) return;
  {
    std::lock_guard reading(read_m_);
    claimed_.store(false, std::memory_order_release);
    apply_threshold(false);
  }
  dev_->wake();
}

void Reception::note_device_gone(bool program_thread) {
  if (gone_.load(std::memory_order_acquire)) return;
  std::lock_guard reading(read_m_);
  receive_locked(false, program_thread, false);
  if (!gone_.load(std::memory_order_acquire)) store({}, true, program_thread);
}

void Reception::start_afresh() {
  threshold_ = 1;  // as configure leaves the device
  fast_ = false;
  frame_bytes_ = 0;
  claimed_.store(false, std::memory_order_release);
}

void Reception::receive_in_background() {
  if (claimed_.load(std::memory_order_acquire)) return;
  std::lock_guard reading(read_m_);
  if (!claimed_.load(std::memory_order_relaxed)) receive_locked(false, false, false);
}

void Reception::store(const std::vector<ReceivedByte>& in, bool now_gone, bool program_thread) {
  const bool parity_counts = s_.check_parity && s_.parity != Parity::kNone;
  std::size_t stored = 0, dropped = 0, marked = 0;
  bool vanished = false;
  {
    std::lock_guard lock(m_);
    for (const ReceivedByte& r : in) {
      if (rx_.full()) {
        overflow_ = true;
        ++dropped;
        continue;
      }
      uint8_t v = r.value;
      if ((r.errors & (kFraming | kOverrun | kBreak)) || ((r.errors & kParity) && parity_counts)) {
        v |= 0x80;
        line_error_ = true;
        ++marked;
      }
      rx_.push(v);
    }
    stored = rx_.size();
    rx_count_.store(static_cast<int32_t>(stored), std::memory_order_release);
    if (now_gone && !gone_.load(std::memory_order_relaxed)) {
      gone_.store(true, std::memory_order_release);
      line_error_ = true;
      vanished = true;
    }
  }
  if (capture::active()) {
    if (marked != 0)
      capture::event("line error: " + std::to_string(marked) + " bytes stored with bit 7 set");
    if (dropped != 0) capture::event("overflow: " + std::to_string(dropped) + " bytes dropped");
    if (vanished) capture::event("line gone");
  }
  rx_arrived_.notify_all();
  if (now_gone) line_gone_stored();
  // The program sees what its own thread stored; a background store is
  // news for its wait (a vanished line at once: capacity 0 wakes anyone).
  if (!program_thread && (!in.empty() || now_gone))
    notify_bytes_arrived(stored, now_gone ? 0 : s_.receive_capacity);
}

// Reads what the device has and stores it. `paced`: no more than the
// receive buffer has room for. Called with read_m_ held.
bool Reception::receive_locked(bool hangup, bool program_thread, bool paced) {
  if (hangup) dev_->note_hangup();
  received_.clear();
  std::size_t max = SIZE_MAX;
  if (paced) {
    const auto held = static_cast<std::size_t>(rx_count_.load(std::memory_order_acquire));
    // A full buffer still takes one byte: the one that overflows it.
    const std::size_t capacity = s_.receive_capacity;
    max = std::max<std::size_t>(capacity - std::min(held, capacity), 1);
  }
  const ReadStatus st = dev_->read_received(received_, max);
  const bool now_gone = st == ReadStatus::kGone && !gone_.load(std::memory_order_acquire);
  if (received_.empty() && !now_gone) return false;
  if (program_thread) frame_bytes_ += received_.size();
  if (capture::active() && !received_.empty()) record_received();
  store(received_, st == ReadStatus::kGone, program_thread);
  return true;
}

// The capture sees the bytes as they came over the wire, before the
// buffer's rules. Called with read_m_ held, so the two threads' reads
// reach it in their order.
void Reception::record_received() {
  uint8_t chunk[256];
  std::size_t n = 0;
  for (const ReceivedByte& r : received_) {
    chunk[n++] = r.value;
    if (n == sizeof chunk) {
      capture::record(capture::Direction::kReceived, chunk, n);
      n = 0;
    }
  }
  capture::record(capture::Direction::kReceived, chunk, n);
}

// The device's input threshold: a quarter of the receive buffer while a
// fast stream gathers (never more than the buffer has room for), else 1.
// Few wakes are saved by it (a tty wakes its watchers at every byte), but
// each of those wakes costs no return from the wait. Called with read_m_
// held.
void Reception::apply_threshold(bool stream) {
  unsigned wanted = 1;
  if (stream && claimed_.load(std::memory_order_relaxed)) {
    const std::size_t room =
        s_.receive_capacity - static_cast<std::size_t>(rx_count_.load(std::memory_order_acquire));
    wanted = static_cast<unsigned>(
        std::clamp<std::size_t>(std::min<std::size_t>(room, s_.receive_capacity / 4), 1, 255));
  }
  if (wanted == threshold_) return;
  dev_->set_read_threshold(wanted);
  threshold_ = wanted;
}

}  // namespace console::serial
