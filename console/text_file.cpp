/*
 * Opens host files for reading under a file number and serves fields, lines and the end test from
 * them. open_read puts an OpenTextFile into the file table, and the later calls look it up there
 * by number. Its FieldReader draws bytes from an FdSource, which reads the descriptor through
 * host::Files and turns a failed read into a RunError.
 */
#include "console/text_file.h"

#include <cerrno>
#include <memory>
#include <optional>

#include "console/cp850.h"
#include "console/dos_path.h"
#include "console/field_reader.h"
#include "console/file_table.h"
#include "console/host/files.h"
#include "console/host/seam.h"
#include "console/run_error.h"

namespace console {
namespace {

// Borrows the descriptor and never closes it; OpenTextFile does that. A count of 0 is passed on as
// it is.
class FdSource : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  std::size_t read(char* buffer, std::size_t size) override {
    const ssize_t n = host::use<host::Files>().read(fd_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    throw RunError(device_error_number(errno));
  }

 private:
  int fd_;
};

// Owns the descriptor. source_ must stay declared before reader_, which is built on it. close sets
// fd_ to -1 so that the destructor does not close the number a second time; source_ keeps its own
// copy, so nothing may be read after close.
class OpenTextFile : public OpenFile {
 public:
  explicit OpenTextFile(int fd) : fd_(fd), source_(fd), reader_(source_) {}
  ~OpenTextFile() override { OpenTextFile::close(); }
  void close() override {
    if (fd_ >= 0) host::use<host::Files>().close(fd_);
    fd_ = -1;
  }
  FieldReader& reader() { return reader_; }

 private:
  int fd_;
  FdSource source_;
  FieldReader reader_;
};

// 52 for an empty name, 64 for a character file names refuse, else 0.
int name_refusal(std::string_view name) {
  if (name.empty()) return 52;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 32) return 64;
    // A colon passes only as the second character: "C:A.DAT" is accepted, "AB:A.DAT" gives 64.
    if (c == ':' && i == 1) continue;
    if (std::string_view("\"+,:;<=>[]|").find(static_cast<char>(c)) != std::string_view::npos)
      return 64;
  }
  return 0;
}

bool parent_is_directory(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  // "a.txt" gives ".", "/a.txt" gives "/" and "/d/a.txt" gives "/d". Without the middle case the
  // root would become an empty name.
  const std::string dir = slash == std::string::npos ? std::string(".")
                          : slash == 0               ? std::string("/")
                                                     : path.substr(0, slash);
  return host::use<host::Files>().is_directory(dir);
}

int open_error_number(int host_errno, const std::string& path) {
  switch (host_errno) {
    case ENOENT:
      // The host reports ENOENT for a missing file and a missing directory alike; looking at the
      // parent tells 53 from 76.
      return parent_is_directory(path) ? 53 : 76;
    case ENOTDIR:
      return 76;
    case EACCES:
    case EPERM:
    case EISDIR:
      return 75;
    case EWOULDBLOCK:
      return 70;
    default:
      return 53;
  }
}

}  // namespace

void TextFile::open_read(std::string_view name, int file_number) {
  // The number is checked before the file is opened, so a refusal leaves no descriptor behind.
  file_table::check_free(file_number);
  if (const int refusal = name_refusal(name))
    throw RunError(refusal, {.subject = cp850_to_utf8(name)});
  const std::optional<std::string> path = host_path(name);
  if (!path) throw RunError(68, {.subject = cp850_to_utf8(name)});

  const int fd = host::use<host::Files>().open_read(*path);
  if (fd < 0) {
    const int e = errno;  // the number's rule looks at the directory
    throw RunError(open_error_number(e, *path),
                   {.subject = *path, .reason = RunError::reason_of(e)});
  }
  file_table::put(file_number, std::make_unique<OpenTextFile>(fd));
}

std::string TextFile::read_field(int file_number) {
  return file_table::get_as<OpenTextFile>(file_number).reader().read_field();
}

std::string TextFile::read_line(int file_number) {
  return file_table::get_as<OpenTextFile>(file_number).reader().read_line();
}

int TextFile::at_end(int file_number) {
  return file_table::get_as<OpenTextFile>(file_number).reader().at_end() ? -1 : 0;
}

void TextFile::close(int file_number) {
  // A number that is free or holds another kind of file is left alone without an error.
  if (dynamic_cast<OpenTextFile*>(file_table::find(file_number)) == nullptr) return;
  file_table::take(file_number)->close();
}

}  // namespace console
