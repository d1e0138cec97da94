/*
 * Answers questions about the file system with direct system calls. The listing and the volume are
 * read from ".", so a successful change_directory() alters what they report next, and what
 * relative paths mean. Failures come back as -1 with errno, as false, or as an empty or default
 * result. HostFiles holds no data of its own, so host() hands out one shared object.
 */
#include "console/host/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

namespace console::host {
namespace {

class HostFiles final : public Files {
 public:
  int open_read(const std::string& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    int refusal = 0;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
      refusal = EISDIR;
    else if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK)
      refusal = EWOULDBLOCK;
    if (refusal == 0) return fd;
    ::close(fd);
    // Set after close(), which may change errno itself.
    errno = refusal;
    return -1;
  }

  ssize_t read(int fd, char* buffer, size_t size) override {
    for (;;) {
      const ssize_t n = ::read(fd, buffer, size);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  void close(int fd) override { ::close(fd); }

  bool is_directory(const std::string& path) override {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  std::vector<DirectoryEntry> current_directory() override {
    std::vector<DirectoryEntry> entries;
    DIR* d = ::opendir(".");
    if (d == nullptr) return entries;
    while (const dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.empty() || name.front() == '.') continue;
      struct stat st;
      // stat follows links: a link to a directory is listed as a directory, and a dangling link is
      // left out.
      if (::stat(name.c_str(), &st) != 0) continue;
      const bool dir = S_ISDIR(st.st_mode);
      entries.push_back({std::move(name), dir, dir ? 0 : static_cast<uint64_t>(st.st_size)});
    }
    ::closedir(d);
    return entries;
  }

  Volume current_volume() override {
    Volume volume;
    struct statvfs vfs;
    if (::statvfs(".", &vfs) == 0) {
      volume.serial = static_cast<uint32_t>(vfs.f_fsid);
      // Blocks free to ordinary users times the fragment size: 1000 blocks of 4096 bytes give
      // 4096000. Widening before the product keeps it from overflowing where these fields have 32
      // bits.
      volume.free_bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    }
    return volume;
  }

  bool change_directory(const std::string& path) override {
    return is_directory(path) && ::chdir(path.c_str()) == 0;
  }

  std::string working_directory() override {
    std::vector<char> buf(4096);
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
      // ERANGE means the path needs more room: the buffer doubles from 4096 to 8192 and so on
      // until it fits.
      if (errno != ERANGE) return ".";
      buf.resize(buf.size() * 2);
    }
    return buf.data();
  }

  bool exists(const std::string& path) override {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }

  std::vector<std::string> names_in(const std::string& path) override {
    std::vector<std::string> names;
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return names;
    while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
    return names;
  }
};

}  // namespace

Files& Files::host() {
  static HostFiles files;
  return files;
}

}  // namespace console::host
