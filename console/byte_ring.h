// ByteRing: a fixed-capacity FIFO of bytes, the serial channel's receive and
// transmit buffers. Pure; the channel keeps it under its own lock.
//
// The capacity is the device string's buffer size, allocated when the port
// is taken and freed when it is given back (a suspended channel holds none).
// push on a full ring and pop on an empty one are the caller's fault: the
// channel asks full() and empty() first, since a full receive buffer drops
// the byte and marks an overflow, and a full transmit buffer waits.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace console::serial {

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
  // Takes up to `n` of the oldest bytes onto the end of `out`.
  void pop_into(std::string& out, std::size_t n) {
    n = std::min(n, size_);
    const std::size_t first = std::min(n, buf_.size() - head_);
    out.append(reinterpret_cast<const char*>(buf_.data() + head_), first);
    out.append(reinterpret_cast<const char*>(buf_.data()), n - first);
    head_ = (head_ + n) % buf_.size();
    size_ -= n;
  }
  // Forgets up to `n` of the oldest bytes (those peek gave and the device
  // took).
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

}  // namespace console::serial
