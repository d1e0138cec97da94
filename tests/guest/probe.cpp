// kv360-guest-probe: the test guest's helper, which reads back what a serial
// driver holds while a program uses the line.
//
//   kv360-guest-probe lines DEVICE SECONDS
// opens DEVICE without becoming its user (no controlling terminal, no wait
// for carrier, nothing read or written) and prints one line each time the
// driver's settings or modem lines change, the first at once and the last at
// the end, for SECONDS or until SIGTERM:
//   speed=9600 data=8 stop=2 parity=none dtr=1 rts=1 cts=0 dsr=1 cd=1 low_latency=0 trig=8
// A modem line the driver cannot report prints as "?", and so do the driver's
// low latency flag (TIOCGSERIAL) and a UART's receive trigger (sysfs
// rx_trig_bytes, "-" for a device without one). Sampling every 20 ms is
// enough for settings a program holds for the length of a run.
//
//   kv360-guest-probe cpu NAME SECONDS
// prints, for each half second in which a process called NAME ran, its CPU
// share in percent ("cpu=12"), until it ends or SECONDS pass. The host reads
// the lines once the program has given the console back, so the last lines
// are the program's last moments.
//
//   kv360-guest-probe echo DEVICE COUNT [DELAY_US]
// the yardstick for a program's echo handshake: one thread that writes one
// byte to DEVICE (raw, 9600 8N2, as KV360 sets it) and reads its echo back,
// COUNT times, then prints the mean time per echoed byte ("echo_us=812.4")
// and "lost=N" for the echoes that did not come within a second. With
// DELAY_US it first sleeps that long before every byte (clock_nanosleep,
// timer slack 1 ns), as KV360 waits 0.1 ms before each character it sends:
// the same handshake with nothing of a program's machinery around it.
//
//   kv360-guest-probe hold DEVICE TRIGGER rts|dtr
// puts the UART DEVICE in its loopback mode (TIOCM_LOOP: what is sent comes
// back, CTS follows RTS, DSR follows DTR, CD follows OUT2, which the driver
// keeps on) and stays in the background holding it open; the first byte that
// arrives on TRIGGER (another line, which the host can write to) makes it drop
// RTS or DTR, so the program on DEVICE sees CTS or DSR go off, and answers
// "!" on TRIGGER once the line is down. It prints its pid, then the lines as
// the driver reports them after the drop; SIGTERM ends it and takes the
// loopback away.
//
//   kv360-guest-probe opened DEVICE SIGNAL SECONDS
// writes an "o" on the tty SIGNAL (a line the host reads) as soon as a
// program opens DEVICE, so the host can pull the device out while that
// program is still setting it up; gives up after SECONDS.
#include <dirent.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The kernel's modem-control bit for a UART's loopback (its MCR LOOP);
// glibc's headers leave it out.
#ifndef TIOCM_LOOP
constexpr int TIOCM_LOOP = 0x8000;
#endif

volatile sig_atomic_t stop = 0;

void on_term(int) { stop = 1; }

const char* parity_of(tcflag_t c) {
  if ((c & PARENB) == 0) return "none";
  return (c & PARODD) != 0 ? "odd" : "even";
}

int data_bits(tcflag_t c) {
  switch (c & CSIZE) {
    case CS5:
      return 5;
    case CS6:
      return 6;
    case CS7:
      return 7;
    default:
      return 8;
  }
}

// The UART's receive trigger of `device` as sysfs shows it, "-" without one.
std::string trigger_of(const std::string& device) {
  std::string value;
  std::getline(
      std::ifstream("/sys/class/tty/" + device.substr(device.rfind('/') + 1) + "/rx_trig_bytes"),
      value);
  return value.empty() ? "-" : value;
}

