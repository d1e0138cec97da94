#include "console/remote_name.h"

#include <cstddef>

#include "console/ascii.h"
namespace console {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The scheme's letters in either case, as URLs allow.
bool starts_with_scheme(std::string_view s, std::string_view scheme) {
  if (s.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (ascii::to_lower(s[i]) != scheme[i]) return false;
  }
  return true;
}

// Dot-separated labels of letters, digits and inner hyphens (an IPv4
// literal is such a name too).
bool valid_host_name(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  std::size_t label = 0;
  char prev = '.';
  for (const char c : h) {
    if (c == '.') {
      if (label == 0 || prev == '-') return false;
      label = 0;
    } else if (is_alpha(c) || is_digit(c) || c == '-') {
      if (c == '-' && label == 0) return false;
      if (++label > 63) return false;
    } else {
      return false;
    }
    prev = c;
  }
  return label != 0 && prev != '-';
}

// Hex groups, colons and (for an embedded IPv4 tail) dots; at least two
// colons. What it means exactly is the resolver's to say: only the
// characters matter for safety.
bool valid_ipv6(std::string_view h) {
  if (h.size() < 2 || h.size() > 45) return false;
  int colons = 0;
  for (const char c : h) {
    if (c == ':')
      ++colons;
    else if (!is_hex(c) && c != '.')
      return false;
  }
  return colons >= 2;
}

std::optional<uint16_t> parse_port(std::string_view p) {
  if (p.empty() || p.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (const char c : p) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v == 0 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

}  // namespace

std::optional<RemoteName> parse_remote_name(std::string_view name) {
  RemoteName r;
  std::string_view rest;
  if (starts_with_scheme(name, "rfc2217://")) {
    r.kind = RemoteKind::kRfc2217;
    rest = name.substr(10);
  } else if (starts_with_scheme(name, "socket://")) {
    r.kind = RemoteKind::kSocket;
    rest = name.substr(9);
  } else {
    return std::nullopt;
  }
  std::string_view host;
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
      return std::nullopt;
    host = rest.substr(1, close - 1);
    port = rest.substr(close + 2);
    if (!valid_ipv6(host)) return std::nullopt;
    r.ipv6 = true;
  } else {
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (!valid_host_name(host)) return std::nullopt;
  }
  const auto p = parse_port(port);
  if (!p) return std::nullopt;
  r.host = std::string(host);
  r.port = *p;
  return r;
}

std::string remote_name_text(const RemoteName& r) {
  std::string s = r.kind == RemoteKind::kRfc2217 ? "rfc2217://" : "socket://";
  s += r.ipv6 ? "[" + r.host + "]" : r.host;
  return s + ":" + std::to_string(r.port);
}

std::string remote_connection_string(const RemoteName& r) {
  // Without Nagle's delay: a line sends a byte or two at a time, and an
  // echo that waits for the next packet's timer would cost its whole time.
  std::string s =
      r.kind == RemoteKind::kRfc2217 ? "telnet(rfc2217),tcp(nodelay)," : "tcp(nodelay),";
  if (r.ipv6) s += "ipv6,";
  return s + r.host + "," + std::to_string(r.port);
}

}  // namespace console
