// The lock files that UUCP-style tools (minicom, cu, picocom built with
// them) put beside a serial port, as rules: the file's name, its text, and
// whether a file found there still stands for a live holder. The host side
// (host/lock_file.h) does the file work and asks whether a PID is alive.
//
// Principles of operation
// - A lock file is named after the device as found under /dev, symbolic
//   links resolved first: /dev/ttyUSB0 is LCK..ttyUSB0, /dev/pts/3 is
//   LCK..pts_3 (a '/' below /dev written as '_'), so that every tool that
//   opens the same device through any of its names meets the same file.
// - It holds the holder's PID as ten characters and a line end ("%10d\n").
//   The old binary form (the PID as 4 native bytes) is still read.
// - A file that names a live process is held; one whose process is gone is
//   stale and may be replaced. A file that names no PID at all (empty,
//   garbage, a number too long) is stale too, unless it was written moments
//   ago: a tool that creates its file and then writes into it may be between
//   the two steps.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace console::port_lock {

// "LCK..pts_3" for "/dev/pts/3"; a device outside /dev by its last name.
std::string file_name(std::string_view resolved_device_path);

// The text a holder writes: its PID right-aligned in ten characters, a line end.
std::string file_text(int64_t pid);

// How much of a lock file is read to find its PID: the usual text is 11
// bytes; the rest of a huge file is never read.
constexpr std::size_t kHeadBytes = 64;

// The PID a lock file names, from its first bytes (at most kHeadBytes) and
// its whole size; 0 when it names none.
int64_t named_pid(std::string_view head, uint64_t file_size);

// A file with no PID in it younger than this stands for a holder between
// creating its file and writing it.
constexpr double kUnwrittenSeconds = 2.0;

enum class Verdict { kHeld, kStale };

// `named` as named_pid gives it; `alive` whether that process exists (a PID
// of another user counts as alive); `age_s` since the file was written.
// A file that names this very process is a leftover of its own: stale.
Verdict judge(int64_t named, int64_t own_pid, bool alive, double age_s);

}  // namespace console::port_lock