std::string sample(int fd, const std::string& device) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return std::string("gone: ") + std::strerror(errno);
  char text[200];
  int bits = 0;
  const bool lines = ioctl(fd, TIOCMGET, &bits) == 0;
  auto line = [&](int mask) { return !lines ? "?" : (bits & mask) != 0 ? "1" : "0"; };
  serial_struct ss{};
  const char* low_latency = ioctl(fd, TIOCGSERIAL, &ss) != 0      ? "?"
                            : (ss.flags & ASYNC_LOW_LATENCY) != 0 ? "1"
                                                                  : "0";
  std::snprintf(text, sizeof text,
                "speed=%u data=%d stop=%d parity=%s dtr=%s rts=%s cts=%s dsr=%s cd=%s "
                "low_latency=%s trig=%s",
                static_cast<unsigned>(cfgetospeed(&t) == B9600     ? 9600
                                      : cfgetospeed(&t) == B19200  ? 19200
                                      : cfgetospeed(&t) == B115200 ? 115200
                                      : cfgetospeed(&t) == B38400  ? 38400
                                                                   : cfgetospeed(&t)),
                data_bits(t.c_cflag), (t.c_cflag & CSTOPB) != 0 ? 2 : 1, parity_of(t.c_cflag),
                line(TIOCM_DTR), line(TIOCM_RTS), line(TIOCM_CTS), line(TIOCM_DSR), line(TIOCM_CD),
                low_latency, trigger_of(device).c_str());
  return text;
}

int lines(const char* device, double seconds) {
  const int fd = open(device, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "kv360-guest-probe: %s: %s\n", device, std::strerror(errno));
    return 1;
  }
  std::string last;
  for (int left_ms = static_cast<int>(seconds * 1000); left_ms > 0 && stop == 0; left_ms -= 20) {
    const std::string now = sample(fd, device);
    if (now != last) {
      std::printf("%s\n", now.c_str());
      std::fflush(stdout);
      last = now;
    }
    poll(nullptr, 0, 20);
  }
  // The state at the end too, which a sample on its way may have missed.
  if (const std::string now = sample(fd, device); now != last) std::printf("%s\n", now.c_str());
  close(fd);
  return 0;
}

// The CPU ticks (user and system) of the first process called `name`, -1
// when there is none.
long ticks_of(const std::string& name) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  long ticks = -1;
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    std::string comm;
    std::getline(std::ifstream(dir + "/comm"), comm);
    if (comm != name) continue;
    std::string stat;
    std::getline(std::ifstream(dir + "/stat"), stat);
    // The fields after the name in parentheses: state is field 3, utime 14, stime 15.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::strtol(field.c_str(), nullptr, 10);
      if (i == 15) stime = std::strtol(field.c_str(), nullptr, 10);
    }
    ticks = utime + stime;
    break;
  }
  closedir(proc);
  return ticks;
}

int cpu(const std::string& name, double seconds) {
  const long hz = sysconf(_SC_CLK_TCK);
  long last = -1;
  for (int left_ms = static_cast<int>(seconds * 1000); left_ms > 0 && stop == 0; left_ms -= 500) {
    const long now = ticks_of(name);
    if (now < 0 && last >= 0) break;  // the program ended
    if (now >= 0 && last >= 0) {
      std::printf("cpu=%ld\n", (now - last) * 100 * 2 / hz);
      std::fflush(stdout);
    }
    last = now;
    poll(nullptr, 0, 500);
  }
  return 0;
}

double now_us() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

int echo(const char* device, long count, long delay_us) {
  const int fd = open(device, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "kv360-guest-probe: %s: %s\n", device, std::strerror(errno));
    return 1;
  }
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  t.c_cflag = (t.c_cflag & ~(CSIZE | PARENB | CRTSCTS)) | CS8 | CSTOPB | CLOCAL | CREAD;
  cfsetispeed(&t, B9600);
  cfsetospeed(&t, B9600);
  tcsetattr(fd, TCSANOW, &t);
  tcflush(fd, TCIOFLUSH);
  long lost = 0;
  const double start = now_us();
  if (delay_us > 0) prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  const timespec delay{0, delay_us * 1000};
  for (long i = 0; i < count; ++i) {
    if (delay_us > 0) {
      while (clock_nanosleep(CLOCK_MONOTONIC, 0, &delay, nullptr) == EINTR) {
      }
    }
    const char c = 'X';
    if (write(fd, &c, 1) != 1) return 1;
    char e = 0;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1 || read(fd, &e, 1) != 1) ++lost;
  }
  std::printf("echo_us=%.1f lost=%ld\n", (now_us() - start) / static_cast<double>(count), lost);
  close(fd);
  return 0;
}

