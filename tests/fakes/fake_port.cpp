#include "fakes/fake_port.h"

#include "console/errors.h"

namespace console::fakes {

class FakePort final : public PortDevice {
 public:
  explicit FakePort(std::shared_ptr<FakeLine> line) : line_(std::move(line)) {}
  ~FakePort() override {
    std::lock_guard lock(line_->m_);
    if (line_->open_) line_->open_ = line_->dtr_ = line_->rts_ = false;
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
    return line_->vanished_ ? 0 : line_->lines_;
  }
  ReadStatus read_received(std::vector<ReceivedByte>& out) override {
    std::lock_guard lock(line_->m_);
    out.insert(out.end(), line_->pending_.begin(), line_->pending_.end());
    line_->pending_.clear();
    if (line_->vanished_) {
      line_->gone_reported_ = true;
      return ReadStatus::kGone;
    }
    return ReadStatus::kOk;
  }
  WriteStatus write_some(const uint8_t* data, std::size_t size, std::size_t& written) override {
    std::lock_guard lock(line_->m_);
    written = 0;
    if (line_->vanished_) return WriteStatus::kGone;
    if (line_->accepting_) {
      line_->sent_.append(reinterpret_cast<const char*>(data), size);
      written = size;
    }
    line_->cv_.notify_all();
    return WriteStatus::kOk;
  }
  void drain() override {
    std::lock_guard lock(line_->m_);
    ++line_->drains_;
  }
  void discard_input() override {
    std::lock_guard lock(line_->m_);
    line_->pending_.clear();
    ++line_->discards_;
  }
  WaitResult wait(bool readable, bool writable, int timeout_ms) override {
    std::unique_lock lock(line_->m_);
    FakeLine& l = *line_;
    auto ready = [&] {
      return l.woken_ || (readable && (!l.pending_.empty() || (l.vanished_ && !l.gone_reported_))) ||
             (writable && l.accepting_ && !l.vanished_);
    };
    if (timeout_ms < 0) l.cv_.wait(lock, ready);
    else l.cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready);
    WaitResult r;
    r.woken = l.woken_;
    l.woken_ = false;
    r.readable = readable && (!l.pending_.empty() || (l.vanished_ && !l.gone_reported_));
    r.writable = writable && l.accepting_ && !l.vanished_;
    return r;
  }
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
  arrive(std::move(v));
}
void FakeLine::arrive(std::vector<ReceivedByte> bytes) {
  std::lock_guard lock(m_);
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  cv_.notify_all();
}
void FakeLine::vanish() {
  std::lock_guard lock(m_);
  vanished_ = true;
  cv_.notify_all();
}
void FakeLine::set_accepting(bool on) {
  std::lock_guard lock(m_);
  accepting_ = on;
  cv_.notify_all();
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

PortOpener fake_opener(std::shared_ptr<FakeLine> com1, std::shared_ptr<FakeLine> com2) {
  return [com1, com2](int port) -> std::unique_ptr<PortDevice> {
    std::shared_ptr<FakeLine> line = port == 1 ? com1 : com2;
    if (!line) throw RunError(68);
    {
      std::lock_guard lock(line->m_);
      if (!line->present_) throw RunError(68);
      if (line->held_elsewhere_) throw RunError(70);
      line->open_ = true;
      line->vanished_ = false;
      line->gone_reported_ = false;
      line->woken_ = false;
      ++line->opens_;
    }
    return std::make_unique<FakePort>(line);
  };
}

}  // namespace console::fakes
