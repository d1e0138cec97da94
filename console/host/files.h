// The host's file system as the text files, the built-in commands and the
// DOS names need it: files opened for reading, the current directory's
// listing, its volume and its path, a change of directory, and what the DOS
// names look a name up with (whether it exists, a directory's names).
//
// Principles of operation
// - open_read() opens a regular file for reading and takes a shared lock
//   (flock) on it, which stays while it is open. It gives a descriptor, or
//   -1 with errno: the open's own, EISDIR for a directory, EWOULDBLOCK when
//   another program holds an exclusive lock. A lock the host cannot take
//   for another reason does not stop the read.
// - read() goes on after EINTR; -1 with errno for a failure, 0 at the end.
// - Names are host paths; DOS names are mapped before (dos_path.h).
// - A service (host/seam.h): tests feed in the host's refusals, or a file
//   system of names alone, with a fake.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace console::host {

struct DirectoryEntry {
  std::string name;  // host name, UTF-8
  bool directory = false;
  uint64_t size = 0;  // 0 for a directory
};

struct Volume {
  uint32_t serial = 0;
  uint64_t free_bytes = 0;
};

class Files {
 public:
  virtual ~Files() = default;
  virtual int open_read(const std::string& path) = 0;
  virtual ssize_t read(int fd, char* buffer, size_t size) = 0;
  virtual void close(int fd) = 0;
  virtual bool is_directory(const std::string& path) = 0;
  // The current directory without hidden names ("." and ".." among them).
  virtual std::vector<DirectoryEntry> current_directory() = 0;
  virtual Volume current_volume() = 0;  // zeros when the host says nothing
  virtual bool change_directory(const std::string& path) = 0;
  // The current directory's path; "." when the host cannot say.
  virtual std::string working_directory() = 0;
  // Anything at `path`, a link counting as itself (dangling or not).
  virtual bool exists(const std::string& path) = 0;
  // Every name in the directory `path`, hidden ones too; none when it cannot
  // be read.
  virtual std::vector<std::string> names_in(const std::string& path) = 0;

  static Files& host();
};

}  // namespace console::host
