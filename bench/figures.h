// What the benchmarks share: a process's peak memory, whether a peer is
// installed, and the closing table in which each figure stands beside its
// peer or floor, their ratio and the goal.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

// Steady-clock seconds, for the benches' own timings.
inline double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Row {
  std::string figure, value, reference, ratio, goal;
};

inline std::string fmt(const char* format, double v) {
  char buf[96];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

// VmHWM of a running process, in kB; -1 when it cannot be read.
inline long vm_hwm_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

inline bool installed(const char* path) { return access(path, X_OK) == 0; }

// `widths`: of the figure, value and reference columns.
inline void print_table(const std::vector<Row>& table, const char* subject, const char* reference,
                        const int (&widths)[3]) {
  const auto row = [&](const char* a, const char* b, const char* c, const char* d, const char* e) {
    std::printf("%-*s %-*s %-*s %-7s %s\n", widths[0], a, widths[1], b, widths[2], c, d, e);
  };
  row("figure", subject, reference, "ratio", "goal");
  for (const Row& r : table)
    row(r.figure.c_str(), r.value.c_str(), r.reference.c_str(), r.ratio.c_str(), r.goal.c_str());
}

}  // namespace bench
