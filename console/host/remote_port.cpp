#include "console/host/remote_port.h"

#include <gensio/gensio.h>
#include <gensio/sergensio.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console/run_error.h"

namespace console::host {

namespace {

// The library wakes a thread that sleeps in its selector with a signal. A
// real-time one: the program's handlers take every classic signal, and
// this one must do nothing at all.
int wake_signal() { return SIGRTMIN + 2; }
void on_wake_signal(int) {}

// A thread that waits in the library's selector has the signal blocked
// outside the wait (the selector lets it in while it sleeps), or a wake
// that comes just before the sleep is lost and the wait runs to its
// time-out. Background threads block every signal already; the program's
// thread blocks this one the first time it waits here (a command it runs
// starts with an empty mask).
void block_wake_signal() {
  thread_local bool blocked = false;
  if (blocked) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, wake_signal());
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  blocked = true;
}

gensio_os_funcs* os_funcs() {
  static gensio_os_funcs* const o = [] {
    struct sigaction sa {};
    sa.sa_handler = on_wake_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(wake_signal(), &sa, nullptr);
    // Blocks the signal in this thread; threads started later inherit it
    // (background threads block every signal anyway).
    gensio_os_funcs* f = nullptr;
    return gensio_default_os_hnd(wake_signal(), &f) == 0 ? f : nullptr;
  }();
  return o;
}

gensio_time time_of(int ms) {
  return {static_cast<int64_t>(ms / 1000), static_cast<int32_t>((ms % 1000) * 1000000)};
}

// When this program last gave each remote port back: a server that ends a
// session takes a moment to let the next one in (ser2net closes its device
// first), and the same program taking the port again at once (after a
// shell command) must not take that for another client holding it.
std::mutex g_released_m;
std::map<std::string, std::chrono::steady_clock::time_point> g_released;

void note_released(const RemoteName& name) {
  std::lock_guard lock(g_released_m);
  g_released[remote_name_text(name)] = std::chrono::steady_clock::now();
}

bool released_lately(const RemoteName& name) {
  std::lock_guard lock(g_released_m);
  const auto it = g_released.find(remote_name_text(name));
  return it != g_released.end() &&
         std::chrono::steady_clock::now() - it->second < std::chrono::seconds(5);
}

constexpr std::size_t kHeld =
    std::size_t{64} * 1024;  // received bytes kept before the socket waits

// One answer awaited from the library. Kept for the device's life: an
// answer that comes after its wait gave up still has somewhere to land.
struct Reply {
  gensio_waiter* waiter = nullptr;
  int err = 0;
  unsigned value = 0;
};

class RemotePort final : public PortDevice {
 public:
  RemotePort(gensio_os_funcs* o, RemoteName name, RemoteBounds bounds)
      : o_(o), name_(std::move(name)), bounds_(bounds) {
    data_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    io_waiter_ = gensio_os_funcs_alloc_waiter(o_);
    drain_waiter_ = gensio_os_funcs_alloc_waiter(o_);
  }
  ~RemotePort() override {
    try {
      if (io_ != nullptr) release(false);
    } catch (...) {
      // Out of memory for the close's answer: the connection goes all the same.
      if (io_ != nullptr) gensio_free(io_);
    }
    for (Reply& r : replies_) gensio_os_funcs_free_waiter(o_, r.waiter);
    if (io_waiter_ != nullptr) gensio_os_funcs_free_waiter(o_, io_waiter_);
    if (drain_waiter_ != nullptr) gensio_os_funcs_free_waiter(o_, drain_waiter_);
    if (data_fd_ >= 0) ::close(data_fd_);
  }

  bool usable() const { return data_fd_ >= 0 && io_waiter_ != nullptr && drain_waiter_ != nullptr; }

