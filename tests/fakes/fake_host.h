// Fakes of the host services (console/host/seam.h), installed for a scope
// with host::Replace<Service>.
#pragma once

#include <cerrno>
#include <filesystem>
#include <initializer_list>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "console/host/files.h"
#include "console/host/tone_generator.h"

namespace console::fakes {

// A tone generator that records "frequency@seconds" and "stop".
class FakeTone : public host::ToneGenerator {
 public:
  std::vector<std::string> log;
  bool start(int frequency, double seconds) override {
    log.push_back(std::to_string(frequency) + "@" + std::to_string(seconds));
    return true;
  }
  void stop() override { log.push_back("stop"); }
};

// The host's files, except that opening fails with `refusal` (an errno)
// while it is not 0: the refusals root does not get.
class RefusingFiles : public host::Files {
 public:
  int refusal = 0;
  int open_read(const std::string& path) override {
    if (refusal == 0) return real().open_read(path);
    errno = refusal;
    return -1;
  }
  ssize_t read(int fd, char* buffer, size_t size) override { return real().read(fd, buffer, size); }
  void close(int fd) override { real().close(fd); }
  bool is_directory(const std::string& path) override { return real().is_directory(path); }
  std::vector<host::DirectoryEntry> current_directory() override {
    return real().current_directory();
  }
  host::Volume current_volume() override { return real().current_volume(); }
  bool change_directory(const std::string& path) override { return real().change_directory(path); }
  std::string working_directory() override { return real().working_directory(); }
  bool exists(const std::string& path) override { return real().exists(path); }
  std::vector<std::string> names_in(const std::string& path) override {
    return real().names_in(path);
  }

 private:
  static host::Files& real() { return host::Files::host(); }
};

// A file system of names only, for the rules that look names up: the paths
// given exist (files, and their directories above them), relative paths are
// taken from `cwd`. A directory's names come in reverse name order, as no
// host promises any. It opens nothing.
class FakeTree : public host::Files {
 public:
  FakeTree(std::initializer_list<std::string> files, std::string cwd = "/") : cwd(std::move(cwd)) {
    for (const std::string& f : files)
      for (std::filesystem::path p(f); p != p.root_path(); p = p.parent_path())
        paths_.insert(p.string());
    paths_.insert("/");
  }
  std::string cwd;

  int open_read(const std::string&) override {
    errno = ENOENT;
    return -1;
  }
  ssize_t read(int, char*, size_t) override { return -1; }
  void close(int) override {}
  bool is_directory(const std::string& path) override {
    const std::string dir = absolute(path);
    for (const std::string& p : paths_)
      if (p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 &&
          (dir == "/" || p[dir.size()] == '/'))
        return true;
    return dir == "/";
  }
  std::vector<host::DirectoryEntry> current_directory() override { return {}; }
  host::Volume current_volume() override { return {}; }
  bool change_directory(const std::string&) override { return false; }
  std::string working_directory() override { return cwd; }
  bool exists(const std::string& path) override { return paths_.count(absolute(path)) != 0; }
  std::vector<std::string> names_in(const std::string& path) override {
    std::vector<std::string> names;
    if (!is_directory(path)) return names;
    names = {".", ".."};
    const std::filesystem::path dir(absolute(path));
    for (auto p = paths_.rbegin(); p != paths_.rend(); ++p) {
      const std::filesystem::path entry(*p);
      if (entry != dir && entry.parent_path() == dir) names.push_back(entry.filename().string());
    }
    return names;
  }

 private:
  std::string absolute(const std::string& path) const {
    std::filesystem::path p = path.empty() || path.front() != '/' ? cwd + "/" + path : path;
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  }
  std::set<std::string> paths_;
};

}  // namespace console::fakes
