/*
 * Simulates a serial device in memory: a port object for the code under test and a line object for
 * the test, both working on the same state under one mutex. Test calls queue bytes, limit writes
 * or make the device vanish; port calls take the bytes, record what was sent and count their use.
 * Readiness is told in two ways: a condition variable ends blocked waits, and an eventfd serves
 * callers that poll. Code that changes the pending bytes, the threshold or the vanish state
 * therefore calls sync_poll_fd() before it lets go of the mutex.
 */
#include "fakes/fake_port.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "console/errors.h"

namespace console::fakes {

// Its only member is the shared line, so the recorded state outlives the port. The eventfd does
// not: the constructor makes it and the destructor closes it.
class FakePort final : public PortDevice {
 public:
  explicit FakePort(std::shared_ptr<FakeLine> line) : line_(std::move(line)) {
    std::lock_guard lock(line_->m_);
    line_->poll_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // A new eventfd counts zero, so the flag has to start false. The sync below then makes it
    // readable at once if bytes arrived before the port was opened.
    line_->poll_signalled_ = false;
    line_->threshold_ = 1;
    line_->sync_poll_fd();
  }
  ~FakePort() override {
    std::lock_guard lock(line_->m_);
    // After release() open_ is already false, and DTR keeps the level chosen there. Only a port
    // destroyed without a release drops both lines here.
    if (line_->open_) line_->open_ = line_->dtr_ = line_->rts_ = false;
    if (line_->poll_fd_ >= 0) ::close(line_->poll_fd_);
    line_->poll_fd_ = -1;
  }

