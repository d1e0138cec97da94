#include "console/channel.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "console/capture.h"
#include "console/events.h"
#include "console/host/background_thread.h"
#include "console/host/seam.h"
#include "console/run_error.h"
#include "console/serial_channel.h"

namespace console::serial {

namespace {

constexpr auto kLineLook = std::chrono::milliseconds(10);
constexpr uint8_t kEndOfText = 26;

std::unique_ptr<PortDevice> open_port_device(int port) {
  return host::use<PortOpener>().open(port, port_device_path(port));
}

}  // namespace

Channel::Channel(const SerialSettings& s)
    : Reception(s), send_bound_(s), translator_(s.mode, s.add_lf) {}

void Channel::allocate_buffers() {
  try {
    rx_.allocate(s_.receive_capacity);
    tx_.allocate(s_.transmit_capacity);
  } catch (const std::bad_alloc&) {
    free_buffers();
    throw RunError(7);
  }
}

void Channel::take_port() {
  dev_ = open_port_device(s_.port);
  try {
    dev_->set_rts(false);
    dev_->set_dtr(true);
    if (line_settings_refused(s_)) throw RunError(64);
    dev_->configure(s_);
    dev_->discard_input();
    if (!s_.suppress_rts) dev_->set_rts(true);
    reset_line_state();
    start_afresh();
    start_io();
    if (const int e = line_wait(lines_at_open(s_), 68); e != 0) throw RunError(e);
  } catch (...) {
    stop_io();
    dev_->release(false);
    dev_.reset();
    free_buffers();
    throw;
  }
  state_ = State::kOpen;
  add_reception_source(this);
}

std::string Channel::read(int count) {
  std::string out;
  const std::size_t want = static_cast<std::size_t>(count);
  out.reserve(want);
  if (s_.mode == ChannelMode::kText) {
    // Byte by byte: the bytes after a 26 stay for the next read.
    while (out.size() < want) {
      const uint8_t b = take_byte();
      if (b == kEndOfText) throw RunError(62);
      out.push_back(static_cast<char>(b));
    }
    return out;
  }
  // The rules hold per byte; marks only change under the lock, so the bytes
  // the ring holds at one look can be taken in one go.
  while (out.size() < want) take_bytes(out, want - out.size());
  return out;
}

void Channel::write(std::string_view text) {
  if (text.empty()) return;
  if (state_ != State::kOpen || gone_.load(std::memory_order_acquire)) throw RunError(57);
  for (char ch : text) {
    if (const int e = line_wait(monitored_lines(s_), 57); e != 0) throw RunError(e);
    translator_.translate(static_cast<uint8_t>(ch), [this](uint8_t b) { queue(b); });
  }
}

void Channel::finish(bool strict) {
  if (state_ == State::kOpen) {
    if (s_.mode == ChannelMode::kText) {
      try {
        write(std::string_view("\x1a", 1));
      } catch (const RunError& e) {
        if (strict && e.code() == 24) throw;
      }
    }
    give_back_port(false);
  } else if (state_ == State::kSuspended) {
    drop_lines_of_released_port();
  }
  state_ = State::kLost;
  free_buffers();
}

void Channel::suspend() {
  if (state_ != State::kOpen) return;
  give_back_port(true);
  free_buffers();
  state_ = State::kSuspended;
}

// The giving back of a close or a suspension: what is queued goes (or is
// given up), the I/O thread stops and the device drains, for the send bound
// at most; then the port is given back.
void Channel::give_back_port(bool keep_dtr) {
  const bool moving = drain_queue();
  remove_reception_source(this);
  stop_io();
  dev_->drain(moving ? send_bound_.bound_ms() : 0);
  dev_->release(keep_dtr);
  dev_.reset();
}

void Channel::resume() {
  if (state_ == State::kOpen) return;
  state_ = State::kLost;
  allocate_buffers();
  try {
    take_port();
  } catch (const RunError&) {
    state_ = State::kLost;
  }
}

// A wait for room meets a device that takes nothing: 24, and the close
// that follows gives up at once unless a byte left since.
void Channel::fail_stalled(std::size_t queued) {
  send_bound_.failed_at(taken_, queued);
  throw RunError(24);
}

void Channel::reset_line_state() {
  std::lock_guard lock(m_);
  rx_.clear();
  tx_.clear();
  rx_count_.store(0, std::memory_order_release);
  line_error_ = overflow_ = stop_ = io_writing_ = false;
  taken_ = 0;
  send_bound_.reset();
  gone_.store(false, std::memory_order_release);
  translator_.reset();
}

void Channel::free_buffers() {
  std::lock_guard lock(m_);
  rx_.free();
  tx_.free();
  rx_count_.store(0, std::memory_order_release);
  line_error_ = overflow_ = false;
}

// The modem-line wait (LineWait decides): 0 when every looked-at line is on,
// 24 when one of them stayed off for its time-out, 57 when the device went
// away (only when asked). A port that has gone away can never raise its
// lines again: the wait ends at once with `gone_number` (68 while opening:
// the port is not there; 57 once it was open) instead of running to its
// time-out. `held` is set when a line was off for a while.
int Channel::line_wait(const LineTimeouts& t, int gone_number, bool* held) {
  if (!t.any()) return 0;
  LineWait wait(t);
  for (;;) {
    if (gone_.load(std::memory_order_acquire)) return gone_number;
    const unsigned lines = dev_->modem_lines();
    if (t.satisfied(lines)) return 0;
    // A device that went away shows every line off, and the look itself
    // may be what met its going (an adapter pulled during the query):
    // no line will come back, whichever call learnt it.
    if (dev_->gone()) {
      if (state_ == State::kOpen) note_device_gone(true);
      return gone_number;
    }
    switch (wait.look(lines, LineClock::now())) {
      case LineWait::Look::kOn:
        return 0;
      case LineWait::Look::kFirstMiss:
        if (held) *held = true;
        before_blocking_elsewhere();
        hand_back();
        break;
      case LineWait::Look::kOff:
        break;
      case LineWait::Look::kTimedOut:
        return 24;
    }
    std::this_thread::sleep_for(kLineLook);
  }
}

// Puts one byte in the transmit ring, waiting for room; each look for room
// repeats the line wait, so a line that stays off while the ring is full
// ends in 24.
void Channel::queue(uint8_t b) {
  const LineTimeouts t = monitored_lines(s_);
  std::unique_lock lock(m_);
  if (tx_.empty() && !io_writing_ && !gone_.load(std::memory_order_relaxed)) {
    // Nothing is being sent: the byte goes on the line at once, from this
    // thread, without waking the I/O thread.
    std::size_t written = 0;
    const WriteStatus st = dev_->write_some(&b, 1, written);
    if (st == WriteStatus::kGone) {
      lock.unlock();
      store({}, true, true);
      throw RunError(57);
    }
    if (written == 1) {
      ++taken_;
      capture::record(capture::Direction::kSent, &b, 1);
      return;
    }
  }
  std::optional<SendProgress> progress;
  while (tx_.full()) {
    if (gone_.load(std::memory_order_relaxed)) throw RunError(57);
    lock.unlock();
    hand_back();
    bool held = false;
    if (const int e = line_wait(t, 57, &held); e != 0) throw RunError(e);
    const std::size_t queued = dev_->output_queued();
    lock.lock();
    if (!tx_.full()) break;
    const auto now = LineClock::now();
    if (!progress)
      progress = send_bound_.start(taken_, queued, now);
    else if (held)
      progress->restart(taken_, queued, now);
    else if (progress->stalled(taken_, queued, now))
      fail_stalled(queued);
    tx_room_.wait_for(lock, kLineLook);
  }
  const bool was_idle = tx_.empty();
  tx_.push(b);
  lock.unlock();
  if (was_idle) dev_->wake();
}

// Closing step 2: sends what is queued; a line that stays off for its
// time-out drops the rest, and so does a device that takes nothing for the
// send bound. False in that last case: what the device holds will not leave
// either.
bool Channel::drain_queue() {
  const LineTimeouts t = monitored_lines(s_);
  if (!tx_empty()) hand_back();
  std::unique_lock lock(m_);
  std::optional<SendProgress> progress;
  while (!tx_.empty() && !gone_.load(std::memory_order_relaxed)) {
    lock.unlock();
    bool held = false;
    const int e = line_wait(t, 57, &held);
    const std::size_t queued = dev_->output_queued();
    lock.lock();
    if (e != 0) {
      tx_.clear();
      break;
    }
    if (tx_.empty()) break;
    const auto now = LineClock::now();
    if (!progress) {
      progress = send_bound_.start(taken_, queued, now);
    } else if (held) {
      progress->restart(taken_, queued, now);
    } else if (progress->stalled(taken_, queued, now)) {
      tx_.clear();
      return false;
    }
    tx_room_.wait_for(lock, kLineLook);
  }
  return true;
}

bool Channel::tx_empty() {
  std::lock_guard lock(m_);
  return tx_.empty();
}

void Channel::start_io() {
  {
    std::lock_guard lock(m_);
    stop_ = false;
  }
  io_ = host::start_background_thread([this] { io_loop(); });
}

void Channel::stop_io() {
  if (!io_.joinable()) return;
  {
    std::lock_guard lock(m_);
    stop_ = true;
  }
  dev_->wake();
  io_.join();
}

// The I/O thread: sends what is queued when the device can take it, holds
// sending while a looked-at line is off, and receives while the program
// has handed reception back (reception.h).
void Channel::io_loop() {
  uint8_t out[4096];
  const LineTimeouts t = monitored_lines(s_);
  std::unique_lock lock(m_);
  while (!stop_) {
    const bool gone = gone_.load(std::memory_order_relaxed);
    bool want_write = !tx_.empty() && !gone;
    lock.unlock();
    // Sending pauses while a monitored line is off and goes on by itself.
    const bool hold = want_write && t.any() && !t.satisfied(dev_->modem_lines());
    if (hold && !gone && dev_->gone()) {
      // The look met the device's going: no wait would see it again.
      note_device_gone(false);
      lock.lock();
      continue;
    }
    const bool want_read = background_receives();
    lock.lock();
    if (stop_) break;
    lock.unlock();
    const WaitResult r = dev_->wait(want_read, want_write && !hold, hold ? 10 : -1);
    if (r.readable) receive_in_background();
    // A line may have gone off while the thread waited for room.
    if (r.writable && !(t.any() && !t.satisfied(dev_->modem_lines()))) {
      lock.lock();
      const std::size_t n = tx_.peek(out, sizeof out);
      io_writing_ = n > 0;
      lock.unlock();
      std::size_t written = 0;
      const WriteStatus st = n > 0 ? dev_->write_some(out, n, written) : WriteStatus::kOk;
      // Still io_writing_: the program's thread sends nothing meanwhile, so
      // the capture has the bytes in the order of the wire.
      capture::record(capture::Direction::kSent, out, written);
      lock.lock();
      tx_.drop(written);
      taken_ += written;
      io_writing_ = false;
      lock.unlock();
      tx_room_.notify_all();
      if (st == WriteStatus::kGone) store({}, true, false);
    }
    lock.lock();
  }
}

// A suspended port was given back with DTR on; closing the channel takes it
// once more only to turn every line off.
void Channel::drop_lines_of_released_port() {
  try {
    open_port_device(s_.port)->release(false);
  } catch (const RunError&) {
  }
}

void Channel::force_release() {
  remove_reception_source(this);
  try {
    stop_io();
    if (dev_) {
      dev_->release(false);
      dev_.reset();
    } else if (state_ == State::kSuspended) {
      drop_lines_of_released_port();
    }
  } catch (...) {
  }
}

}  // namespace console::serial
