#include "console/host/lock_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "console/host/emergency.h"
#include "console/port_lock.h"

namespace console::host {

namespace {

// What stands at the lock's name, as the rules need it.
struct Found {
  enum Kind { kNothing, kFile, kOther } kind = kNothing;
  dev_t dev = 0;  // of the name itself (a symbolic link is not followed here)
  ino_t ino = 0;
  port_lock::Verdict verdict = port_lock::Verdict::kStale;
  int64_t named = 0;  // the PID the file names
};

bool alive(int64_t pid) {
  // EPERM: the process is there, under another user.
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

double age_seconds(const struct stat& st) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec - st.st_mtim.tv_sec) +
         static_cast<double>(now.tv_nsec - st.st_mtim.tv_nsec) / 1e9;
}

// A symbolic link at the name is read through (some set-ups link an alias's
// lock to the device's), but only to a plain file: opening whatever it
// names could be opening a device.
Found look(const std::string& lock) {
  Found f;
  struct stat link_st {};
  if (lstat(lock.c_str(), &link_st) != 0) return f;
  f.dev = link_st.st_dev;
  f.ino = link_st.st_ino;
  struct stat st {};
  if (stat(lock.c_str(), &st) != 0) {
    f.kind = Found::kFile;  // a dangling link names nobody
    return f;
  }
  if (!S_ISREG(st.st_mode)) {
    f.kind = S_ISLNK(link_st.st_mode) ? Found::kFile : Found::kOther;
    return f;
  }
  f.kind = Found::kFile;
  std::string head;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  const int fd = open(lock.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    struct stat opened {};
    if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) {
      char buf[port_lock::kHeadBytes];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) < 0 && errno == EINTR) {
      }
      if (n > 0) head.assign(buf, static_cast<std::size_t>(n));
      size = static_cast<uint64_t>(opened.st_size);
      st = opened;
    }
    close(fd);
  } else if (errno == ENOENT) {
    return Found{};  // its holder removed it just now
  } else if (errno == EACCES) {
    // Not ours to read: whoever wrote it so wants it respected.
    f.verdict = port_lock::Verdict::kHeld;
    return f;
  }
  f.named = port_lock::named_pid(head, size);
  const int64_t own = getpid();
  const bool named_alive = f.named > 0 && f.named != own && alive(f.named);
  f.verdict = port_lock::judge(f.named, own, named_alive, age_seconds(st));
  return f;
}

// Removes the stale file that was judged, not one that took its place since.
bool remove_stale(const std::string& lock, const Found& f) {
  struct stat now {};
  if (lstat(lock.c_str(), &now) != 0) return errno == ENOENT;
  if (now.st_dev != f.dev || now.st_ino != f.ino) return true;  // look again
  return unlink(lock.c_str()) == 0 || errno == ENOENT;
}

std::atomic<unsigned> g_temp_serial{0};

// The text in a file of its own in the lock directory, readable by every
// tool that checks locks; "" when the directory takes no file.
std::string write_temporary(const std::string& dir, const std::string& text) {
  std::string temp =
      dir + "/LTMP." + std::to_string(getpid()) + "." + std::to_string(g_temp_serial.fetch_add(1));
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return {};
  fchmod(fd, 0644);  // whatever the umask
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool ok = done == text.size() && close(fd) == 0;
  if (!ok) {
    if (done != text.size()) close(fd);
    unlink(temp.c_str());
    return {};
  }
  return temp;
}

}  // namespace

std::string PortLockFile::Holder::reason() const {
  std::string text = "locked by ";
  text += pid > 0 ? "process " + std::to_string(pid) : "another program";
  return text + " (" + lock + ")";
}

bool PortLockFile::try_take(const std::string& lock_dir, const std::string& device_path,
                            PortLockFile& held, Holder& holder) {
  held.release();
  if (lock_dir.empty()) return true;
  char resolved[PATH_MAX];
  const std::string device =
      realpath(device_path.c_str(), resolved) != nullptr ? resolved : device_path;
  const std::string lock = lock_dir + "/" + port_lock::file_name(device);
  const std::string text = port_lock::file_text(getpid());
  // Each round either ends or finds the name changed by another starter; a
  // name that keeps changing under us is a port in someone's hands.
  for (int round = 0; round < 8; ++round) {
    const Found f = look(lock);
    if (f.kind == Found::kOther) return true;  // a directory in its place: no lock file
    if (f.kind == Found::kFile) {
      if (f.verdict == port_lock::Verdict::kHeld) {
        holder = {.lock = lock, .pid = f.named};
        return false;
      }
      if (!remove_stale(lock, f)) return true;  // not ours to remove: no lock file
      continue;
    }
    const std::string temp = write_temporary(lock_dir, text);
    if (temp.empty()) return true;  // missing or not writable: no lock file
    const int linked = link(temp.c_str(), lock.c_str());
    const int link_errno = errno;
    unlink(temp.c_str());
    if (linked == 0) {
      held.path_ = lock;
      held.text_ = text;
      held.slot_ = register_lock_file(lock.c_str(), text.c_str());
      return true;
    }
    if (link_errno == EEXIST) continue;
    // A file system without hard links: an exclusive create is atomic too,
    // only the text comes a moment after the name.
    const int fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return true;
    }
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!written) {
      unlink(lock.c_str());
      return true;
    }
    held.path_ = lock;
    held.text_ = text;
    held.slot_ = register_lock_file(lock.c_str(), text.c_str());
    return true;
  }
  holder = {.lock = lock, .pid = 0};
  return false;
}

PortLockFile::PortLockFile(PortLockFile&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      text_(std::exchange(other.text_, {})),
      slot_(std::exchange(other.slot_, -1)) {}

PortLockFile& PortLockFile::operator=(PortLockFile&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::exchange(other.path_, {});
    text_ = std::exchange(other.text_, {});
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

void PortLockFile::release() {
  if (path_.empty()) return;
  unregister_lock_file(slot_);
  slot_ = -1;
  remove_lock_file_if_ours(path_.c_str(), text_.c_str());
  path_.clear();
  text_.clear();
}

std::string system_lock_directory() {
  for (const char* dir : {"/var/lock", "/run/lock"}) {
    struct stat st {};
    if (stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) return dir;
  }
  return {};
}

}  // namespace console::host