  void configure(const SerialSettings& s) override {
    std::lock_guard lock(line_->m_);
    line_->configured_ = s;
  }
  void set_dtr(bool on) override {
    std::lock_guard lock(line_->m_);
    line_->dtr_ = on;
  }
  void set_rts(bool on) override {
    std::lock_guard lock(line_->m_);
    line_->rts_ = on;
  }
  unsigned modem_lines() override {
    std::lock_guard lock(line_->m_);
    ++line_->line_looks_;
    if (line_->vanish_at_look_) {
      // The request works once. Setting gone_reported_ together with vanished_ keeps input_ready()
      // from signalling the loss, so the caller gets only the 0 returned below.
      line_->vanish_at_look_ = false;
      line_->vanished_ = line_->gone_reported_ = true;
      line_->sync_poll_fd();
      line_->cv_.notify_all();
    }
    return line_->vanished_ ? 0 : line_->lines_;
  }
  ReadStatus read_received(std::vector<ReceivedByte>& out, std::size_t max_bytes) override {
    std::lock_guard lock(line_->m_);
    ++line_->reads_;
    const std::size_t n = std::min(max_bytes, line_->pending_.size());
    const auto end = line_->pending_.begin() + static_cast<std::ptrdiff_t>(n);
    out.insert(out.end(), line_->pending_.begin(), end);
    line_->pending_.erase(line_->pending_.begin(), end);
    line_->cv_.notify_all();  // a test may wait for the bytes to be taken
    // Bytes still queued put off the news of a vanish. With 10 pending and reads of 4, the first
    // two return kOk and the third returns kGone along with the last 2 bytes.
    if (!line_->pending_.empty()) {
      line_->sync_poll_fd();
      return ReadStatus::kOk;
    }
    // Must come before the sync: once the loss is reported it no longer counts as input, and the
    // eventfd can go quiet.
    if (line_->vanished_) line_->gone_reported_ = true;
    line_->sync_poll_fd();
    return line_->vanished_ ? ReadStatus::kGone : ReadStatus::kOk;
  }
  WriteStatus write_some(const uint8_t* data, std::size_t size, std::size_t& written) override {
    std::lock_guard lock(line_->m_);
    written = 0;
    if (line_->vanished_) return WriteStatus::kGone;
    if (line_->accepting_) {
      written = size;
    } else {
      // After accept_more(5), a write of 8 takes 5 and the next takes 0. Both return kOk, so the
      // caller has to look at `written`.
      written = std::min(size, line_->budget_);
      line_->budget_ -= written;
    }
    line_->sent_.append(reinterpret_cast<const char*>(data), written);
    line_->cv_.notify_all();
    return WriteStatus::kOk;
  }
  void drain(int no_progress_ms) override {
    std::lock_guard lock(line_->m_);
    ++line_->drains_;
    line_->drain_bound_ms_ = no_progress_ms;
  }
  std::size_t output_queued() override {
    std::lock_guard lock(line_->m_);
    ++line_->queue_looks_;
    line_->cv_.notify_all();
    return 0;
  }
  void discard_input() override {
    std::lock_guard lock(line_->m_);
    line_->pending_.clear();
    ++line_->discards_;
    line_->sync_poll_fd();
    line_->cv_.notify_all();
  }
  WaitResult wait(bool readable, bool writable, int timeout_ms) override {
    std::unique_lock lock(line_->m_);
    FakeLine& l = *line_;
    auto ready = [&] {
      return l.woken_ || (readable && l.input_ready()) ||
             (writable && (l.accepting_ || l.budget_ > 0) && !l.vanished_);
    };
    // Set and cleared under the lock: a test sees it only while the wait is
    // blocked (or just woken, which woken_ or the bytes then tell).
    l.in_input_wait_ = readable;
    l.cv_.notify_all();
    if (timeout_ms < 0)
      l.cv_.wait(lock, ready);
    else
      l.cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready);
    l.in_input_wait_ = false;
    ++l.thread_wakes_;
    WaitResult r;
    r.woken = l.woken_;
    // A wake is latched until a wait takes it: one sent before the wait makes it return at once,
    // and several sent before then count as one.
    l.woken_ = false;
    r.readable = readable && l.input_ready();
    r.writable = writable && (l.accepting_ || l.budget_ > 0) && !l.vanished_;
    return r;
  }
  int poll_fd() override {
    std::lock_guard lock(line_->m_);
    // Until the loss is reported the descriptor stays valid and readable, which brings a poller to
    // the read that returns kGone. The eventfd itself stays open until the destructor.
    return line_->vanished_ && line_->gone_reported_ ? -1 : line_->poll_fd_;
  }
  void set_read_threshold(unsigned bytes) override {
    std::lock_guard lock(line_->m_);
    line_->threshold_ = bytes;
    // Raising the threshold from 1 to 4 with 2 bytes pending makes the eventfd unreadable again;
    // lowering it can make it readable with no new byte.
    line_->sync_poll_fd();
  }
  void note_hangup() override {}
  void wake() override {
    std::lock_guard lock(line_->m_);
    line_->woken_ = true;
    line_->cv_.notify_all();
  }
  bool gone() const override {
    std::lock_guard lock(line_->m_);
    return line_->vanished_;
  }
  void release(bool keep_dtr) override {
    std::lock_guard lock(line_->m_);
    line_->open_ = false;
    line_->rts_ = false;
    line_->dtr_ = keep_dtr;
    line_->released_with_dtr_ = keep_dtr;
    line_->cv_.notify_all();
  }

 private:
  std::shared_ptr<FakeLine> line_;
};

