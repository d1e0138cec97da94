// FakeLine: a serial line that tests drive, seen by the channel as a
// PortDevice. The test keeps the FakeLine; the channel owns a FakePort that
// shares it, so the line outlives the channel and shows what was done to it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "console/port_device.h"

namespace console::fakes {

class FakeLine;
// Ports 1 and 2 on the given lines (nullptr: the port does not exist), for
// host::Replace<PortOpener>.
class FakePorts : public PortOpener {
 public:
  explicit FakePorts(std::shared_ptr<FakeLine> com1, std::shared_ptr<FakeLine> com2 = nullptr)
      : com1_(std::move(com1)), com2_(std::move(com2)) {}
  std::unique_ptr<PortDevice> open(int port, const std::string& device_path) override;

 private:
  std::shared_ptr<FakeLine> com1_, com2_;
};

class FakeLine {
 public:
  // What the test makes of the line.
  void set_lines(unsigned lines);       // ModemLine bits on
  void arrive(std::string_view bytes);  // bytes without errors
  void arrive(std::vector<ReceivedByte> bytes);
  void vanish();  // the device goes away
  // The device goes away at the next look at its modem lines, and only that
  // look learns it (an adapter pulled while the driver was asked for the
  // lines): the device is no longer watched, so no wait or poll tells.
  void vanish_at_line_look();
  void set_accepting(bool on);          // whether the device takes bytes to send
  void accept_more(std::size_t bytes);  // while not accepting: take this many more
  void set_present(bool on);            // false: opening gives 68
  void set_held_elsewhere(bool on);     // true: opening gives 70

  // What the channel did to it.
  std::string sent() const;
  bool dtr() const;
  bool rts() const;
  bool is_open() const;            // taken and not released
  bool released_with_dtr() const;  // last release kept DTR on
  std::optional<SerialSettings> configured() const;
  int times_opened() const;
  int drains() const;
  int last_drain_bound_ms() const;  // the no-progress bound of the last drain
  int discards() const;
  // Times the channel asked how much of what it wrote the device still holds:
  // a send or a close that waits for room does, at each look.
  int queue_looks() const;
  // How often the channel read the device (with bytes or without), looked
  // at its modem lines, and how often the channel's thread came back from
  // a wait() (its wake-ups): what one echoed character costs.
  int reads() const;
  int line_looks() const;
  int thread_wakes() const;
  // Waits until `pred(sent())` holds or the deadline passes; returns pred's last value.
  template <class Pred>
  bool wait_sent(Pred pred, std::chrono::milliseconds within = std::chrono::seconds(5)) const {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, within, [&] { return pred(sent_); });
  }
  bool wait_sent_size(std::size_t n) const {
    return wait_sent([n](const std::string& s) { return s.size() >= n; });
  }
  // Waits, with the same deadline, for queue_looks() to pass `n`; for the
  // channel's thread to be blocked in wait() for input with nothing to wake it
  // yet (a byte that arrives then is that thread's to take); or for every byte
  // that arrived to be taken.
  bool wait_queue_looks_above(int n,
                              std::chrono::milliseconds within = std::chrono::seconds(5)) const;
  bool wait_watching_input(std::chrono::milliseconds within = std::chrono::seconds(5)) const;
  bool wait_all_taken(std::chrono::milliseconds within = std::chrono::seconds(5)) const;

 private:
  friend class FakePort;
  friend class FakePorts;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  unsigned lines_ = kAllLines;
  std::deque<ReceivedByte> pending_;
  bool vanished_ = false;
  bool vanish_at_look_ = false;
  bool gone_reported_ = false;
  bool accepting_ = true;
  bool present_ = true;
  bool held_elsewhere_ = false;
  bool open_ = false;
  bool woken_ = false;
  bool dtr_ = false, rts_ = false;
  bool released_with_dtr_ = false;
  bool in_input_wait_ = false;  // a wait() for input is blocked
  // The device's readiness for a program that polls it: an eventfd that is
  // readable while `threshold_` bytes wait or the vanish is unreported.
  int poll_fd_ = -1;
  bool poll_signalled_ = false;
  unsigned threshold_ = 1;
  void sync_poll_fd();       // with m_ held
  bool input_ready() const;  // with m_ held: what makes a wait for input return
  std::optional<SerialSettings> configured_;
  std::string sent_;
  std::size_t budget_ = 0;
  int drain_bound_ms_ = -1;
  int opens_ = 0, drains_ = 0, discards_ = 0, queue_looks_ = 0;
  int reads_ = 0, line_looks_ = 0, thread_wakes_ = 0;
};

}  // namespace console::fakes