  // Connects and negotiates, within the connect bound.
  void connect() {
    const std::string conn = remote_connection_string(name_);
    gensio* io = nullptr;
    if (const int err = str_to_gensio(conn.c_str(), o_, &RemotePort::on_event, this, &io); err != 0)
      throw RunError(68, {.reason = gensio_err_to_str(err)});
    Reply& r = new_reply();
    if (const int err = gensio_open(io, &RemotePort::on_opened, &r); err != 0) {
      gensio_free(io);
      throw RunError(68, {.reason = gensio_err_to_str(err)});
    }
    const int waited = await(r, bounds_.connect_ms);
    if (waited != 0 || r.err != 0) {
      gensio_free(io);
      if (waited != 0)
        throw RunError(68, {.reason = "no answer from the port server within " +
                                      std::to_string(bounds_.connect_ms) + " ms"});
      // Accepted, then closed before the session began: the server serves
      // one client at a time and has one.
      if (r.err == GE_REMCLOSE)
        throw RunError(70, {.reason = "the port server closed the connection (port in use)"});
      throw RunError(68, {.reason = gensio_err_to_str(r.err)});
    }
    io_ = io;
    if (name_.kind == RemoteKind::kRfc2217) sio_ = gensio_to_sergensio(io_);
    if (sio_ != nullptr) {
      sergensio_modemstate(sio_, SERGENSIO_MODEMSTATE_CTS | SERGENSIO_MODEMSTATE_DSR |
                                     SERGENSIO_MODEMSTATE_CD | SERGENSIO_MODEMSTATE_CTS_CHANGED |
                                     SERGENSIO_MODEMSTATE_DSR_CHANGED |
                                     SERGENSIO_MODEMSTATE_CD_CHANGED);
      sergensio_linestate(sio_, SERGENSIO_LINESTATE_OVERRUN_ERR | SERGENSIO_LINESTATE_PARITY_ERR |
                                    SERGENSIO_LINESTATE_FRAMING_ERR | SERGENSIO_LINESTATE_BREAK);
    }
    gensio_set_read_callback_enable(io_, true);
    // A server that refuses a second client may still negotiate before it
    // closes: a first question answered (the speed, asked with 0) is what
    // says the session is this program's.
    if (sio_ != nullptr)
      answer_to("first question",
                [&](Reply& r) { return sergensio_baud(sio_, 0, &RemotePort::on_setting, &r); });
  }

  void configure(const SerialSettings& s) override {
    if (sio_ == nullptr) return;  // a raw TCP port carries bytes only
    check_parity_ = s.check_parity && s.parity != Parity::kNone;
    unsigned parity = SERGENSIO_PARITY_NONE;
    switch (s.parity) {
      case Parity::kNone:
        break;
      case Parity::kOdd:
        parity = SERGENSIO_PARITY_ODD;
        break;
      case Parity::kEven:
        parity = SERGENSIO_PARITY_EVEN;
        break;
      case Parity::kMark:
        parity = SERGENSIO_PARITY_MARK;
        break;
      case Parity::kSpace:
        parity = SERGENSIO_PARITY_SPACE;
        break;
    }
    // 1.5 and 2 are one line setting, as on a local port.
    const unsigned stop = s.stop_bits == StopBits::kOne ? 1 : 2;
    set_and_check("speed", s.speed, [&](Reply& r) {
      return sergensio_baud(sio_, s.speed, &RemotePort::on_setting, &r);
    });
    set_and_check("data bits", s.data_bits, [&](Reply& r) {
      return sergensio_datasize(sio_, s.data_bits, &RemotePort::on_setting, &r);
    });
    set_and_check("parity", parity, [&](Reply& r) {
      return sergensio_parity(sio_, parity, &RemotePort::on_setting, &r);
    });
    set_and_check("stop bits", stop, [&](Reply& r) {
      return sergensio_stopbits(sio_, stop, &RemotePort::on_setting, &r);
    });
    // No hardware or software flow control, as a local port is set: the
    // channel watches the lines itself. A server that keeps its own is left so.
    sergensio_flowcontrol(sio_, SERGENSIO_FLOWCONTROL_NONE, &RemotePort::on_ignored, nullptr);
  }

  // Opening's questions are over: the output lines go as asked.
  void settle() {
    std::lock_guard lock(lines_m_);
    if (settled_) return;
    settled_ = true;
    send_line(true, dtr_);
    send_line(false, rts_);
  }

  // Sent without waiting for the answer, and only once opening's questions
  // are answered (the settings, the purge): a server that cannot set a line
  // on its device (ser2net on a pty) never answers, and holds back the
  // answers to what comes after it.
  void set_dtr(bool on) override {
    std::lock_guard lock(lines_m_);
    dtr_ = on;
    if (settled_) send_line(true, on);
  }
  void set_rts(bool on) override {
    std::lock_guard lock(lines_m_);
    rts_ = on;
    if (settled_) send_line(false, on);
  }

