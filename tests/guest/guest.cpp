// The test guest. See guest.h.
#include "guest/guest.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace guest {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int ms_left(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
}

// The shell's report of a command's end, as printf writes it: the typed line
// holds `=%s=%d=` and END apart, so its echo never reads as the marker.
const std::regex kMarker("=END=([0-9]+)=");
constexpr const char* kMarkerCommand = "; printf '=%s=%d=\\n' END $?\r";

// Runs a program to its end; its standard output and error and its status.
int run_program(const std::vector<std::string>& args, std::string& output) {
  int out[2];
  if (pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  argv.reserve(copy.size() + 1);
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int r = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (r != 0) {
    close(out[0]);
    output = std::string("cannot start ") + args[0] + ": " + std::strerror(r);
    return -1;
  }
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int open_far_end(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
  return fd;
}

}  // namespace

Guest::Guest() : dir_(std::make_unique<e2e::TempDir>()) {
  std::string log;
  if (run_program({"bash", SOURCE_DIR "/scripts/guest-image.sh", BUILD_DIR, dir_->path()}, log) !=
      0) {
    throw std::runtime_error("the guest image was not built: " + log);
  }
  // KVM where it works is much faster, but under nested virtualisation the
  // guest may hang before its first byte: a short try, then TCG.
  const char* forced = std::getenv("KV360_GUEST_ACCEL");
  if (forced != nullptr && *forced != '\0') {
    boot(forced, 60);
    return;
  }
  try {
    boot("kvm", 6);
  } catch (const std::runtime_error&) {
    stop_qemu();
    boot("tcg", 60);
  }
}

Guest::~Guest() { stop_qemu(); }

void Guest::stop_qemu() {
  console_.reset();
  for (int* fd : {&uart_keep_, &usb_keep_, &break_fd_, &qmp_, &qemu_stderr_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  if (qemu_ > 0) {
    kill(qemu_, SIGKILL);
    while (waitpid(qemu_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  qemu_ = -1;
  qmp_buffer_.clear();
}

void Guest::boot(const std::string& accel, double prompt_timeout_s) {
  const auto start = Clock::now();
  accel_ = accel;
  uart_path_.clear();
  usb_path_.clear();
  const std::string qmp_path = dir_->path() + "/qmp.sock";
  unlink(qmp_path.c_str());
  std::vector<std::string> args = {
      "qemu-system-x86_64", "-accel", accel, "-m", "256", "-nodefaults", "-no-user-config",
      "-display", "none", "-no-reboot", "-kernel", dir_->path() + "/vmlinuz", "-initrd",
      dir_->path() + "/initramfs.cpio.gz", "-append", "console=ttyS0,115200 quiet panic=-1",
      // ttyS0, the console; ttyS1, the UART under test; the USB adapter on xHCI.
      "-chardev", "pty,id=console", "-serial", "chardev:console", "-chardev", "pty,id=uart",
      "-serial", "chardev:uart",
      // ttyS2, a UART whose far end is a telnet socket, so the host can send a break.
      "-chardev", "socket,id=brk,path=" + dir_->path() + "/break.sock,server=on,wait=off,telnet=on",
      "-serial", "chardev:brk", "-device", "qemu-xhci,id=xhci", "-chardev", "pty,id=usb", "-device",
      "usb-serial,chardev=usb,id=ftdi", "-qmp", "unix:" + qmp_path + ",server=on,wait=off",
      // The network card: a host port of the kernel's choice (read back below)
      // forwarded to the guest's 2217; no boot ROM, the kernel is given.
      "-netdev", "user,id=net,hostfwd=tcp:127.0.0.1:0-:2217", "-device",
      "e1000,netdev=net,romfile="};
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // QEMU names its ptys on standard output, its complaints on standard error.
  posix_spawn_file_actions_adddup2(&actions, err[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int r = posix_spawnp(&qemu_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(err[1]);
  if (r != 0) {
    close(err[0]);
    qemu_ = -1;
    throw std::runtime_error(std::string("cannot start qemu-system-x86_64: ") + std::strerror(r));
  }
  qemu_stderr_ = err[0];

  // "char device redirected to /dev/pts/N (label ID)", one line per pty.
  std::string said;
  std::string console_path;
  const std::regex redirected("redirected to (/dev/pts/[0-9]+) \\(label ([a-z]+)\\)");
  const auto labels_by = after(10);
  while (console_path.empty() || uart_path_.empty() || usb_path_.empty()) {
    pollfd p{qemu_stderr_, POLLIN, 0};
    if (ms_left(labels_by) == 0 || poll(&p, 1, ms_left(labels_by)) <= 0) {
      throw std::runtime_error("qemu (" + accel + ") named no ptys: " += said);
    }
    char buf[1024];
    const ssize_t n = read(qemu_stderr_, buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("qemu (" + accel + ") ended: " += said);
    said.append(buf, static_cast<size_t>(n));
    for (std::sregex_iterator it(said.begin(), said.end(), redirected), end; it != end; ++it) {
      const std::string path = (*it)[1], label = (*it)[2];
      if (label == "console") console_path = path;
      if (label == "uart") uart_path_ = path;
      if (label == "usb") usb_path_ = path;
    }
  }
  fcntl(qemu_stderr_, F_SETFL, fcntl(qemu_stderr_, F_GETFL) | O_NONBLOCK);
  console_ = std::make_unique<e2e::Terminal>(e2e::Attach{open_far_end(console_path), 25, 80});
  // The adapter attaches once its chardev's host end is open.
  uart_keep_ = open_far_end(uart_path_);
  usb_keep_ = open_far_end(usb_path_);
  break_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = dir_->path() + "/break.sock";
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(break_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("connect " + path + ": " + std::strerror(errno));
    }
  }

  bool ended = false;
  const bool prompt = console_->wait_for(
      [&] {
        if (console_->raw_output().find("guest# ") != std::string::npos) return true;
        ended = waitpid(qemu_, nullptr, WNOHANG) == qemu_;
        return ended;
      },
      prompt_timeout_s);
  if (ended) qemu_ = -1;
  if (!prompt || ended) {
    char buf[4096];
    for (ssize_t n; (n = read(qemu_stderr_, buf, sizeof buf)) > 0;) {
      said.append(buf, static_cast<size_t>(n));
    }
    throw std::runtime_error((ended ? "qemu (" + accel + ") ended before the shell's prompt: "
                                    : "no shell prompt on the console within " +
                                          std::to_string(static_cast<int>(prompt_timeout_s)) +
                                          " s (" + accel + "): ") +
                             said + "\nthe console showed:\n" + console_->screen_text());
  }
  boot_seconds_ = seconds_since(start);

  qmp_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, qmp_path.c_str(), sizeof addr.sun_path - 1);
  if (connect(qmp_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("connect " + qmp_path + ": " + std::strerror(errno));
  }
  read_qmp_line(5);  // the greeting
  qmp(R"({"execute":"qmp_capabilities"})");
  // The port the kernel gave the forward, from the table `info usernet` prints:
  // "TCP[HOST_FORWARD]  FD  127.0.0.1 PORT  10.0.2.15 2217 ...".
  const std::string usernet =
      qmp(R"({"execute":"human-monitor-command","arguments":{"command-line":"info usernet"}})");
  std::smatch forward;
  if (!std::regex_search(usernet, forward,
                         std::regex("HOST_FORWARD\\][^0-9]*[0-9]+ +127\\.0\\.0\\.1 +([0-9]+)"))) {
    throw std::runtime_error("no forwarded host port in qemu's user networking: " + usernet);
  }
  forward_port_ = std::stoi(forward[1]);
  // ftdi_sio binds once the adapter's host end is open, which is done above;
  // the enumeration may still be under way.
  if (run("waitfor /dev/ttyUSB0 20", 25).status != 0) {
    throw std::runtime_error("no /dev/ttyUSB0 in the guest:\n" + console_->screen_text());
  }
}

void Guest::send_break() {
  // Telnet's IAC BRK, which QEMU hands to the UART as a break condition.
  const char brk[2] = {'\xff', '\xf3'};
  pollfd p{break_fd_, POLLOUT, 0};
  poll(&p, 1, 1000);
  if (write(break_fd_, brk, 2) != 2) throw std::runtime_error("the break was not sent");
}

void Guest::type(const std::string& line) {
  // Typed before the shell reads its line, the keys would be echoed twice: by
  // the tty and again by the shell's line editor once it starts.
  console_->wait_for(
      [&] { return console_->raw_output().find("guest# ", prompt_from_) != std::string::npos; },
      10);
  marker_from_ = console_->raw_output().size();
  console_->send_keys(line + kMarkerCommand);
}

std::optional<int> Guest::wait_status(double timeout_s) {
  std::optional<int> status;
  console_->wait_for(
      [&] {
        const std::string& raw = console_->raw_output();
        std::smatch m;
        const std::string tail = raw.substr(marker_from_);
        if (!std::regex_search(tail, m, kMarker)) return false;
        status = std::stoi(m[1]);
        prompt_from_ = marker_from_ + static_cast<size_t>(m.position(0) + m.length(0));
        return true;
      },
      timeout_s);
  return status;
}

Result Guest::run(const std::string& command, double timeout_s) {
  type(command);
  Result result;
  result.status = wait_status(timeout_s);
  // The echo of the typed line ends at the line end after the marker's
  // command; the output runs from there to the marker. The console lost a
  // byte of an echo once on a loaded machine (QEMU's UART gives up on a byte
  // after a few failed writes to its back end), so an echo without the
  // marker's command ends at its first line end.
  std::string tail = console_->raw_output().substr(marker_from_);
  const size_t marker = tail.find("=END=");
  const size_t marker_command = tail.rfind("printf '=%s=%d=", marker);
  const size_t echo_end = tail.find('\n', marker_command == std::string::npos ? 0 : marker_command);
  if (echo_end != std::string::npos && marker != std::string::npos && marker > echo_end) {
    tail = tail.substr(echo_end + 1, marker - echo_end - 1);
  }
  for (char c : tail) {
    if (c != '\r') result.output += c;
  }
  return result;
}

std::string Guest::read_qmp_line(double timeout_s) {
  const auto deadline = after(timeout_s);
  for (;;) {
    const size_t end = qmp_buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = qmp_buffer_.substr(0, end);
      qmp_buffer_.erase(0, end + 1);
      return line;
    }
    pollfd p{qmp_, POLLIN, 0};
    if (ms_left(deadline) == 0 || poll(&p, 1, ms_left(deadline)) <= 0) return {};
    char buf[4096];
    const ssize_t n = read(qmp_, buf, sizeof buf);
    if (n <= 0) return {};
    qmp_buffer_.append(buf, static_cast<size_t>(n));
  }
}

std::string Guest::qmp(const std::string& command) {
  const std::string line = command + "\n";
  if (write(qmp_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
  for (;;) {
    std::string answer = read_qmp_line(10);
    if (answer.empty()) return {};
    if (answer.find("\"event\"") == std::string::npos) return answer;
    events_.push_back(answer);
  }
}

bool Guest::wait_event(std::string_view name, double timeout_s) {
  const std::string quoted = "\"" + std::string(name) + "\"";
  const auto deadline = after(timeout_s);
  for (;;) {
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if (it->find(quoted) != std::string::npos) {
        events_.erase(it);
        return true;
      }
    }
    if (ms_left(deadline) == 0) return false;
    std::string line = read_qmp_line(ms_left(deadline) / 1000.0);
    if (!line.empty()) events_.push_back(line);
  }
}

}  // namespace guest
