// The serial channel: the rules of the line between the program and a
// PortDevice.
//
// Principles of operation
// - One Channel per open file number, an OpenFile in the shared file table.
// - Reception is done by the program's own thread while it polls: its event
//   wait watches the device (the channel is a ReceptionSource), and a look
//   at an empty receive buffer takes what the device has first, so a byte
//   reaches the program without a thread in between and every count and
//   read sees what has arrived. The bytes the device holds until then are
//   the line's own buffering; the receive buffer's rules (capacity, marks)
//   apply as they are stored.
// - Each open channel runs one I/O thread. It sends in the background what
//   the device could not take at once, holds sending while a monitored line
//   is off (looking again every 10 ms), and receives only while the program
//   blocks somewhere other than its event wait (a read that waits, a full
//   transmit buffer, a modem-line wait): the program hands reception back
//   then, and takes it again at its next wait. It never raises: it records
//   marks, and the next read of the program reports them.
// - The program's thread sends a byte itself when nothing is queued.
// - The program's thread queues bytes, takes received bytes and runs the
//   modem-line waits (10 ms looks). Both sides meet under one mutex: the two
//   rings, the marks, the held flag and whether the device is gone. The
//   count that bytes_waiting gives is an atomic copy, so polling it is one
//   load.
// - A send that waits for room (or a close that waits for the queue to go)
//   and sees no byte leave for the stall bound fails like a held line (24;
//   a close drops the rest): a far end that reads nothing, a pty or a bridge
//   with nobody behind it, shows every modem line on, so no line time-out
//   would ever end the wait. Leaving is what the device takes, and what
//   leaves the device's own queue.
// - A vanished device (adapter pulled, far end of a pty closed) is reported
//   once as 57 by the next read, like a line error, whichever call met it
//   first (a read, a send, a look at the modem lines); stored bytes stay
//   readable, and every read that would have to wait and every write gives
//   57 from then on.
// - A channel whose port could not be taken again after a shell command is
//   kept under its number with no port: reads and writes give 57, so the
//   program's handler meets the failure at its next use of the line.
// - A capture file (capture.h) gets every read from the device before the
//   buffer's rules apply (dropped bytes included), every byte as the device
//   takes it, and the marks twice: where they came and where the program
//   meets them. Recording costs a lock and a few hundred bytes of text; the
//   file itself is written by the capture's own thread.
#include "console/serial_channel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "console/capture.h"
#include "console/cp850.h"
#include "console/device_string.h"
#include "console/events.h"
#include "console/file_table.h"
#include "console/host/background_thread.h"
#include "console/host/seam.h"
#include "console/port_device.h"
#include "console/remote_name.h"
#include "console/run_error.h"