  unsigned modem_lines() override {
    if (gone_.load(std::memory_order_acquire)) return 0;
    if (sio_ == nullptr) return kAllLines;
    return lines_.load(std::memory_order_acquire);
  }

  ReadStatus read_received(std::vector<ReceivedByte>& out, std::size_t max_bytes) override {
    bool resume = false;
    {
      std::lock_guard lock(m_);
      const std::size_t n = std::min(max_bytes, rx_.size());
      out.insert(out.end(), rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(n));
      rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(n));
      if (!reading_ && rx_.size() < kHeld / 2 && !gone_.load(std::memory_order_relaxed)) {
        reading_ = true;
        resume = true;
      }
      if (rx_.empty() && gone_.load(std::memory_order_relaxed)) {
        gone_told_ = true;
        update_signal();
        return ReadStatus::kGone;
      }
      update_signal();
    }
    if (resume) gensio_set_read_callback_enable(io_, true);
    return ReadStatus::kOk;
  }

  WriteStatus write_some(const uint8_t* data, std::size_t size, std::size_t& written) override {
    settle();
    written = 0;
    if (gone_.load(std::memory_order_acquire)) return WriteStatus::kGone;
    if (size == 0) return WriteStatus::kOk;
    gensiods count = 0;
    if (gensio_write(io_, &count, data, size, nullptr) != 0) {
      mark_gone(GE_IOERR);
      return WriteStatus::kGone;
    }
    written = count;
    if (count < size) {
      std::lock_guard lock(m_);
      write_ready_ = false;
    }
    return WriteStatus::kOk;
  }

  // The library holds what the socket has not taken yet; once it takes more
  // (its write-ready event), that is progress. What the server does with the
  // bytes after is out of sight: the line's own draining is the server's.
  void drain(int no_progress_ms) override {
    if (gone_.load(std::memory_order_acquire)) return;
    if (no_progress_ms <= 0) {
      purge(SERGENSIO_FLUSH_XMIT_BUFFER);
      return;
    }
    {
      std::lock_guard lock(m_);
      if (write_ready_) return;
      drain_waiting_ = true;
    }
    gensio_set_write_callback_enable(io_, true);
    block_wake_signal();
    gensio_time t = time_of(no_progress_ms);
    const bool moved = gensio_os_funcs_wait(o_, drain_waiter_, 1, &t) == 0;
    {
      std::lock_guard lock(m_);
      drain_waiting_ = false;
    }
    // Nothing left for the time: what the server still holds goes too.
    if (!moved) purge(SERGENSIO_FLUSH_XMIT_BUFFER);
  }

  std::size_t output_queued() override { return 0; }

  void discard_input() override {
    {
      std::lock_guard lock(m_);
      rx_.clear();
      pending_errors_ = 0;
      update_signal();
    }
    if (sio_ == nullptr || gone_.load(std::memory_order_acquire)) return settle();
    purge(SERGENSIO_FLUSH_RCV_BUFFER);
    // The purge has no answer of its own; the server takes its commands in
    // order, so the answer to a question after it (the speed, asked with
    // 0) says that what came before the purge is gone, and what comes
    // after is the line's.
    request([&](Reply& r) { return sergensio_baud(sio_, 0, &RemotePort::on_setting, &r); });
    {
      std::lock_guard lock(m_);
      rx_.clear();
      pending_errors_ = 0;
      update_signal();
    }
    settle();
  }

  WaitResult wait(bool readable, bool writable, int timeout_ms) override {
    settle();
    WaitResult r;
    bool ask_write = false;
    {
      std::lock_guard lock(m_);
      if (ready(readable, writable, r)) return r;
      waiting_read_ = readable;
      waiting_write_ = writable;
      in_wait_ = true;
      ask_write = writable && !write_ready_;
    }
    if (ask_write) gensio_set_write_callback_enable(io_, true);
    block_wake_signal();
    if (timeout_ms < 0) {
      gensio_os_funcs_wait(o_, io_waiter_, 1, nullptr);
    } else {
      gensio_time t = time_of(timeout_ms);
      gensio_os_funcs_wait(o_, io_waiter_, 1, &t);
    }
    std::lock_guard lock(m_);
    in_wait_ = false;
    ready(readable, writable, r);
    return r;
  }

  int poll_fd() override {
    std::lock_guard lock(m_);
    return gone_told_ ? -1 : data_fd_;
  }

