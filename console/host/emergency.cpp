#include "console/host/emergency.h"

#include <fcntl.h>
#include <limits.h>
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

// A lock slot: 0 free, 1 being filled, 2 published.
constexpr int kLockSlots = 8;
struct LockSlot {
  std::atomic<int> state{0};
  pid_t owner = 0;
  char path[PATH_MAX];
  char text[32];
};
LockSlot g_locks[kLockSlots];

}  // namespace

void register_port_fd(int fd, const termios* found) {
  for (int i = 0; i < kPortSlots; ++i) {
    int expected = 0;
    if (!g_port_state[i].compare_exchange_strong(expected, kFilling)) continue;
    g_restore[i] = found != nullptr;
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

int register_lock_file(const char* path, const char* text) {
  if (std::strlen(path) >= PATH_MAX || std::strlen(text) >= sizeof(LockSlot::text)) return -1;
  for (int i = 0; i < kLockSlots; ++i) {
    LockSlot& s = g_locks[i];
    int expected = 0;
    if (!s.state.compare_exchange_strong(expected, 1)) continue;
    s.owner = getpid();
    std::strcpy(s.path, path);
    std::strcpy(s.text, text);
    s.state.store(2, std::memory_order_release);
    return i;
  }
  return -1;
}

void unregister_lock_file(int slot) {
  if (slot < 0 || slot >= kLockSlots) return;
  int expected = 2;
  g_locks[slot].state.compare_exchange_strong(expected, 0);
}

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
  for (int i = 0; i < kPortSlots; ++i) {
    const int v = g_port_state[i].exchange(0);
    if (v <= 0) continue;
    const int fd = v - 1;
    // The settings first: going back to them may raise a line (away from
    // B0), which is then dropped.
    if (g_restore[i]) tcsetattr(fd, TCSANOW, &g_found[i]);
    int lines = TIOCM_DTR | TIOCM_RTS;
    ioctl(fd, TIOCMBIC, &lines);
    // Unsent output would hold close() for the port's closing wait (30 s by
    // default) while a fatal signal must end the program at once.
    tcflush(fd, TCOFLUSH);
    // The exclusive-open flag belongs to the device, not to this descriptor:
    // while anyone else keeps the device open it would outlive the program
    // and refuse every later opener, as the normal release also knows.
    ioctl(fd, TIOCNXCL);
    close(fd);
  }
  // After the ports are closed: a tool that finds the file gone may open the
  // port at once.
  const pid_t self = getpid();
  for (LockSlot& s : g_locks) {
    int expected = 2;
    if (!s.state.compare_exchange_strong(expected, 0)) continue;
    // A child between fork and exec has the parent's slots, not its lock.
    if (s.owner == self) remove_lock_file_if_ours(s.path, s.text);
  }
}

}  // namespace console::host
