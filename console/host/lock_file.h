// PortLockFile: the UUCP-style lock file a program holds beside a port it
// holds, so that minicom, cu and their kind see the port taken, and so that
// this program sees theirs (the rules: port_lock.h).
//
// Principles of operation
// - Taken after the port's flock, so of this system's programs only one at a
//   time ever looks at a given port's file; the file itself guards against
//   the tools that do not flock.
// - Created whole or not at all: the text goes into a temporary file of its
//   own, which is then hard-linked to the lock's name. link() fails when the
//   name exists, so of two starters only one wins, and nobody ever reads a
//   half-written lock of ours.
// - A file that names a live process refuses the port (RunError 70 from
//   take(); try_take() says who holds it, for the simulated card, which
//   takes its port as the programs do but stands on none of the rest of the
//   layer). A stale one is removed and the taking starts over.
// - Where no lock file can be had (the directory missing or not writable, a
//   stale file that cannot be removed, a directory in the lock's place) the
//   port is held without one: flock still keeps this system's programs
//   apart, and refusing a free port would be worse than not announcing it.
// - Removed at every way out: by release() or the destructor, and by the
//   signal handlers (emergency.h). Only a file that still holds this
//   process's text is removed.
#pragma once

#include <cstdint>
#include <string>

#include "console/run_error.h"

namespace console::host {

class PortLockFile {
 public:
  // The lock file that refuses a port.
  struct Holder {
    std::string lock;  // its path
    int64_t pid = 0;   // the process it names; 0 for none
    // "locked by process 1234 (/var/lock/LCK..ttyS1)"
    std::string reason() const;
  };

  PortLockFile() = default;
  // Takes the lock of the device at `device_path` in `lock_dir` ("" for
  // none) into `taken` (left without one where none can be had); false, with
  // `holder`, when a live process holds it.
  static bool try_take(const std::string& lock_dir, const std::string& device_path,
                       PortLockFile& taken, Holder& holder);
  // The same, RunError 70 when a live process holds it. Inline, so that a
  // user of try_take alone needs nothing of RunError's handler.
  static PortLockFile take(const std::string& lock_dir, const std::string& device_path) {
    PortLockFile taken;
    Holder holder;
    if (!try_take(lock_dir, device_path, taken, holder))
      throw RunError(70, {.reason = holder.reason()});
    return taken;
  }
  ~PortLockFile() { release(); }
  PortLockFile(PortLockFile&& other) noexcept;
  PortLockFile& operator=(PortLockFile&& other) noexcept;
  PortLockFile(const PortLockFile&) = delete;
  PortLockFile& operator=(const PortLockFile&) = delete;

  bool held() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  void release();

 private:
  std::string path_;  // empty: none held
  std::string text_;
  int slot_ = -1;  // emergency.h
};

// The system's lock directory: /var/lock, where Debian's UUCP tools write
// (on current systems the same directory as /run/lock), else /run/lock; ""
// when there is neither.
std::string system_lock_directory();

}  // namespace console::host
