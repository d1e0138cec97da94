#include "console/host/tty_port.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "console/host/emergency.h"
#include "console/host/lock_file.h"
#include "console/host/own_terminal.h"
#include "console/host/remote_port.h"
#include "console/remote_name.h"
#include "console/run_error.h"

namespace console::host {

void MarkDecoder::feed(const uint8_t* p, std::size_t n, std::vector<ReceivedByte>& out) {
  for (std::size_t i = 0; i < n; ++i) {
    const uint8_t c = p[i];
    switch (state_) {
      case 0:
        if (c == 0xFF)
          state_ = 1;
        else
          out.push_back({c, 0});
        break;
      case 1:
        if (c == 0xFF) {
          out.push_back({0xFF, 0});
          state_ = 0;
        } else if (c == 0) {
          state_ = 2;
        } else {
          // Not a mark the driver makes; both bytes stay data.
          out.push_back({0xFF, 0});
          out.push_back({c, 0});
          state_ = 0;
        }
        break;
      default:
        // \377 \0 \0 is a break; \377 \0 x a byte x that came with an error.
        out.push_back({c, static_cast<uint8_t>(c == 0 ? kBreak : kFraming)});
        state_ = 0;
        break;
    }
  }
}

namespace {

speed_t speed_constant(unsigned speed) {
  switch (speed) {
    case 75:
      return B75;
    case 110:
      return B110;
    case 150:
      return B150;
    case 300:
      return B300;
    case 600:
      return B600;
    case 1200:
      return B1200;
    case 1800:
      return B1800;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    default:
      throw RunError(64);
  }
}

}  // namespace

void apply_line_settings(termios& t, const SerialSettings& s) {
  cfmakeraw(&t);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  t.c_cflag |= CLOCAL | CREAD | HUPCL;
  switch (s.data_bits) {
    case 5:
      t.c_cflag |= CS5;
      break;
    case 6:
      t.c_cflag |= CS6;
      break;
    case 7:
      t.c_cflag |= CS7;
      break;
    default:
      t.c_cflag |= CS8;
      break;
  }
  switch (s.parity) {
    case Parity::kNone:
      break;
    case Parity::kOdd:
      t.c_cflag |= PARENB | PARODD;
      break;
    case Parity::kEven:
      t.c_cflag |= PARENB;
      break;
    case Parity::kMark:
      t.c_cflag |= PARENB | CMSPAR | PARODD;
      break;
    case Parity::kSpace:
      t.c_cflag |= PARENB | CMSPAR;
      break;
  }
  // 1.5 and 2 are one line setting; a 5-bit UART sends it as 1.5.
  if (s.stop_bits != StopBits::kOne) t.c_cflag |= CSTOPB;
  // Errors in-band. With a parity bit and parity not checked, INPCK stays
  // off: the driver cannot tell a parity mark from a framing mark, and a
  // parity error must then pass as data (framing errors come from the
  // driver's counters instead).
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | IGNPAR | ISTRIP | INLCR | IGNCR | ICRNL |
                                      IXON | IXOFF | IXANY | INPCK);
  t.c_iflag |= PARMRK;
  if (s.parity == Parity::kNone || s.check_parity) t.c_iflag |= INPCK;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  const speed_t sp = speed_constant(s.speed);
  cfsetispeed(&t, sp);
  cfsetospeed(&t, sp);
}

