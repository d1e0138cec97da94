// The capture file on the host: what may be a capture, its descriptor, and
// the waits of the capture's writer thread.
//
// Principles of operation
// - A capture is a regular file, a FIFO, or one of the kernel's memory
//   devices (/dev/null, /dev/full). A terminal or any other character or
//   block device is refused with RunError 75 before anything opens it (the
//   path's symbolic links followed): a capture on the program's port would
//   send its text to the card, on its own terminal draw over the screen, and
//   opening a serial port at all may raise its DTR.
// - The descriptor is non-blocking from the open on: a FIFO without a reader
//   is refused at once (75) instead of holding the start, and a pipe that
//   its reader stopped reading takes what it has room for. A regular file
//   ignores the flag (a slow network file system may still hold a write),
//   which is why only the writer thread ever writes.
// - The writer sleeps on an eventfd of its own; everything here that a
//   signal handler calls is async-signal-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace console::host {

// A descriptor open for appending, non-blocking (created 0666 less the
// umask, closed on exec). RunError 75 for a terminal or a device, a FIFO
// that nobody reads or any other failure, 70 when refused, 76 when the
// directory is missing.
int open_capture_file(const char* path);
// One write() of what the file takes now, retried after signals: the count
// taken, or -1 with errno (EAGAIN: a pipe with no room). Async-signal-safe.
ssize_t write_capture(int fd, const char* data, std::size_t length) noexcept;
// A regular file whose last name was removed: what it takes is lost.
bool capture_removed(int fd) noexcept;
void close_capture_file(int fd);

// The writer's wake-up: an eventfd (-1 when none can be had).
int make_wake();
void wake(int wake_fd) noexcept;  // async-signal-safe
// Sleeps until wake() is called, `writable_fd` (if >= 0) can take more, or
// `timeout_ms` (-1: none) has passed; takes the wake-up.
void wait_for_wake(int wake_fd, int writable_fd, int timeout_ms) noexcept;
// Waits up to `timeout_ms` for wake() on `wake_fd`; true when it came.
// Async-signal-safe.
bool woken_within(int wake_fd, int timeout_ms) noexcept;
void close_wake(int wake_fd);

// A pause of 0.1 ms for a signal handler that lets another thread finish
// its record. Async-signal-safe.
void pause_briefly() noexcept;

}  // namespace console::host