  void set_read_threshold(unsigned bytes) override {
    std::lock_guard lock(m_);
    threshold_ = std::clamp(bytes, 1u, 255u);
    update_signal();
  }

  void note_hangup() override {}

  void wake() override {
    std::lock_guard lock(m_);
    if (in_wait_) {
      in_wait_ = false;
      woken_ = true;
      gensio_os_funcs_wake(o_, io_waiter_);
    } else {
      woken_ = true;
    }
  }

  bool gone() const override { return gone_.load(std::memory_order_acquire); }

  // Around a shell command the connection closes all the same: the server
  // keeps (or drops) the lines as it is set to.
  void release(bool keep_dtr) override {
    if (io_ == nullptr) return;
    if (!gone_.load(std::memory_order_acquire)) {
      set_rts(false);
      if (!keep_dtr) set_dtr(false);
      Reply& r = new_reply();
      if (gensio_close(io_, &RemotePort::on_closed, &r) == 0) await(r, bounds_.reply_ms);
    }
    gensio_free(io_);
    io_ = nullptr;
    sio_ = nullptr;
    note_released(name_);
  }

 private:
  Reply& new_reply() {
    Reply& r = replies_.emplace_back();
    r.waiter = gensio_os_funcs_alloc_waiter(o_);
    if (r.waiter == nullptr) {
      replies_.pop_back();
      throw RunError(7);
    }
    return r;
  }

  void send_line(bool dtr, bool on) {
    if (sio_ == nullptr || gone_.load(std::memory_order_acquire)) return;
    if (dtr)
      sergensio_dtr(sio_, on ? SERGENSIO_DTR_ON : SERGENSIO_DTR_OFF, &RemotePort::on_ignored,
                    nullptr);
    else
      sergensio_rts(sio_, on ? SERGENSIO_RTS_ON : SERGENSIO_RTS_OFF, &RemotePort::on_ignored,
                    nullptr);
  }

  // 0 when the answer came, else the library's time-out.
  int await(Reply& r, int ms) {
    block_wake_signal();
    gensio_time t = time_of(ms);
    return gensio_os_funcs_wait(o_, r.waiter, 1, &t);
  }

  // Asks, and waits for the answer within the reply bound; true when it came.
  // `refused`: the library would not even ask (the server did not take the
  // COM-port option).
  template <class Ask>
  bool request(Ask&& ask, Reply** answered = nullptr, bool* refused = nullptr) {
    std::lock_guard lock(request_m_);
    Reply& r = new_reply();
    if (ask(r) != 0) {
      if (refused != nullptr) *refused = true;
      return false;
    }
    {
      // The connection's going ends the wait: no answer will come.
      std::lock_guard state(m_);
      if (gone_.load(std::memory_order_relaxed)) return false;
      awaited_ = &r;
    }
    const int waited = await(r, bounds_.reply_ms);
    {
      std::lock_guard state(m_);
      awaited_ = nullptr;
    }
    if (waited != 0 || gone_.load(std::memory_order_acquire)) return false;
    if (answered != nullptr) *answered = &r;
    return true;
  }

  template <class Ask>
  void set_and_check(const char* what, unsigned wanted, Ask&& ask) {
    const Reply& r = answer_to(what, ask);
    if (r.err != 0 || !close_enough(r.value, wanted))
      throw RunError(device_error_number(EINVAL),
                     {.reason = std::string("the port server refused the ") + what});
  }

  // The server's answer, or the failure its lack means.
  template <class Ask>
  const Reply& answer_to(const char* what, Ask&& ask) {
    Reply* r = nullptr;
    bool refused = false;
    if (request(ask, &r, &refused)) return *r;
    // Closed by the server before it served a setting: as at the
    // connection, one that serves a single client and has one.
    if (gone_.load(std::memory_order_acquire)) {
      if (gone_err_ == GE_REMCLOSE)
        throw RunError(70, {.reason = "the port server closed the connection (port in use)"});
      throw RunError(68, {.reason = "the connection to the port server failed"});
    }
    if (refused)
      throw RunError(68, {.reason = "the port server does not serve the COM-port option"});
    throw RunError(68, {.reason = std::string("no answer from the port server to the ") + what +
                                  " within " + std::to_string(bounds_.reply_ms) + " ms"});
  }