namespace {

// A device that went away, as any call may meet it: a hung-up tty (EIO), a
// device node whose driver is gone (ENXIO, ENODEV), a closed far end
// (EPIPE), or a USB transfer that was in flight at the pull (ETIMEDOUT
// after the transfer's time-out, EPROTO, ESHUTDOWN).
bool gone_errno(int e) {
  return e == EIO || e == ENXIO || e == ENODEV || e == EPIPE || e == ETIMEDOUT || e == EPROTO ||
         e == ESHUTDOWN;
}

std::string read_small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[64];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  std::string text(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The UART's receive trigger set to 1 byte while the program has the port,
// where the user may write it; what was there goes back at the release, or
// from the signal handler.
class ReceiveTrigger {
 public:
  ReceiveTrigger() = default;
  ReceiveTrigger(const ReceiveTrigger&) = delete;
  ReceiveTrigger& operator=(const ReceiveTrigger&) = delete;
  ~ReceiveTrigger() { put_back(); }

  void lower(const std::string& sysfs, const std::string& name) {
    if (sysfs.empty() || name.empty() || !path_.empty()) return;
    const std::string path = sysfs + "/class/tty/" + name + "/rx_trig_bytes";
    const std::string found = read_small_file(path);
    if (found.empty() || found == "1") return;
    slot_ = register_sysfs_restore(path.c_str(), found.c_str());
    if (!write_sysfs_text(path.c_str(), "1")) {
      unregister_sysfs_restore(slot_);
      slot_ = -1;
      return;
    }
    path_ = path;
    found_ = found;
  }
  void put_back() {
    if (path_.empty()) return;
    unregister_sysfs_restore(slot_);
    write_sysfs_text(path_.c_str(), found_.c_str());
    path_.clear();
    slot_ = -1;
  }

 private:
  std::string path_;
  std::string found_;
  int slot_ = -1;
};

class TtyPort final : public PortDevice {
 public:
  TtyPort(int fd, int wake_fd, const termios& found, PortLockFile lock,
          std::function<void(const termios&)> keep_found, std::string sysfs, std::string name)
      : fd_(fd),
        wake_fd_(wake_fd),
        found_(found),
        lock_(std::move(lock)),
        keep_found_(std::move(keep_found)),
        sysfs_(std::move(sysfs)),
        name_(std::move(name)),
        line_cache_(!sysfs_.empty() && driver_counts_line_changes(sysfs_, name_)) {
    register_port_fd(fd_, &found_);
  }
  ~TtyPort() override {
    if (fd_ >= 0) release(false);
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  void configure(const SerialSettings& s) override {
    termios t{};
    if (tcgetattr(fd_, &t) != 0) fail_setting(errno);
    apply_line_settings(t, s);
    if (tcsetattr(fd_, TCSANOW, &t) != 0) fail_setting(errno);
    line_termios_ = t;
    threshold_ = t.c_cc[VMIN];
    request_low_latency();
    trigger_.lower(sysfs_, name_);
    {
      std::lock_guard lock(lines_m_);
      line_cache_.forget();
    }
    serial_icounter_struct ic{};
    icount_ok_ = ioctl(fd_, TIOCGICOUNT, &ic) == 0;
    if (icount_ok_) {
      overruns_ = static_cast<long>(ic.overrun) + ic.buf_overrun;
      frames_ = ic.frame;
    }
    // Without INPCK the driver marks nothing in-band; its counters still
    // tell framing errors apart from parity errors.
    framing_by_count_ = !(t.c_iflag & INPCK);
    decoder_.reset();
  }

  void set_dtr(bool on) override { set_line(TIOCM_DTR, on); }
  void set_rts(bool on) override { set_line(TIOCM_RTS, on); }

  // Asked at every character sent: the driver is asked for the lines only
  // when its change counts moved (ModemLineCache).
  unsigned modem_lines() override {
    if (gone_.load(std::memory_order_acquire)) return 0;
    if (!modem_ioctls_.load(std::memory_order_relaxed)) return kAllLines;
    std::lock_guard lock(lines_m_);
    std::optional<LineChangeCounts> counts;
    serial_icounter_struct ic{};
    if (!line_cache_.trusted()) {
      // Asked at every look: the counts would tell nothing.
    } else if (ioctl(fd_, TIOCGICOUNT, &ic) == 0) {
      counts = LineChangeCounts{ic.cts, ic.dsr, ic.dcd, ic.rng};
    } else if (gone_errno(errno)) {
      gone_.store(true, std::memory_order_release);
      return 0;
    }
    const unsigned lines =
        line_cache_.look(counts ? &*counts : nullptr, [this] { return ask_modem_lines(); });
    if (gone_.load(std::memory_order_acquire)) {
      line_cache_.forget();
      return 0;
    }
    return lines;
  }

  ReadStatus read_received(std::vector<ReceivedByte>& out, std::size_t max_bytes) override {
    if (gone_.load(std::memory_order_relaxed)) return ReadStatus::kGone;
    uint8_t buf[4096];
    std::size_t left = max_bytes;
    while (left > 0) {
      const std::size_t ask = std::min(left, sizeof buf);
      const ssize_t n = ::read(fd_, buf, ask);
      if (n > 0) {
        const std::size_t first = out.size();
        decode(buf, static_cast<std::size_t>(n), out);
        note_overruns(out, first);
        left -= static_cast<std::size_t>(n);
        if (static_cast<std::size_t>(n) < ask) return ReadStatus::kOk;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // A hang-up that leaves nothing to read would otherwise be polled
        // again at once, forever.
        if (!hangup_seen_.load(std::memory_order_acquire)) return ReadStatus::kOk;
        gone_.store(true, std::memory_order_release);
        return ReadStatus::kGone;
      }
      // 0 on a tty is a hang-up; EIO/ENXIO a vanished device or a closed far end.
      if (n == 0 || gone_errno(errno)) {
        gone_.store(true, std::memory_order_release);
        return ReadStatus::kGone;
      }
      return ReadStatus::kOk;
    }
    return ReadStatus::kOk;
  }

  WriteStatus write_some(const uint8_t* data, std::size_t size, std::size_t& written) override {
    written = 0;
    if (gone_.load(std::memory_order_relaxed)) return WriteStatus::kGone;
    for (;;) {
      const ssize_t n = ::write(fd_, data, size);
      if (n >= 0) {
        written = static_cast<std::size_t>(n);
        return WriteStatus::kOk;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return WriteStatus::kOk;
      gone_.store(true, std::memory_order_release);
      return WriteStatus::kGone;
    }
  }

  // tcdrain waits as long as the driver holds bytes, which for a stuck
  // adapter (or a pty nobody reads, on some kernels) is for ever. The queue
  // is watched instead; tcdrain is left only the bytes already in the UART.
  void drain(int no_progress_ms) override {
    if (gone_.load(std::memory_order_relaxed)) return;
    if (no_progress_ms <= 0) {
      tcflush(fd_, TCOFLUSH);
      return;
    }
    using Clock = std::chrono::steady_clock;
    int last = -1;
    auto since = Clock::now();
    for (;;) {
      int queued = 0;
      if (ioctl(fd_, TIOCOUTQ, &queued) != 0) {
        if (gone_errno(errno)) gone_.store(true, std::memory_order_release);
        tcflush(fd_, TCOFLUSH);
        return;
      }
      if (queued <= 0) break;
      const auto now = Clock::now();
      if (last < 0 || queued < last) {
        last = queued;
        since = now;
      } else if (now - since >= std::chrono::milliseconds(no_progress_ms)) {
        tcflush(fd_, TCOFLUSH);
        return;
      }
      ::poll(nullptr, 0, 10);
    }
    while (tcdrain(fd_) != 0 && errno == EINTR) {
    }
  }

  std::size_t output_queued() override {
    int queued = 0;
    if (gone_.load(std::memory_order_relaxed)) return 0;
    if (ioctl(fd_, TIOCOUTQ, &queued) != 0) {
      if (gone_errno(errno)) gone_.store(true, std::memory_order_release);
      return 0;
    }
    return queued < 0 ? 0 : static_cast<std::size_t>(queued);
  }

  void discard_input() override {
    tcflush(fd_, TCIFLUSH);
    decoder_.reset();
  }

  WaitResult wait(bool readable, bool writable, int timeout_ms) override {
    pollfd p[2] = {{wake_fd_, POLLIN, 0}, {fd_, 0, 0}};
    nfds_t count = 1;
    if (!gone_.load(std::memory_order_relaxed) && (readable || writable)) {
      p[1].events = static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
      count = 2;
    }
    WaitResult r;
    const int n = ::poll(p, count, timeout_ms);
    if (n <= 0) return r;
    if (p[0].revents & POLLIN) {
      uint64_t v;
      if (::read(wake_fd_, &v, sizeof v) < 0) {
      }
      r.woken = true;
    }
    if (count == 2) {
      // A hang-up shows as POLLHUP/POLLERR: reading is what confirms it.
      r.readable = (p[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
      r.writable = (p[1].revents & POLLOUT) != 0;
      const bool hangup = (p[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
      hangup_seen_.store(hangup, std::memory_order_release);
      if (hangup && !readable) gone_.store(true, std::memory_order_release);
    }
    return r;
  }

  int poll_fd() override { return gone_.load(std::memory_order_acquire) ? -1 : fd_; }

  // With VTIME 0, the tty's poll reports input only once VMIN bytes wait,
  // while a non-blocking read still takes whatever is there.
  void set_read_threshold(unsigned bytes) override {
    const auto wanted = static_cast<cc_t>(std::clamp(bytes, 1u, 255u));
    if (wanted == threshold_ || gone_.load(std::memory_order_relaxed)) return;
    termios t = line_termios_;
    t.c_cc[VMIN] = wanted;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd_, TCSANOW, &t) == 0) {
      line_termios_ = t;
      threshold_ = wanted;
    } else if (gone_errno(errno)) {
      gone_.store(true, std::memory_order_release);
    }
  }

  void note_hangup() override { hangup_seen_.store(true, std::memory_order_release); }

  void wake() override {
    const uint64_t one = 1;
    if (::write(wake_fd_, &one, sizeof one) < 0) {
      // The counter can only be full when the thread is far behind; it is
      // then woken anyway.
    }
  }

  bool gone() const override { return gone_.load(std::memory_order_acquire); }

  // The port gets back the settings it had when it was taken, whoever uses
  // it next (a shell command in between, the next program); then the lines
  // as closing leaves them, since going back to the settings may raise them
  // (a speed of 0 left behind, say).
  void release(bool keep_dtr) override {
    if (fd_ < 0) return;
    unregister_port_fd(fd_);
    termios back = found_;
    // Closing the last descriptor drops DTR when HUPCL is set; around a
    // shell command DTR stays on, and the settings to put back at the end
    // are still the first ones found.
    if (keep_dtr) back.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
    if (!gone_.load(std::memory_order_relaxed)) {
      tcsetattr(fd_, TCSANOW, &back);
      restore_low_latency();
    }
    trigger_.put_back();
    if (keep_dtr) {
      set_line(TIOCM_RTS, false);
      set_line(TIOCM_DTR, true);
      if (keep_found_) keep_found_(found_);
    } else {
      set_line(TIOCM_DTR | TIOCM_RTS, false);
    }
    flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
    // Last: a tool that sees the file go may take the port at once.
    lock_.release();
  }

 private:
  void set_line(int bits, bool on) {
    if (!modem_ioctls_.load(std::memory_order_relaxed) || gone_.load(std::memory_order_relaxed))
      return;
    if (ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bits) == 0) return;
    if (errno == ENOTTY || errno == EINVAL)
      modem_ioctls_.store(false, std::memory_order_relaxed);
    else if (gone_errno(errno))
      gone_.store(true, std::memory_order_release);
  }

  [[noreturn]] void fail_setting(int e) {
    if (gone_errno(e)) gone_.store(true, std::memory_order_release);
    throw RunError(device_error_number(e), {.reason = RunError::reason_of(e)});
  }

  // Called with lines_m_ held.
  unsigned ask_modem_lines() {
    int bits = 0;
    if (ioctl(fd_, TIOCMGET, &bits) != 0) {
      if (errno == ENOTTY || errno == EINVAL) {
        modem_ioctls_.store(false, std::memory_order_relaxed);
        return kAllLines;
      }
      // A pty whose far end closed, an adapter pulled (the transfer then
      // fails after its time-out): no line comes back.
      if (gone_errno(errno)) gone_.store(true, std::memory_order_release);
      return 0;
    }
    unsigned lines = 0;
    if (bits & TIOCM_CTS) lines |= kCts;
    if (bits & TIOCM_DSR) lines |= kDsr;
    if (bits & TIOCM_CD) lines |= kCd;
    return lines;
  }

  // The flag stays with the driver after the port is closed (and on an FTDI
  // adapter so does the 1 ms latency timer it brings): it goes back at the
  // release, as the line settings do.
  void request_low_latency() {
    serial_struct ss{};
    if (low_latency_set_ || ioctl(fd_, TIOCGSERIAL, &ss) != 0) return;
    if (ss.flags & ASYNC_LOW_LATENCY) return;
    ss.flags |= ASYNC_LOW_LATENCY;
    if (ioctl(fd_, TIOCSSERIAL, &ss) != 0) return;
    // Ignored by some drivers (a pty has no TIOCGSERIAL at all).
    serial_struct now{};
    if (ioctl(fd_, TIOCGSERIAL, &now) != 0 || !(now.flags & ASYNC_LOW_LATENCY)) return;
    low_latency_set_ = true;
    note_low_latency_set(fd_, true);
  }
  void restore_low_latency() {
    if (!low_latency_set_) return;
    low_latency_set_ = false;
    note_low_latency_set(fd_, false);
    serial_struct ss{};
    if (ioctl(fd_, TIOCGSERIAL, &ss) != 0) return;
    ss.flags &= ~static_cast<int>(ASYNC_LOW_LATENCY);
    ioctl(fd_, TIOCSSERIAL, &ss);
  }

  void decode(const uint8_t* p, std::size_t n, std::vector<ReceivedByte>& out) {
    decoder_.feed(p, n, out);
  }

  // Errors the driver only counts: an overrun (bytes lost before the newest
  // one read), and framing errors when nothing is marked in-band. The newest
  // byte of the read carries them.
  void note_overruns(std::vector<ReceivedByte>& out, std::size_t first) {
    if (!icount_ok_ || out.size() == first) return;
    serial_icounter_struct ic{};
    if (ioctl(fd_, TIOCGICOUNT, &ic) != 0) {
      if (gone_errno(errno)) gone_.store(true, std::memory_order_release);
      icount_ok_ = false;
      return;
    }
    const long total = static_cast<long>(ic.overrun) + ic.buf_overrun;
    if (total != overruns_) out.back().errors |= kOverrun;
    if (framing_by_count_ && ic.frame != frames_) out.back().errors |= kFraming;
    overruns_ = total;
    frames_ = ic.frame;
  }

  int fd_;
  int wake_fd_;
  const termios found_;  // as the port was when taken
  PortLockFile lock_;
  std::function<void(const termios&)> keep_found_;
  const std::string sysfs_;
  const std::string name_;  // the tty's, as sysfs knows it
  std::atomic<bool> gone_{false};
  std::atomic<bool> modem_ioctls_{true};
  // Both threads look at the lines; one asks the driver at a time.
  std::mutex lines_m_;
  ModemLineCache line_cache_;
  bool low_latency_set_ = false;
  ReceiveTrigger trigger_;
  // Used by one reading thread at a time (the channel's hand-over sees to it)
  // and by configure before either reads.
  MarkDecoder decoder_;
  bool icount_ok_ = false;
  std::atomic<bool> hangup_seen_{false};
  termios line_termios_{};
  cc_t threshold_ = 1;
  bool framing_by_count_ = false;
  long overruns_ = 0;
  int frames_ = 0;
};

}  // namespace

bool driver_counts_line_changes(const std::string& sysfs_root, const std::string& name) {
  if (sysfs_root.empty() || name.empty()) return false;
  char target[PATH_MAX];
  const std::string link = sysfs_root + "/class/tty/" + name + "/device/driver";
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  const std::string path(target, static_cast<std::size_t>(n));
  const std::string driver = path.substr(path.find_last_of('/') + 1);
  // Each of these counts a change as it handles the adapter's status
  // (ftdi_sio from every bulk packet, the others from their interrupt
  // endpoint). cp210x is not among them: whether it counts depends on its
  // event mode, which follows the line settings.
  for (const char* counting : {"ftdi_sio", "pl2303", "ch341", "cdc_acm"})
    if (driver == counting) return true;
  return false;
}

std::string tty_name_of(const std::string& device_path) {
  char resolved[PATH_MAX];
  const std::string path = ::realpath(device_path.c_str(), resolved) ? resolved : device_path;
  return path.substr(path.find_last_of('/') + 1);
}

std::unique_ptr<PortDevice> open_tty_port(const std::string& path, const PortPlaces& places,
                                          const termios* found,
                                          std::function<void(const termios&)> keep_found) {
  const std::string& lock_dir = places.lock_dir;
  if (path.empty()) throw RunError(68);
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EBUSY || errno == EACCES || errno == EPERM)
      throw RunError(70, {.reason = RunError::reason_of(errno)});
    throw RunError(68, {.reason = RunError::reason_of(errno)});
  }
  termios t{};
  if (!isatty(fd) || tcgetattr(fd, &t) != 0) {
    // A USB adapter pulled during the open is already hung up here (EIO):
    // a terminal that went away, not a file that never was one.
    const int e = errno;
    ::close(fd);
    throw RunError(68, {.reason = gone_errno(e) ? RunError::reason_of(e) : "not a terminal"});
  }
  // In use already, by this program's console: refused like a port that
  // another holder has, before a single setting or byte reaches it.
  if (is_own_terminal(fd)) {
    ::close(fd);
    throw RunError(70, {.reason = "this program's own terminal"});
  }
  // flock alone: TIOCEXCL would outlive a holder that was killed on a pty
  // whose other side stays open, and refuse every later opener.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    throw RunError(70, {.reason = "held by another program"});
  }
  PortLockFile lock;
  try {
    lock = PortLockFile::take(lock_dir, path);
  } catch (const RunError&) {
    flock(fd, LOCK_UN);
    ::close(fd);
    throw;
  }
  const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    flock(fd, LOCK_UN);
    ::close(fd);
    throw RunError(7);
  }
  return std::make_unique<TtyPort>(fd, wake_fd, found != nullptr ? *found : t, std::move(lock),
                                   std::move(keep_found), places.sysfs,
                                   places.sysfs.empty() ? std::string() : tty_name_of(path));
}

TtyPortOpener::TtyPortOpener(std::string lock_dir, std::string sysfs)
    : places_{std::move(lock_dir), std::move(sysfs)} {}

std::unique_ptr<PortDevice> TtyPortOpener::open(int, const std::string& device_path) {
  // A port on a port server: its exclusive use and its settings at the end
  // are the server's.
  if (const auto remote = parse_remote_name(device_path)) return open_remote_port(*remote);
  // A port taken again after a shell command: what it had before the
  // program first took it, not what the program set. Kept until it is
  // taken, so a port that cannot be had now still gets them at the end.
  std::optional<termios> found;
  {
    std::lock_guard lock(m_);
    if (auto it = kept_.find(device_path); it != kept_.end()) found = it->second;
  }
  auto port = open_tty_port(device_path, places_, found ? &*found : nullptr,
                            [this, device_path](const termios& t) {
                              std::lock_guard lock(m_);
                              kept_[device_path] = t;
                            });
  std::lock_guard lock(m_);
  kept_.erase(device_path);
  return port;
}

}  // namespace console::host

namespace console {

PortOpener& PortOpener::host() {
  static host::TtyPortOpener opener(host::system_lock_directory(), "/sys");
  return opener;
}

}  // namespace console