void FakeLine::set_lines(unsigned lines) {
  std::lock_guard lock(m_);
  lines_ = lines;
  cv_.notify_all();
}
void FakeLine::arrive(std::string_view bytes) {
  std::vector<ReceivedByte> v;
  for (char c : bytes) v.push_back({static_cast<uint8_t>(c), 0});
  // No lock is held here, because the other overload takes the same non-recursive mutex.
  arrive(std::move(v));
}
void FakeLine::arrive(std::vector<ReceivedByte> bytes) {
  std::lock_guard lock(m_);
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  sync_poll_fd();
  cv_.notify_all();
}
void FakeLine::vanish() {
  std::lock_guard lock(m_);
  vanished_ = true;
  sync_poll_fd();
  cv_.notify_all();
}
void FakeLine::vanish_at_line_look() {
  std::lock_guard lock(m_);
  vanish_at_look_ = true;
}
void FakeLine::set_accepting(bool on) {
  std::lock_guard lock(m_);
  accepting_ = on;
  cv_.notify_all();
}
// Amounts add up, and writes made while the line is accepting do not use them.
void FakeLine::accept_more(std::size_t bytes) {
  std::lock_guard lock(m_);
  budget_ += bytes;
  cv_.notify_all();
}
int FakeLine::last_drain_bound_ms() const {
  std::lock_guard lock(m_);
  return drain_bound_ms_;
}
void FakeLine::set_present(bool on) {
  std::lock_guard lock(m_);
  present_ = on;
}
void FakeLine::set_held_elsewhere(bool on) {
  std::lock_guard lock(m_);
  held_elsewhere_ = on;
}
std::string FakeLine::sent() const {
  std::lock_guard lock(m_);
  return sent_;
}
bool FakeLine::dtr() const {
  std::lock_guard lock(m_);
  return dtr_;
}
bool FakeLine::rts() const {
  std::lock_guard lock(m_);
  return rts_;
}
bool FakeLine::is_open() const {
  std::lock_guard lock(m_);
  return open_;
}
bool FakeLine::released_with_dtr() const {
  std::lock_guard lock(m_);
  return released_with_dtr_;
}
std::optional<SerialSettings> FakeLine::configured() const {
  std::lock_guard lock(m_);
  return configured_;
}
int FakeLine::times_opened() const {
  std::lock_guard lock(m_);
  return opens_;
}
int FakeLine::drains() const {
  std::lock_guard lock(m_);
  return drains_;
}
int FakeLine::discards() const {
  std::lock_guard lock(m_);
  return discards_;
}
int FakeLine::queue_looks() const {
  std::lock_guard lock(m_);
  return queue_looks_;
}
int FakeLine::reads() const {
  std::lock_guard lock(m_);
  return reads_;
}
int FakeLine::line_looks() const {
  std::lock_guard lock(m_);
  return line_looks_;
}
int FakeLine::thread_wakes() const {
  std::lock_guard lock(m_);
  return thread_wakes_;
}
bool FakeLine::wait_queue_looks_above(int n, std::chrono::milliseconds within) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, within, [&] { return queue_looks_ > n; });
}
bool FakeLine::wait_watching_input(std::chrono::milliseconds within) const {
  std::unique_lock lock(m_);
  // in_input_wait_ stays true until the woken thread runs again, so the other two conditions rule
  // out a wait that is about to return.
  return cv_.wait_for(lock, within, [&] { return in_input_wait_ && !woken_ && !input_ready(); });
}
bool FakeLine::wait_all_taken(std::chrono::milliseconds within) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, within, [&] { return pending_.empty(); });
}

// A vanish counts whatever the threshold: with a threshold of 4, 3 bytes are not enough, but an
// unreported vanish is.
bool FakeLine::input_ready() const {
  return pending_.size() >= threshold_ || (vanished_ && !gone_reported_);
}

// Touches the eventfd only when readiness changes. Its count thus stays at 0 or 1, and one read is
// enough to clear it.
void FakeLine::sync_poll_fd() {
  if (poll_fd_ < 0) return;
  const bool ready = input_ready();
  if (ready && !poll_signalled_) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(poll_fd_, &one, sizeof one);
  } else if (!ready && poll_signalled_) {
    uint64_t value = 0;
    [[maybe_unused]] ssize_t n = ::read(poll_fd_, &value, sizeof value);
  }
  poll_signalled_ = ready;
}

// Port numbers other than 1 select the second line.
std::unique_ptr<PortDevice> FakePorts::open(int port, const std::string&) {
  const std::shared_ptr<FakeLine>& line = port == 1 ? com1_ : com2_;
  if (!line) throw RunError(68);
  {
    std::lock_guard lock(line->m_);
    if (!line->present_) throw RunError(68);
    if (line->held_elsewhere_) throw RunError(70);
    line->open_ = true;
    // Opening again brings a vanished device back, but pending bytes, sent text and the counters
    // carry over from the earlier use.
    line->vanished_ = false;
    line->gone_reported_ = false;
    line->woken_ = false;
    ++line->opens_;
  }
  // The lock above has to be released by now, since the FakePort constructor takes the same mutex.
  return std::make_unique<FakePort>(line);
}

}  // namespace console::fakes
