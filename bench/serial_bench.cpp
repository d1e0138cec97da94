// Serial channel figures on pty pairs: the cost of bytes_waiting, sustained
// reception, the delay from the far end to bytes_waiting, and how often the
// I/O thread wakes per received byte on a paced line. Nothing here asserts a
// time; the summary at the end is meant to be pasted into a note.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "console/errors.h"
#include "console/host/lock_file.h"
#include "console/host/seam.h"
#include "console/host/tty_port.h"
#include "console/port_device.h"
#include "console/serial_channel.h"

namespace {

using Clock = std::chrono::steady_clock;
using console::SerialChannel;

std::map<std::string, std::string>& summary() {
  static std::map<std::string, std::string> s;
  return s;
}
void note(const std::string& key, double value, const char* unit) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f %s", value, unit);
  summary()[key] = buf;
}

struct Pty {
  Pty() {
    char name[256];
    termios raw{};
    cfmakeraw(&raw);
    if (openpty(&master, &slave, name, &raw, nullptr) != 0) std::abort();
    path = name;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): made before its channel opens, no other thread runs.
    setenv("COM1", name, 1);
  }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
  int master = -1, slave = -1;
  std::string path;
};

double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_BytesWaiting(benchmark::State& state) {
  Pty pty;
  SerialChannel::open(1, "COM1:9600,N,8,2");
  for (auto _ : state) benchmark::DoNotOptimize(SerialChannel::bytes_waiting(1));
  constexpr int kCalls = 10'000'000;
  const auto t0 = Clock::now();
  for (int i = 0; i < kCalls; ++i) benchmark::DoNotOptimize(SerialChannel::bytes_waiting(1));
  note("bytes_waiting per call",
       std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kCalls, "ns");
  console::close_all_channels();
}
BENCHMARK(BM_BytesWaiting);

// The far end writes 4 KB blocks at a paced rate (range(0) MB/s; 0 = as fast
// as the pty takes them); the consumer takes every byte as soon as
// bytes_waiting shows it and checks the sequence. RB65535: at pty speed the
// default 512 bytes would be a 10 us cushion.
void BM_SustainedReception(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0)) * 1e6;
  const std::size_t total = 64u << 20;
  for (auto _ : state) {
    Pty pty;
    SerialChannel::open(1, "COM1:19200,N,8,1,RB65535");
    std::atomic<double> writer_cpu{0};
    const auto start = Clock::now();
    const double cpu_start = cpu_seconds(RUSAGE_SELF);
    std::thread far([&] {
      const double t0 = cpu_seconds(RUSAGE_THREAD);
      std::vector<char> block(4096);
      std::size_t sent = 0;
      auto next = Clock::now();
      const auto slot =
          std::chrono::nanoseconds(rate > 0 ? static_cast<long long>(4096 / rate * 1e9) : 0);
      while (sent < total) {
        for (std::size_t i = 0; i < block.size(); ++i)
          block[i] = static_cast<char>((sent + i) % 251);
        const std::size_t want = std::min(block.size(), total - sent);
        std::size_t done = 0;
        while (done < want) {
          const ssize_t n = ::write(pty.master, block.data() + done, want - done);
          if (n > 0) done += static_cast<std::size_t>(n);
        }
        sent += want;
        if (rate > 0) {
          next += slot;
          std::this_thread::sleep_until(next);
        }
      }
      writer_cpu = cpu_seconds(RUSAGE_THREAD) - t0;
    });
    std::size_t got = 0, wrong = 0, overflows = 0;
    for (;;) {
      const int32_t waiting = SerialChannel::bytes_waiting(1);
      if (got >= total) break;
      // Bytes dropped on overflow never come: once something was dropped,
      // stop when the line has been quiet for a while.
      if (waiting == 0 && overflows > 0) {
        const auto quiet = Clock::now() + std::chrono::milliseconds(500);
        while (SerialChannel::bytes_waiting(1) == 0 && Clock::now() < quiet)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (SerialChannel::bytes_waiting(1) == 0) break;
        continue;
      }
      const int n = static_cast<int>(std::clamp<std::size_t>(
          static_cast<std::size_t>(waiting), 1, std::min<std::size_t>(65535, total - got)));
      try {
        const std::string s = SerialChannel::read(n, 1);
        if (overflows == 0)
          for (std::size_t i = 0; i < s.size(); ++i)
            if (static_cast<unsigned char>(s[i]) != (got + i) % 251) ++wrong;
        got += s.size();
      } catch (const console::RunError& e) {
        if (e.code() == 69) ++overflows;
      }
    }
    far.join();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = cpu_seconds(RUSAGE_SELF) - cpu_start - writer_cpu.load();
    console::close_all_channels();
    const double mbs = static_cast<double>(got) / secs / 1e6;
    const double us_per_byte = cpu * 1e6 / static_cast<double>(got);
    const double lost = static_cast<double>(total - std::min(got, total));
    state.counters["MB/s"] = mbs;
    state.counters["cpu_us_per_byte"] = us_per_byte;
    state.counters["lost_bytes"] = lost;
    state.counters["wrong_bytes"] = static_cast<double>(wrong);
    state.counters["overflows"] = static_cast<double>(overflows);
    const std::string tag =
        rate > 0 ? "paced " + std::to_string(state.range(0)) + " MB/s" : "unpaced";
    note("reception " + tag + ": MB/s", mbs, "MB/s");
    note("reception " + tag + ": CPU per byte (channel side)", us_per_byte, "us");
    note("reception " + tag + ": bytes lost (overflow 69)", lost, "");
    note("reception " + tag + ": bytes wrong", static_cast<double>(wrong), "");
  }
}
BENCHMARK(BM_SustainedReception)
    ->Arg(10)
    ->Arg(20)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One byte from the far end until the reader sees it: through the channel
