// Modem lines for a pty, loaded into ser2net (LD_PRELOAD) by the tests: a
// pty has none, so its driver refuses TIOCMGET and ser2net reports CTS, DSR
// and CD off. Where the driver refuses, this answers as a UART's would, from
// a file the test writes: the words CTS, DSR, CD and RI that are on. What
// ser2net sets (DTR, RTS) goes to the file's ".out" beside it, so the test
// reads what reached the device. Every other ioctl is the driver's alone.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using IoctlFn = int (*)(int, unsigned long, void*);

const char* lines_file() {
  return std::getenv("PTY_MODEM_LINES");
}  // NOLINT(concurrency-mt-unsafe)

int lines_in() {
  const char* path = lines_file();
  std::string text;
  const int fd = path != nullptr ? ::open(path, O_RDONLY | O_CLOEXEC) : -1;
  if (fd >= 0) {
    char buf[128];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) text.assign(buf, static_cast<size_t>(n));
    ::close(fd);
  }
  int bits = 0;
  if (text.find("CTS") != std::string::npos) bits |= TIOCM_CTS;
  if (text.find("DSR") != std::string::npos) bits |= TIOCM_DSR;
  if (text.find("CD") != std::string::npos) bits |= TIOCM_CAR;
  if (text.find("RI") != std::string::npos) bits |= TIOCM_RNG;
  return bits;
}

int outputs = TIOCM_DTR | TIOCM_RTS;  // a tty's lines after its open

void write_outputs() {
  const char* path = lines_file();
  if (path == nullptr) return;
  const std::string out = std::string(path) + ".out";
  const std::string tmp = out + ".tmp";
  const std::string text = std::string((outputs & TIOCM_DTR) != 0 ? "DTR " : "") +
                           ((outputs & TIOCM_RTS) != 0 ? "RTS" : "") + "\n";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (whole) std::rename(tmp.c_str(), out.c_str());  // whole, for a reader at any moment
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) __THROW {
  static const auto real = reinterpret_cast<IoctlFn>(::dlsym(RTLD_NEXT, "ioctl"));
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  const int r = real(fd, request, arg);
  if (r == 0 || errno != ENOTTY) return r;
  const int bits =
      request == TIOCMGET ? 0 : *static_cast<const int*>(arg) & (TIOCM_DTR | TIOCM_RTS);
  switch (request) {
    case TIOCMGET:
      *static_cast<int*>(arg) = lines_in() | outputs;
      return 0;
    case TIOCMSET:
      outputs = bits;
      break;
    case TIOCMBIS:
      outputs |= bits;
      break;
    case TIOCMBIC:
      outputs &= ~bits;
      break;
    default:
      return r;
  }
  write_outputs();
  return 0;
}