int hold(const char* device, const char* trigger, const char* which) {
  const int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  const int tfd = open(trigger, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 || tfd < 0) {
    std::fprintf(stderr, "kv360-guest-probe: %s\n", std::strerror(errno));
    return 1;
  }
  termios t{};
  tcgetattr(tfd, &t);
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  tcsetattr(tfd, TCSANOW, &t);
  tcflush(tfd, TCIFLUSH);
  int loop = TIOCM_LOOP;
  if (ioctl(fd, TIOCMBIS, &loop) != 0) {
    std::fprintf(stderr, "kv360-guest-probe: TIOCM_LOOP: %s\n", std::strerror(errno));
    return 1;
  }
  std::fflush(stdout);
  const pid_t child = fork();
  if (child != 0) {
    std::printf("pid=%d\n", static_cast<int>(child));
    return 0;
  }
  pollfd p{tfd, POLLIN, 0};
  while (stop == 0 && poll(&p, 1, 200) == 0) {
  }
  if (stop == 0) {
    int line = std::strcmp(which, "rts") == 0 ? TIOCM_RTS : TIOCM_DTR;
    ioctl(fd, TIOCMBIC, &line);
    std::printf("dropped %s: %s\n", which, sample(fd, device).c_str());
    std::fflush(stdout);
    if (write(tfd, "!", 1) != 1) std::perror("kv360-guest-probe: TRIGGER");
  }
  while (stop == 0) poll(nullptr, 0, 200);
  ioctl(fd, TIOCMBIC, &loop);
  close(fd);
  close(tfd);
  return 0;
}

int opened(const char* device, const char* signal_tty, double seconds) {
  const int in = inotify_init1(IN_CLOEXEC);
  const int out = open(signal_tty, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (in < 0 || out < 0 || inotify_add_watch(in, device, IN_OPEN) < 0) {
    std::fprintf(stderr, "kv360-guest-probe: %s\n", std::strerror(errno));
    return 1;
  }
  std::printf("watching\n");
  std::fflush(stdout);
  pollfd p{in, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(seconds * 1000)) != 1) return 1;
  return write(out, "o", 1) == 1 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  struct sigaction sa {};
  sa.sa_handler = on_term;
  sigaction(SIGTERM, &sa, nullptr);
  if (argc == 4 && std::strcmp(argv[1], "lines") == 0)
    return lines(argv[2], std::strtod(argv[3], nullptr));
  if (argc == 4 && std::strcmp(argv[1], "cpu") == 0)
    return cpu(argv[2], std::strtod(argv[3], nullptr));
  if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "echo") == 0)
    return echo(argv[2], std::strtol(argv[3], nullptr, 10),
                argc == 5 ? std::min(std::strtol(argv[4], nullptr, 10), 999999L) : 0);
  if (argc == 5 && std::strcmp(argv[1], "hold") == 0) return hold(argv[2], argv[3], argv[4]);
  if (argc == 5 && std::strcmp(argv[1], "opened") == 0)
    return opened(argv[2], argv[3], std::strtod(argv[4], nullptr));
  std::fprintf(stderr,
               "usage: kv360-guest-probe lines DEVICE SECONDS | cpu NAME SECONDS"
               " | echo DEVICE COUNT [DELAY_US] | hold DEVICE TRIGGER rts|dtr"
               " | opened DEVICE SIGNAL SECONDS\n");
  return 2;
}