// (bytes_waiting) and, as the floor, straight from the pty slave.
void BM_ArrivalDelay(benchmark::State& state) {
  constexpr int kSamples = 2000;
  for (auto _ : state) {
    std::vector<double> channel_us, pty_us;
    // Samples alternate between the two paths so that both see the same
    // load of the machine.
    Pty floor;
    fcntl(floor.slave, F_SETFL, O_NONBLOCK);
    Pty pty;  // COM1 names this one
    SerialChannel::open(1, "COM1:9600,N,8,2");
    char c;
    for (int i = 0; i < kSamples; ++i) {
      auto t0 = Clock::now();
      if (::write(pty.master, "x", 1) != 1) std::abort();
      while (SerialChannel::bytes_waiting(1) == 0) {
      }
      channel_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      SerialChannel::read(1, 1);
      t0 = Clock::now();
      if (::write(floor.master, "x", 1) != 1) std::abort();
      while (::read(floor.slave, &c, 1) != 1) {
      }
      pty_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    console::close_all_channels();
    state.counters["channel_median_us"] = median(channel_us);
    state.counters["pty_floor_median_us"] = median(pty_us);
    note("arrival to bytes_waiting, median", median(channel_us), "us");
    note("pty one-way floor, median", median(pty_us), "us");
  }
}
BENCHMARK(BM_ArrivalDelay)->Iterations(1)->Unit(benchmark::kMillisecond);

// Counts the I/O thread's wake-ups through the device seam.
class CountingPort final : public console::PortDevice {
 public:
  CountingPort(std::unique_ptr<console::PortDevice> inner, std::atomic<long>& wakes)
      : inner_(std::move(inner)), wakes_(wakes) {}
  void configure(const console::SerialSettings& s) override { inner_->configure(s); }
  void set_dtr(bool on) override { inner_->set_dtr(on); }
  void set_rts(bool on) override { inner_->set_rts(on); }
  unsigned modem_lines() override { return inner_->modem_lines(); }
  console::ReadStatus read_received(std::vector<console::ReceivedByte>& out,
                                    std::size_t max_bytes) override {
    return inner_->read_received(out, max_bytes);
  }
  console::WriteStatus write_some(const uint8_t* d, std::size_t n, std::size_t& w) override {
    return inner_->write_some(d, n, w);
  }
  void drain(int no_progress_ms) override { inner_->drain(no_progress_ms); }
  std::size_t output_queued() override { return inner_->output_queued(); }
  void discard_input() override { inner_->discard_input(); }
  console::WaitResult wait(bool r, bool w, int t) override {
    const console::WaitResult res = inner_->wait(r, w, t);
    wakes_.fetch_add(1, std::memory_order_relaxed);
    return res;
  }
  int poll_fd() override { return inner_->poll_fd(); }
  void set_read_threshold(unsigned bytes) override { inner_->set_read_threshold(bytes); }
  void note_hangup() override { inner_->note_hangup(); }
  void wake() override { inner_->wake(); }
  bool gone() const override { return inner_->gone(); }
  void release(bool keep_dtr) override { inner_->release(keep_dtr); }

 private:
  std::unique_ptr<console::PortDevice> inner_;
  std::atomic<long>& wakes_;
};

// Every port is the bench's pty, counted.
class CountingPorts final : public console::PortOpener {
 public:
  CountingPorts(std::string path, std::atomic<long>& wakes)
      : path_(std::move(path)), wakes_(wakes) {}
  std::unique_ptr<console::PortDevice> open(int, const std::string&) override {
    return std::make_unique<CountingPort>(
        console::host::open_tty_port(path_, {.lock_dir = console::host::system_lock_directory()}),
        wakes_);
  }

 private:
  std::string path_;
  std::atomic<long>& wakes_;
};

// 9600 bit/s, 8N2: 11 bits a byte, one byte every 1.146 ms.
void BM_WakeupsPerByteAt9600(benchmark::State& state) {
  constexpr int kBytes = 1000;
  const auto interval = std::chrono::nanoseconds(11'000'000'000LL / 9600);
  for (auto _ : state) {
    Pty pty;
    std::atomic<long> wakes{0};
    CountingPorts ports(pty.path, wakes);
    console::host::Replace<console::PortOpener> use_ports(ports);
    SerialChannel::open(1, "COM1:9600,N,8,2,RB4096");
    const long before = wakes.load();
    auto next = Clock::now();
    for (int i = 0; i < kBytes; ++i) {
      next += interval;
      std::this_thread::sleep_until(next);
      if (::write(pty.master, "k", 1) != 1) std::abort();
    }
    while (SerialChannel::bytes_waiting(1) < kBytes)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const long during = wakes.load() - before;
    SerialChannel::read(kBytes, 1);
    console::close_all_channels();
    const double per_byte = static_cast<double>(during) / kBytes;
    state.counters["wakeups_per_byte"] = per_byte;
    note("I/O thread wake-ups per byte, paced 9600 8N2", per_byte, "");
  }
}
BENCHMARK(BM_WakeupsPerByteAt9600)->Iterations(1)->Unit(benchmark::kMillisecond);

// Taking a port and giving it back: the flock, the settings read and put
// back, with the lock file (in a directory of its own) or without one.
void BM_TakeAndGiveBack(benchmark::State& state) {
  const bool with_lock_file = state.range(0) != 0;
  char dir_template[] = "/tmp/kv-bench-lock.XXXXXX";
  const char* dir = with_lock_file ? ::mkdtemp(dir_template) : nullptr;
  if (with_lock_file && dir == nullptr) std::abort();
  Pty pty;
  const auto start = Clock::now();
  for (auto _ : state)
    console::host::open_tty_port(pty.path, {.lock_dir = dir ? dir : ""})->release(false);
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                    static_cast<double>(state.iterations());
  note(with_lock_file ? "take and give back a port, with its lock file"
                      : "take and give back a port, flock only",
       us, "us");
  if (dir != nullptr) ::rmdir(dir);
}
BENCHMARK(BM_TakeAndGiveBack)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nSerial channel figures (pty pairs; pty speed ignores the baud rate):\n");
  for (const auto& [k, v] : summary()) std::printf("  %-60s %s\n", k.c_str(), v.c_str());
  return 0;
}