  // A server reads the speed back from its UART, whose divisor may miss the
  // asked speed by a little (ser2net on a pty answers 19190 for 19200):
  // within 2 % it is the speed asked for, as a UART's receiver takes it.
  static bool close_enough(unsigned got, unsigned wanted) {
    const unsigned diff = got > wanted ? got - wanted : wanted - got;
    return diff * 50 <= wanted;
  }

  void purge(unsigned what) {
    if (sio_ == nullptr || gone_.load(std::memory_order_acquire)) return;
    sergensio_flush(sio_, what);
  }

  // Called with m_ held.
  bool ready(bool readable, bool writable, WaitResult& r) {
    const bool gone = gone_.load(std::memory_order_relaxed);
    r.woken = woken_;
    woken_ = false;
    r.readable = readable && (rx_.size() >= threshold_ || (gone && !gone_told_));
    r.writable = writable && (write_ready_ || gone);
    return r.woken || r.readable || r.writable;
  }

  // Called with m_ held: the I/O thread's wait ends when what it waits for
  // came; one wake per wait.
  void wake_waiter_if(bool readable_now, bool writable_now) {
    if (!in_wait_) return;
    if ((waiting_read_ && readable_now) || (waiting_write_ && writable_now)) {
      in_wait_ = false;
      gensio_os_funcs_wake(o_, io_waiter_);
    }
  }

  // Called with m_ held: the eventfd is readable exactly while the
  // threshold's bytes wait or the going is still to be told.
  void update_signal() {
    const bool want =
        rx_.size() >= threshold_ || (gone_.load(std::memory_order_relaxed) && !gone_told_);
    if (want == signalled_) return;
    if (want) {
      const uint64_t one = 1;
      if (::write(data_fd_, &one, sizeof one) < 0) {
      }
    } else {
      uint64_t v = 0;
      if (::read(data_fd_, &v, sizeof v) < 0) {
      }
    }
    signalled_ = want;
  }

  void mark_gone(int err = GE_REMCLOSE) {
    std::lock_guard lock(m_);
    if (gone_.load(std::memory_order_relaxed)) return;
    gone_err_ = err;
    gone_.store(true, std::memory_order_release);
    if (awaited_ != nullptr) gensio_os_funcs_wake(o_, awaited_->waiter);
    update_signal();
    wake_waiter_if(true, true);
    if (drain_waiting_) gensio_os_funcs_wake(o_, drain_waiter_);
  }

  // Called with m_ held.
  void push(uint8_t value, uint8_t errors) {
    rx_.push_back({value, static_cast<uint8_t>(errors | pending_errors_)});
    pending_errors_ = 0;
  }

  int event(int ev, int err, unsigned char* buf, gensiods* buflen) {
    switch (ev) {
      case GENSIO_EVENT_READ: {
        if (err != 0) {
          mark_gone(err);
          return 0;
        }
        bool stop = false;
        {
          std::lock_guard lock(m_);
          const std::size_t room = rx_.size() < kHeld ? kHeld - rx_.size() : 0;
          const std::size_t n = std::min<std::size_t>(*buflen, room);
          for (std::size_t i = 0; i < n; ++i) push(buf[i], 0);
          *buflen = n;
          if (rx_.size() >= kHeld) {
            reading_ = false;
            stop = true;
          }
          update_signal();
          wake_waiter_if(rx_.size() >= threshold_, false);
        }
        if (stop) gensio_set_read_callback_enable(io_, false);
        return 0;
      }
      case GENSIO_EVENT_WRITE_READY: {
        gensio_set_write_callback_enable(io_, false);
        std::lock_guard lock(m_);
        write_ready_ = true;
        wake_waiter_if(false, true);
        if (drain_waiting_) {
          drain_waiting_ = false;
          gensio_os_funcs_wake(o_, drain_waiter_);
        }
        return 0;
      }
      case GENSIO_EVENT_SER_MODEMSTATE: {
        if (buf == nullptr || *buflen < sizeof(unsigned)) return 0;
        unsigned state = 0;
        std::copy_n(buf, sizeof state, reinterpret_cast<unsigned char*>(&state));
        unsigned lines = 0;
        if (state & SERGENSIO_MODEMSTATE_CTS) lines |= kCts;
        if (state & SERGENSIO_MODEMSTATE_DSR) lines |= kDsr;
        if (state & SERGENSIO_MODEMSTATE_CD) lines |= kCd;
        lines_.store(lines, std::memory_order_release);
        return 0;
      }
      case GENSIO_EVENT_SER_LINESTATE: {
        if (buf == nullptr || *buflen < sizeof(unsigned)) return 0;
        unsigned state = 0;
        std::copy_n(buf, sizeof state, reinterpret_cast<unsigned char*>(&state));
        std::lock_guard lock(m_);
        uint8_t errors = 0;
        if (state & SERGENSIO_LINESTATE_FRAMING_ERR) errors |= kFraming;
        if ((state & SERGENSIO_LINESTATE_PARITY_ERR) && check_parity_) errors |= kParity;
        if (state & SERGENSIO_LINESTATE_OVERRUN_ERR) errors |= kOverrun;
        if (errors != 0) {
          // The newest byte not yet taken came with it; none waiting: the
          // next one to come.
          if (!rx_.empty())
            rx_.back().errors |= errors;
          else
            pending_errors_ |= errors;
        }
        if (state & SERGENSIO_LINESTATE_BREAK) push(0, kBreak);
        update_signal();
        wake_waiter_if(rx_.size() >= threshold_, false);
        return 0;
      }
      default:
        return GE_NOTSUP;
    }
  }