namespace console {

namespace {
const char* setting_of(int port) { return port == 2 ? "COM2" : "COM1"; }
const char* default_device_of(int port) { return port == 2 ? "/dev/ttyS1" : "/dev/ttyS0"; }
}  // namespace

std::string port_device_path(int port) {
  const char* name = setting_of(port);
  const char* env = std::getenv(name);
  if (env == nullptr) return default_device_of(port);
  // "COM1=$ADAPTER" with the variable unset: the default would be the
  // machine's own serial console on many hosts, never what was meant.
  if (*env == '\0')
    throw RunError(68, {.subject = std::string(name) + "=", .reason = "set but empty"});
  return env;
}

namespace {

// The port's binding as a failure names it: "COM2=/dev/ttyUSB9".
std::string port_binding(int port) {
  const char* env = std::getenv(setting_of(port));
  return std::string(setting_of(port)) + "=" + (env != nullptr ? env : default_device_of(port));
}

// A failure of an open channel's operation names its port.
template <class Operation>
decltype(auto) naming_port(int port, Operation&& operation) {
  try {
    return operation();
  } catch (RunError& e) {
    e.about(port_binding(port));
    throw;
  }
}

std::string shown_in_capture(std::string_view device_string, int port) {
  std::string shown(device_string);
  const char* env = std::getenv(setting_of(port));
  if (env != nullptr && parse_remote_name(env)) shown += std::string(" on ") + env;
  return shown;
}

std::unique_ptr<PortDevice> open_port_device(int port) {
  return host::use<PortOpener>().open(port, port_device_path(port));
}

using Clock = std::chrono::steady_clock;
constexpr auto kLineLook = std::chrono::milliseconds(10);
constexpr uint8_t kEndOfText = 26;

// Fixed-capacity FIFO of bytes.
class ByteRing {
 public:
  void allocate(std::size_t capacity) {
    buf_.assign(capacity, 0);
    head_ = size_ = 0;
  }
  void free() {
    std::vector<uint8_t>().swap(buf_);
    head_ = size_ = 0;
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool full() const { return size_ == buf_.size(); }
  void push(uint8_t b) {
    buf_[(head_ + size_) % buf_.size()] = b;
    ++size_;
  }
  uint8_t pop() {
    const uint8_t b = buf_[head_];
    head_ = (head_ + 1) % buf_.size();
    --size_;
    return b;
  }
  // Copies up to `max` of the oldest bytes without taking them.
  std::size_t peek(uint8_t* out, std::size_t max) const {
    const std::size_t n = std::min(max, size_);
    for (std::size_t i = 0; i < n; ++i) out[i] = buf_[(head_ + i) % buf_.size()];
    return n;
  }
  void pop_into(std::string& out, std::size_t n) {
    n = std::min(n, size_);
    const std::size_t first = std::min(n, buf_.size() - head_);
    out.append(reinterpret_cast<const char*>(buf_.data() + head_), first);
    out.append(reinterpret_cast<const char*>(buf_.data()), n - first);
    head_ = (head_ + n) % buf_.size();
    size_ -= n;
  }
  void drop(std::size_t n) {
    n = std::min(n, size_);
    if (n == 0) return;
    head_ = (head_ + n) % buf_.size();
    size_ -= n;
  }
  void clear() { head_ = size_ = 0; }

 private:
  std::vector<uint8_t> buf_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// Whether a send that waits sees bytes leave. A held line restarts the
// count: it has its own time-outs.
class SendProgress {
 public:
  SendProgress(int bound_ms, uint64_t taken, std::size_t queued)
      : bound_(bound_ms), since_(Clock::now()), taken_(taken), queued_(queued) {}
  void restart(uint64_t taken, std::size_t queued) {
    since_ = Clock::now();
    taken_ = taken;
    queued_ = queued;
  }
  // True once no byte left for the bound.
  bool stalled(uint64_t taken, std::size_t queued) {
    const auto now = Clock::now();
    if (taken != taken_ || queued < queued_) since_ = now;
    taken_ = taken;
    queued_ = queued;
    return now - since_ >= bound_;
  }

 private:
  std::chrono::milliseconds bound_;
  Clock::time_point since_;
  uint64_t taken_;
  std::size_t queued_;
};

struct LineTimeouts {
  uint16_t cts = 0, dsr = 0, cd = 0;
  bool any() const { return cts != 0 || dsr != 0 || cd != 0; }
  bool satisfied(unsigned lines) const {
    return !(cts != 0 && !(lines & kCts)) && !(dsr != 0 && !(lines & kDsr)) &&
           !(cd != 0 && !(lines & kCd));
  }
};

class Channel final : public OpenFile, public ReceptionSource {
 public:
  enum class State { kOpen, kSuspended, kLost };

  explicit Channel(const SerialSettings& s) : s_(s) {}
  ~Channel() override;

  // ---- ReceptionSource: the program's event wait.

  void claim() override {
    if (state_ != State::kOpen || claimed_.load(std::memory_order_relaxed)) return;
    claimed_.store(true, std::memory_order_release);
    dev_->wake();  // the I/O thread stops watching for input
  }

  int wait_fd(bool stream) override {
    if (state_ != State::kOpen || gone_.load(std::memory_order_acquire)) return -1;
    std::lock_guard reading(read_m_);
    if (stream && !fast_) return -1;  // gathers in the device until the frame's time
    apply_threshold(stream);
    return dev_->poll_fd();
  }

  bool receive(bool hangup, bool paced) override {
    if (state_ != State::kOpen) return false;
    bool got = false;
    {
      std::lock_guard reading(read_m_);
      got = receive_locked(hangup, true, paced);
    }
    return got;
  }

  bool take_frame() override {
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

  int port() const { return s_.port; }
  State state() const { return state_; }

  // Opening step 4.
  void allocate_buffers() {
    try {
      rx_.allocate(s_.receive_capacity);
      tx_.allocate(s_.transmit_capacity);
    } catch (const std::bad_alloc&) {
      free_buffers();
      throw RunError(7);
    }
  }

  // Opening steps 5 to 10. A failure leaves the port released with every
  // output line off and the buffers freed.
  void take_port() {
    dev_ = open_port_device(s_.port);
    try {
      dev_->set_rts(false);
      dev_->set_dtr(true);
      if (line_settings_refused(s_)) throw RunError(64);
      dev_->configure(s_);
      dev_->discard_input();
      if (!s_.suppress_rts) dev_->set_rts(true);
      reset_line_state();
      threshold_ = 1;  // as configure leaves the device
      fast_ = false;
      frame_bytes_ = 0;
      claimed_.store(false, std::memory_order_release);
      start_io();
      const LineTimeouts at_open{0, s_.dsr_timeout_ms != 0 ? s_.open_timeout_ms : uint16_t{0},
                                 s_.cd_timeout_ms != 0 ? s_.open_timeout_ms : uint16_t{0}};
      if (const int e = line_wait(at_open, 68); e != 0) throw RunError(e);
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

  // Never waits and never reports a mark. A port that has gone away (a USB
  // adapter pulled, the far end of a pty closed) is reported here once the
  // bytes it delivered are used up: a monitor that only watches the line
  // would otherwise never learn that it is watching nothing.
  int32_t bytes_waiting() {
    int32_t n = rx_count_.load(std::memory_order_acquire);
    if (n == 0 && state_ == State::kOpen && claimed_.load(std::memory_order_relaxed)) {
      receive(false, true);
      n = rx_count_.load(std::memory_order_acquire);
    }
    if (n == 0 && gone_.load(std::memory_order_acquire)) throw RunError(57);
    return n;
  }

  // `count` is above 0: SerialChannel::read has checked it.
  std::string read(int count) {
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

  void write(std::string_view text) {
    if (text.empty()) return;
    if (state_ != State::kOpen || gone_.load(std::memory_order_acquire)) throw RunError(57);
    for (char ch : text) {
      if (const int e = line_wait(monitored(), 57); e != 0) throw RunError(e);
      translate(static_cast<uint8_t>(ch));
    }
  }

  // Closing. `strict`: the program's own close, where a text-mode byte 26
  // that cannot go out is error 24 and the channel stays open. At the end
  // of the program the byte is given up and the channel closed all the same.
  void finish(bool strict) {
    if (state_ == State::kOpen) {
      if (s_.mode == ChannelMode::kText) {
        try {
          write(std::string_view("\x1a", 1));
        } catch (const RunError& e) {
          if (strict && e.code() == 24) throw;
        }
      }
      const bool moving = drain_queue();
      remove_reception_source(this);
      stop_io();
      dev_->drain(moving ? stall_ms() : 0);
      dev_->release(false);
      dev_.reset();
    } else if (state_ == State::kSuspended) {
      drop_lines_of_released_port();
    }
    state_ = State::kLost;
    free_buffers();
  }

  void close() override { finish(false); }

  // Closing steps 2 to 4, but DTR stays on and the channel keeps its number.
  void suspend() {
    if (state_ != State::kOpen) return;
    const bool moving = drain_queue();
    remove_reception_source(this);
    stop_io();
    dev_->drain(moving ? stall_ms() : 0);
    dev_->release(true);
    dev_.reset();
    free_buffers();
    state_ = State::kSuspended;
  }

  // Takes the port again; only a lack of memory is reported (7). A channel
  // that cannot have its port stays without one (kLost).
  void resume() {
    if (state_ == State::kOpen) return;
    state_ = State::kLost;
    allocate_buffers();
    try {
      take_port();
    } catch (const RunError&) {
      state_ = State::kLost;
    }
  }

 private:
  LineTimeouts monitored() const {
    return {s_.cts_timeout_ms, s_.dsr_timeout_ms, s_.cd_timeout_ms};
  }

  // How long a waiting send may see no byte leave: the CTS time-out, or a
  // fixed second when CTS is not looked at, but never less than a slow line
  // needs for what a UART's FIFO or an adapter takes from the driver at once
  // (64 characters of up to 12 bits), which leaves the queue in one step.
  int stall_ms() const {
    constexpr int kUnwatchedStallMs = 1000;
    constexpr int kStepBits = 64 * 12;
    const int base = s_.cts_timeout_ms != 0 ? s_.cts_timeout_ms : kUnwatchedStallMs;
    return std::max(base, kStepBits * 1000 / std::max<int>(s_.speed, 1));
  }

  // A wait for room meets a device that takes nothing: 24, and the close
  // that follows gives up at once unless a byte left since.
  [[noreturn]] void fail_stalled(std::size_t queued) {
    stalled_at_ = {taken_, queued};
    throw RunError(24);
  }
  SendProgress progress_from(uint64_t taken, std::size_t queued) const {
    SendProgress p(stall_ms(), taken, queued);
    if (stalled_at_ && stalled_at_->first == taken && stalled_at_->second <= queued)
      p = SendProgress(0, taken, queued);
    return p;
  }

  void reset_line_state() {
    std::lock_guard lock(m_);
    rx_.clear();
    tx_.clear();
    rx_count_.store(0, std::memory_order_release);
    line_error_ = overflow_ = stop_ = io_writing_ = false;
    taken_ = 0;
    stalled_at_.reset();
    gone_.store(false, std::memory_order_release);
    column_ = 0;
    after_cr_ = false;
  }

  void free_buffers() {
    std::lock_guard lock(m_);
    rx_.free();
    tx_.free();
    rx_count_.store(0, std::memory_order_release);
    line_error_ = overflow_ = false;
  }

  // The modem-line wait: 0 when every looked-at line is on, 24 when one of
  // them stayed off for its time-out since the first miss (CTS, DSR, CD in
  // that order), 57 when the device went away (only when asked).
  // A port that has gone away can never raise its lines again: the wait
  // ends at once with `gone_number` (68 while opening: the port is not
  // there; 57 once it was open) instead of running to its time-out.
  // `held` is set when a line was off for a while.
  int line_wait(const LineTimeouts& t, int gone_number, bool* held = nullptr) {
    if (!t.any()) return 0;
    std::optional<Clock::time_point> first_miss;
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
      const auto now = Clock::now();
      if (!first_miss) {
        first_miss = now;
        if (held) *held = true;
        before_blocking_elsewhere();
        hand_back();
      }
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(now - *first_miss).count();
      if (t.cts != 0 && !(lines & kCts) && ms >= t.cts) return 24;
      if (t.dsr != 0 && !(lines & kDsr) && ms >= t.dsr) return 24;
      if (t.cd != 0 && !(lines & kCd) && ms >= t.cd) return 24;
      std::this_thread::sleep_for(kLineLook);
    }
  }

  void translate(uint8_t c) {
    switch (s_.mode) {
      case ChannelMode::kBinary:
        queue(c);
        return;
      case ChannelMode::kDefault:
        // With LF the line end is CR LF already; an LF the text has after
        // its CR is not sent twice.
        if (!(s_.add_lf && c == '\n' && after_cr_)) queue(c);
        if (c == '\r' && s_.add_lf) queue('\n');
        after_cr_ = c == '\r';
        return;
      case ChannelMode::kText:
        if (c == '\t') {
          do {
            queue(' ');
            ++column_;
          } while (column_ % 8 != 0);
        } else if (c == '\r') {
          queue(c);
          column_ = 0;
          if (s_.add_lf) queue('\n');
        } else if (c == '\n' && after_cr_) {
          // The CR before it ended the line.
        } else if (c == 8) {
          queue(c);
          if (column_ > 0) --column_;
        } else {
          queue(c);
          if (c >= 32) ++column_;
        }
        after_cr_ = c == '\r';
        return;
    }
  }

  // Puts one byte in the transmit ring, waiting for room; each look for room
  // repeats the line wait, so a line that stays off while the ring is full
  // ends in 24.
  void queue(uint8_t b) {
    const LineTimeouts t = monitored();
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
      if (!progress)
        progress = progress_from(taken_, queued);
      else if (held)
        progress->restart(taken_, queued);
      else if (progress->stalled(taken_, queued))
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
  // stall bound. False in that last case: what the device holds will not
  // leave either.
  bool drain_queue() {
    const LineTimeouts t = monitored();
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
      if (!progress) {
        progress = progress_from(taken_, queued);
      } else if (held) {
        progress->restart(taken_, queued);
      } else if (progress->stalled(taken_, queued)) {
        tx_.clear();
        return false;
      }
      tx_room_.wait_for(lock, kLineLook);
    }
    return true;
  }

  // A pending mark is reported once, by the read that finds it: a line error
  // first (it clears the overflow mark too), then an overflow. Called with m_
  // held.
  void report_marks() {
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
  void before_waiting() {
    if (claimed_.load(std::memory_order_relaxed)) receive(false, true);
    if (rx_count_.load(std::memory_order_acquire) != 0) return;
    before_blocking_elsewhere();
    hand_back();
  }

  // Takes at least one byte (waiting for it) and at most `max`, with the
  // checks of a single byte: marks first, then the wait.
  void take_bytes(std::string& out, std::size_t max) {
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

  uint8_t take_byte() {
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

  void start_io() {
    {
      std::lock_guard lock(m_);
      stop_ = false;
    }
    io_ = host::start_background_thread([this] { io_loop(); });
  }

  void stop_io() {
    if (!io_.joinable()) return;
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    dev_->wake();
    io_.join();
  }

  // Reception rules: a full ring drops the byte (overflow mark); a framing
  // error, overrun or break, or a parity error where parity is checked,
  // stores the byte OR 128 (line-error mark). The capture is told what was
  // dropped or marked, after the bytes themselves.
  void store(const std::vector<ReceivedByte>& in, bool now_gone, bool program_thread) {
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
        if ((r.errors & (kFraming | kOverrun | kBreak)) ||
            ((r.errors & kParity) && parity_counts)) {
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
    if (now_gone) tx_room_.notify_all();
    // The program sees what its own thread stored; a background store is
    // news for its wait (a vanished line at once: capacity 0 wakes anyone).
    if (!program_thread && (!in.empty() || now_gone))
      notify_bytes_arrived(stored, now_gone ? 0 : s_.receive_capacity);
  }

  // Reads what the device has and stores it. `paced`: no more than the
  // receive buffer has room for. Called with read_m_ held.
  bool receive_locked(bool hangup, bool program_thread, bool paced) {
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
  void record_received() {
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
  void apply_threshold(bool stream) {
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

  // The device was found gone by a modem-line look or a send rather than by
  // a read: what it still gives is stored first, then the vanish, as a read
  // would have recorded them, so the next read reports it once.
  void note_device_gone(bool program_thread) {
    if (gone_.load(std::memory_order_acquire)) return;
    std::lock_guard reading(read_m_);
    receive_locked(false, program_thread, false);
    if (!gone_.load(std::memory_order_acquire)) store({}, true, program_thread);
  }

  // The program is about to block elsewhere than its event wait: the I/O
  // thread receives until the next wait claims reception again.
  void hand_back() {
    if (state_ != State::kOpen || !claimed_.load(std::memory_order_relaxed)) return;
    {
      std::lock_guard reading(read_m_);
      claimed_.store(false, std::memory_order_release);
      apply_threshold(false);
    }
    dev_->wake();
  }

  bool tx_empty() {
    std::lock_guard lock(m_);
    return tx_.empty();
  }

  void io_loop() {
    uint8_t out[4096];
    const LineTimeouts t = monitored();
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
      const bool want_read = !claimed_.load(std::memory_order_acquire);
      lock.lock();
      if (stop_) break;
      lock.unlock();
      const WaitResult r = dev_->wait(want_read, want_write && !hold, hold ? 10 : -1);
      if (r.readable && !claimed_.load(std::memory_order_acquire)) {
        std::lock_guard reading(read_m_);
        if (!claimed_.load(std::memory_order_relaxed)) receive_locked(false, false, false);
      }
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
  void drop_lines_of_released_port() {
    try {
      open_port_device(s_.port)->release(false);
    } catch (const RunError&) {
    }
  }

  void force_release() {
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

  const SerialSettings s_;
  State state_ = State::kLost;
  std::unique_ptr<PortDevice> dev_;
  std::thread io_;

  // Shared with the I/O thread, under m_.
  mutable std::mutex m_;
  std::condition_variable rx_arrived_;
  std::condition_variable tx_room_;
  ByteRing rx_;
  ByteRing tx_;
  bool line_error_ = false;
  bool overflow_ = false;
  bool stop_ = false;
  bool io_writing_ = false;  // the I/O thread is in write_some
  uint64_t taken_ = 0;       // bytes the device took, for a send's progress
  std::atomic<bool> gone_{false};
  std::atomic<int32_t> rx_count_{0};
  std::atomic<bool> claimed_{false};  // the program's thread receives

  // Device reads and the input threshold, one thread at a time.
  std::mutex read_m_;
  std::vector<ReceivedByte> received_;
  unsigned threshold_ = 1;
  bool fast_ = false;            // the stream brought a quarter buffer in a frame
  std::size_t frame_bytes_ = 0;  // taken by the program since the last frame

  // The program's thread only.
  std::optional<std::pair<uint64_t, std::size_t>> stalled_at_;  // taken_, queued
  int column_ = 0;
  bool after_cr_ = false;
};

// The channel last looked up: a monitor asks for the same one twice per byte
// (bytes_waiting, then read), and the kind check costs more than the rest.
OpenFile* g_last_file = nullptr;
Channel* g_last_channel = nullptr;

Channel& channel(int file_number) {
  OpenFile* f = file_table::find(file_number);
  if (f != nullptr && f == g_last_file) return *g_last_channel;
  Channel& c = file_table::get_as<Channel>(file_number);
  g_last_file = f;
  g_last_channel = &c;
  return c;
}

Channel::~Channel() {
  if (g_last_channel == this) g_last_file = nullptr, g_last_channel = nullptr;
  force_release();
}

}  // namespace

void SerialChannel::open(int file_number, std::string_view device_string) {
  if (device_string.empty()) throw RunError(52);
  file_table::check_free(file_number);
  // Names that are not ports are file names; this layer opens no file for
  // both directions, and the names a port string would be mistaken for
  // ("COM3:...") are refused by file-name rules as well.
  if (!is_device_string(device_string))
    throw RunError(64, {.subject = cp850_to_utf8(device_string)});
  const int port = device_string[3] - '0';
  for (Channel* c : file_table::all_of_kind<Channel>())
    if (c->port() == port) throw RunError(55, {.subject = port_binding(port)});
  const SerialSettings s = [&] {
    try {
      return parse_device_string(device_string);
    } catch (RunError& e) {
      e.about(cp850_to_utf8(device_string));
      throw;
    }
  }();
  auto ch = std::make_unique<Channel>(s);
  ch->allocate_buffers();
  // The header goes first: the I/O thread may receive as soon as the port
  // is taken. A port on a port server is named there, since the device
  // string alone would say a local one.
  capture::port_opened(shown_in_capture(device_string, port), s.speed);
  try {
    ch->take_port();
  } catch (RunError& e) {
    capture::event("open failed: error " + std::to_string(e.code()));
    e.about(port_binding(port));
    throw;
  }
  file_table::put(file_number, std::move(ch));
}

int32_t SerialChannel::bytes_waiting(int file_number) {
  Channel& ch = channel(file_number);
  return naming_port(ch.port(), [&] { return ch.bytes_waiting(); });
}

std::string SerialChannel::read(int count, int file_number) {
  Channel& ch = channel(file_number);
  if (count < 0) throw RunError(5);
  if (count == 0) return {};
  return naming_port(ch.port(), [&] { return ch.read(count); });
}

void SerialChannel::write(int file_number, std::string_view text) {
  Channel& ch = channel(file_number);
  naming_port(ch.port(), [&] { ch.write(text); });
}

void SerialChannel::close(int file_number) {
  Channel& ch = channel(file_number);
  naming_port(ch.port(), [&] { ch.finish(true); });
  file_table::take(file_number);
}

void SerialChannel::suspend() {
  for (Channel* c : file_table::all_of_kind<Channel>()) c->suspend();
}

void SerialChannel::resume() {
  bool out_of_memory = false;
  for (Channel* c : file_table::all_of_kind<Channel>()) {
    try {
      c->resume();
    } catch (const RunError&) {
      out_of_memory = true;
    }
  }
  if (out_of_memory) throw RunError(7);
}

bool SerialChannel::is_channel(int file_number) {
  return dynamic_cast<Channel*>(file_table::find(file_number)) != nullptr;
}

}  // namespace console
