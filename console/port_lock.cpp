#include "console/port_lock.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace console::port_lock {

std::string file_name(std::string_view path) {
  constexpr std::string_view kDev = "/dev/";
  std::string name;
  if (path.starts_with(kDev)) {
    name = path.substr(kDev.size());
  } else {
    const auto slash = path.rfind('/');
    name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  }
  for (char& c : name)
    if (c == '/') c = '_';
  return "LCK.." + name;
}

std::string file_text(int64_t pid) {
  char text[32];
  std::snprintf(text, sizeof text, "%10lld\n", static_cast<long long>(pid));
  return text;
}

namespace {

// Linux's PID_MAX_LIMIT: garbage read as a binary PID is mostly beyond it.
constexpr int64_t kLargestPid = 4194304;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int64_t named_pid(std::string_view head, uint64_t size) {
  std::size_t i = 0;
  while (i < head.size() && is_blank(head[i])) ++i;
  const std::size_t digits = i;
  while (i < head.size() && is_digit(head[i])) ++i;
  const std::size_t count = i - digits;
  // The number ends the file, or a line end or a blank follows it (some
  // tools write their name after the PID).
  const bool ended = i < head.size() ? (head[i] == '\n' || head[i] == '\r' || is_blank(head[i]))
                                     : size == head.size();
  if (count > 0 && count <= 10 && ended) {
    int64_t pid = 0;
    for (std::size_t k = digits; k < i; ++k) pid = pid * 10 + (head[k] - '0');
    return pid > 0 && pid <= kLargestPid ? pid : 0;
  }
  // The binary form: exactly the bytes of an int, and not a short text.
  if (size == sizeof(int32_t) && head.size() == sizeof(int32_t) && count == 0) {
    int32_t pid = 0;
    std::memcpy(&pid, head.data(), sizeof pid);
    return pid > 0 && pid <= kLargestPid ? pid : 0;
  }
  return 0;
}

Verdict judge(int64_t named, int64_t own_pid, bool alive, double age_s) {
  // A coarse file clock may put a fresh file a moment ahead of the clock.
  if (named == 0) return std::fabs(age_s) < kUnwrittenSeconds ? Verdict::kHeld : Verdict::kStale;
  if (named == own_pid) return Verdict::kStale;
  return alive ? Verdict::kHeld : Verdict::kStale;
}

}  // namespace console::port_lock
