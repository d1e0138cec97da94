#include "e2e/ser2net.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>

extern char** environ;

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// A descriptor that becomes readable when the process ends: the waits below
// sleep in poll on it instead of looking again and again.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Ends the process: SIGTERM, then SIGKILL when it has not ended within
// grace_ms; reaped either way.
void stop_process(pid_t pid, int first_signal, int grace_ms) {
  const int pidfd = open_pidfd(pid);
  ::kill(pid, first_signal);
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    if (::poll(&p, 1, grace_ms) <= 0) ::kill(pid, SIGKILL);
    ::close(pidfd);
  } else {
    ::kill(pid, SIGKILL);
  }
  ::waitpid(pid, nullptr, 0);
}

// Inode of every socket the process holds, in the order of its descriptors
// (ser2net opens its accepters in the order of its configuration).
std::vector<std::string> socket_inodes(pid_t pid) {
  std::map<int, std::string> by_fd;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (ec || !target.starts_with("socket:[")) continue;
    by_fd[std::stoi(entry.path().filename().string())] = target.substr(8, target.size() - 9);
  }
  std::vector<std::string> out;
  out.reserve(by_fd.size());
  for (auto& [fd, inode] : by_fd) out.push_back(inode);
  return out;
}

// Listening TCP sockets of the machine: inode to local port.
std::map<std::string, int> listening_ports() {
  std::map<std::string, int> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state != "0A") continue;  // TCP_LISTEN
      out[inode] = std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16);
    }
  }
  return out;
}

std::string yaml(const std::vector<Ser2net::Accepter>& accepters) {
  std::string text = "%YAML 1.1\n---\n";
  for (size_t i = 0; i < accepters.size(); ++i) {
    const Ser2net::Accepter& a = accepters[i];
    text += "connection: &c" + std::to_string(i) + "\n";
    text += std::string("  accepter: ") +
            (a.kind == Ser2net::Kind::rfc2217 ? "telnet(rfc2217),tcp" : "tcp") + ",127.0.0.1,0\n";
    // No UUCP lock: the programs' own tests look at the lock directory.
    text += "  connector: serialdev(nouucplock)," + a.device + "," + a.settings + ",local\n";
    if (!a.options.empty()) {
      text += "  options:\n";
      for (const std::string& option : a.options) text += "    " + option + "\n";
    }
  }
  return text;
}

}  // namespace

std::string Ser2net::program() {
  std::vector<std::string> dirs = {"/usr/sbin", "/usr/bin"};
  if (const char* path = std::getenv("PATH")) {
    std::istringstream in(path);
    for (std::string d; std::getline(in, d, ':');) dirs.push_back(d);
  }
  for (const std::string& d : dirs) {
    std::string candidate = d + "/ser2net";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

Ser2net::Ser2net(const TempDir& dir, std::vector<Accepter> accepters, Lines lines)
    : accepters_(std::move(accepters)), log_path_(dir.path() + "/ser2net.log") {
  const std::string bin = program();
  if (bin.empty()) {
    error_ = "ser2net is not installed";
    return;
  }
  const std::string config = dir.path() + "/ser2net.yaml";
  std::ofstream(config) << yaml(accepters_);

  // -d: in the foreground, its log on standard output; -u: no UUCP locks.
  std::vector<std::string> args = {bin, "-d", "-u", "-c", config};
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with("LD_PRELOAD=") && !entry.starts_with("PTY_MODEM_LINES="))
      env_strings.emplace_back(entry);
  }
  if (lines == Lines::uart) {
    lines_path_ = dir.path() + "/modem-lines";
    set_modem_lines("CTS DSR CD");
    env_strings.push_back(std::string("LD_PRELOAD=") + PTY_MODEM_LINES_LIB);
    env_strings.push_back("PTY_MODEM_LINES=" + lines_path_);
  }
  std::vector<char*> envp;
  envp.reserve(env_strings.size() + 1);
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int log_fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_ = ::fork();
  if (pid_ == 0) {
    // Ends with the test, even one killed at its time-out: no ser2net is
    // left listening.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(null_fd, 0);
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(log_fd);
  ::close(null_fd);
  if (pid_ < 0) {
    pid_ = -1;
    error_ = "cannot start " + bin;
    return;
  }

  // Listening once every accepter's socket is in the kernel's table.
  const int pidfd = open_pidfd(pid_);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    const std::map<std::string, int> listening = listening_ports();
    std::vector<int> ports;
    for (const std::string& inode : socket_inodes(pid_)) {
      auto it = listening.find(inode);
      if (it != listening.end()) ports.push_back(it->second);
    }
    if (ports.size() >= accepters_.size()) {
      ports_ = std::move(ports);
      break;
    }
    pollfd p{pidfd, POLLIN, 0};
    if (pidfd >= 0 && ::poll(&p, 1, 5) > 0) break;  // it ended
  }
  if (pidfd >= 0) ::close(pidfd);
  if (!started()) error_ = "ser2net did not listen:\n" + log();
}

Ser2net::~Ser2net() {
  if (pid_ > 0) stop_process(pid_, SIGTERM, 2000);
}

std::string Ser2net::url(size_t i) const {
  return std::string(accepters_.at(i).kind == Kind::rfc2217 ? "rfc2217" : "socket") +
         "://127.0.0.1:" + std::to_string(port(i));
}

void Ser2net::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void Ser2net::set_modem_lines(const std::string& words) {
  if (lines_path_.empty()) return;
  // Whole, under another name first: ser2net may look at any moment.
  const std::string tmp = lines_path_ + ".new";
  std::ofstream(tmp) << words << "\n";
  std::filesystem::rename(tmp, lines_path_);
}

std::string Ser2net::output_lines() const {
  std::ifstream in(lines_path_ + ".out");
  std::string line;
  std::getline(in, line);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

std::string Ser2net::log() const {
  std::ifstream in(log_path_);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace e2e
