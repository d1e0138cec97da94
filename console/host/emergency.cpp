#include "console/host/emergency.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace console::host {
namespace {

// A port slot's state: 0 free, -1 being filled, fd + 1 once published.
constexpr int kPortSlots = 16;
constexpr int kFilling = -1;
std::atomic<int> g_port_state[kPortSlots] = {};
termios g_found[kPortSlots];
bool g_restore[kPortSlots];
std::atomic<bool> g_low_latency_set[kPortSlots] = {};

// A file to act on at the end, with its text (a sysfs value to put back, a
// lock file's own content): 0 free, 1 being filled, 2 published.
struct PathSlot {
  std::atomic<int> state{0};
  pid_t owner = 0;
  char path[PATH_MAX];
  char text[32];
};
using SysfsSlot = PathSlot;
using LockSlot = PathSlot;
constexpr int kSysfsSlots = 8;
SysfsSlot g_sysfs[kSysfsSlots];
constexpr int kLockSlots = 8;
LockSlot g_locks[kLockSlots];

template <int N>
int register_path(PathSlot (&slots)[N], const char* path, const char* text) {
  if (std::strlen(path) >= PATH_MAX || std::strlen(text) >= sizeof(PathSlot::text)) return -1;
  for (PathSlot& s : slots) {
    int expected = 0;
    if (!s.state.compare_exchange_strong(expected, 1)) continue;
    s.owner = getpid();
    std::strcpy(s.path, path);
    std::strcpy(s.text, text);
    s.state.store(2, std::memory_order_release);
    return static_cast<int>(&s - slots);
  }
  return -1;
}

template <int N>
void unregister_path(PathSlot (&slots)[N], int slot) {
  if (slot < 0 || slot >= N) return;
  int expected = 2;
  slots[slot].state.compare_exchange_strong(expected, 0);
}

}  // namespace

void register_port_fd(int fd, const termios* found) {
  for (int i = 0; i < kPortSlots; ++i) {
    int expected = 0;
    if (!g_port_state[i].compare_exchange_strong(expected, kFilling)) continue;
    g_restore[i] = found != nullptr;
    g_low_latency_set[i].store(false, std::memory_order_relaxed);
    if (found != nullptr) g_found[i] = *found;
    g_port_state[i].store(fd + 1, std::memory_order_release);
    return;
  }
}

void unregister_port_fd(int fd) {
  for (auto& slot : g_port_state) {
    int expected = fd + 1;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

void note_low_latency_set(int fd, bool set) {
  for (int i = 0; i < kPortSlots; ++i)
    if (g_port_state[i].load(std::memory_order_acquire) == fd + 1)
      g_low_latency_set[i].store(set, std::memory_order_release);
}

int register_sysfs_restore(const char* path, const char* text) {
  return register_path(g_sysfs, path, text);
}

void unregister_sysfs_restore(int slot) { unregister_path(g_sysfs, slot); }

bool write_sysfs_text(const char* path, const char* text) {
  // O_TRUNC as a shell's redirection has it: sysfs ignores it, a plain file
  // (a test's) needs it.
  const int fd = open(path, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const size_t length = strlen(text);
  const bool ok = write(fd, text, length) == static_cast<ssize_t>(length);
  close(fd);
  return ok;
}

int register_lock_file(const char* path, const char* text) {
  return register_path(g_locks, path, text);
}

void unregister_lock_file(int slot) { unregister_path(g_locks, slot); }

void remove_lock_file_if_ours(const char* path, const char* text) {
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  char got[sizeof(LockSlot::text) + 1];
  const ssize_t n = read(fd, got, sizeof got);
  close(fd);
  const size_t length = strlen(text);
  // Another tool may have taken the port over a file it judged stale; its
  // file is never removed.
  if (n == static_cast<ssize_t>(length) && memcmp(got, text, length) == 0) unlink(path);
}

void emergency_close_ports() {
  const pid_t self = getpid();
  // While the ports are still held, as the normal release does it.
  for (SysfsSlot& s : g_sysfs) {
    int expected = 2;
    // A child between fork and exec leaves the parent's port as it is.
    if (s.state.compare_exchange_strong(expected, 0) && s.owner == self)
      write_sysfs_text(s.path, s.text);
  }
  for (int i = 0; i < kPortSlots; ++i) {
    const int v = g_port_state[i].exchange(0);
    if (v <= 0) continue;
    const int fd = v - 1;
    // The settings first: going back to them may raise a line (away from
    // B0), which is then dropped.
    if (g_restore[i]) tcsetattr(fd, TCSANOW, &g_found[i]);
    if (g_low_latency_set[i].exchange(false)) {
      serial_struct ss{};
      if (ioctl(fd, TIOCGSERIAL, &ss) == 0) {
        ss.flags &= ~static_cast<int>(ASYNC_LOW_LATENCY);
        ioctl(fd, TIOCSSERIAL, &ss);
      }
    }
    int lines = TIOCM_DTR | TIOCM_RTS;
    ioctl(fd, TIOCMBIC, &lines);
    // Unsent output would hold close() for the port's closing wait (30 s by
    // default) while a fatal signal must end the program at once.
    tcflush(fd, TCOFLUSH);
    close(fd);
  }
  // After the ports are closed: a tool that finds the file gone may open the
  // port at once.
  for (LockSlot& s : g_locks) {
    int expected = 2;
    if (!s.state.compare_exchange_strong(expected, 0)) continue;
    // A child between fork and exec has the parent's slots, not its lock.
    if (s.owner == self) remove_lock_file_if_ours(s.path, s.text);
  }
}

}  // namespace console::host
