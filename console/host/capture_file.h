// The capture file on the host: opened for appending, written with write()
// alone, so that a signal handler may write it too.
#pragma once

#include <atomic>
#include <cstddef>

namespace console::host {

// A descriptor open for appending (created 0666 less the umask, closed on
// exec). RunError 70 when refused, 76 when the directory is missing, 75
// otherwise.
int open_capture_file(const char* path);
// Writes all of it, retrying after signals and short writes; `progress`, if
// given, counts what has gone. False with errno set when a write failed.
// Async-signal-safe.
bool write_all(int fd, const char* data, std::size_t length,
               std::atomic<std::size_t>* progress = nullptr) noexcept;
void close_capture_file(int fd);
// A pause of 0.1 ms for a signal handler that lets another thread finish
// its record. Async-signal-safe.
void pause_briefly() noexcept;

}  // namespace console::host