  static int on_event(gensio*, void* data, int ev, int err, unsigned char* buf, gensiods* buflen,
                      const char* const*) {
    return static_cast<RemotePort*>(data)->event(ev, err, buf, buflen);
  }
  static void on_opened(gensio*, int err, void* data) {
    auto* r = static_cast<Reply*>(data);
    r->err = err;
    gensio_os_funcs_wake(os_funcs(), r->waiter);
  }
  static void on_closed(gensio*, void* data) {
    gensio_os_funcs_wake(os_funcs(), static_cast<Reply*>(data)->waiter);
  }
  static void on_ignored(sergensio*, int, unsigned, void*) {}
  static void on_setting(sergensio*, int err, unsigned value, void* data) {
    auto* r = static_cast<Reply*>(data);
    r->err = err;
    r->value = value;
    gensio_os_funcs_wake(os_funcs(), r->waiter);
  }

  gensio_os_funcs* const o_;
  const RemoteName name_;
  const RemoteBounds bounds_;
  gensio* io_ = nullptr;
  sergensio* sio_ = nullptr;
  int data_fd_ = -1;
  gensio_waiter* io_waiter_ = nullptr;
  gensio_waiter* drain_waiter_ = nullptr;
  std::mutex request_m_;       // one awaited answer at a time
  std::deque<Reply> replies_;  // under request_m_ (and the opening, before any thread)
  std::atomic<bool> gone_{false};
  int gone_err_ = 0;  // why, set under m_ before gone_
  std::atomic<unsigned> lines_{0};
  bool check_parity_ = false;
  // The output lines asked for, and whether opening's questions are over.
  std::mutex lines_m_;
  bool dtr_ = false;
  bool rts_ = false;
  bool settled_ = false;

  // Under m_: the received bytes, the eventfd's state, the I/O thread's wait.
  std::mutex m_;
  std::deque<ReceivedByte> rx_;
  uint8_t pending_errors_ = 0;
  unsigned threshold_ = 1;
  bool signalled_ = false;
  bool gone_told_ = false;
  bool reading_ = true;
  bool write_ready_ = true;
  bool in_wait_ = false;
  bool waiting_read_ = false;
  bool waiting_write_ = false;
  bool woken_ = false;
  bool drain_waiting_ = false;
  Reply* awaited_ = nullptr;  // the answer a thread waits for
};

}  // namespace

std::unique_ptr<PortDevice> open_remote_port(const RemoteName& name, const RemoteBounds& bounds) {
  gensio_os_funcs* o = os_funcs();
  if (o == nullptr) throw RunError(7);
  const auto start = std::chrono::steady_clock::now();
  const auto bound = std::chrono::milliseconds(bounds.connect_ms);
  for (;;) {
    auto port = std::make_unique<RemotePort>(o, name, bounds);
    if (!port->usable()) throw RunError(7);
    try {
      port->connect();
      return port;
    } catch (const RunError& e) {
      // Refused as in use just after this program gave the port back: the
      // server is still ending that session. Asked again a little later,
      // within the connect bound.
      constexpr auto kAgain = std::chrono::milliseconds(100);
      if (e.code() != 70 || !released_lately(name) ||
          std::chrono::steady_clock::now() + kAgain - start > bound)
        throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace console::host
