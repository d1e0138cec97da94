// Remote port names: a port server reached over the network instead of a
// device, as COM1 or COM2 may name one.
//
//   rfc2217://HOST:PORT   telnet with the COM-port option (line settings,
//                         modem lines, line errors and purges beside the bytes)
//   socket://HOST:PORT    a raw TCP port: bytes only
//
// HOST is a host name (letters, digits, '-' in dot-separated labels), an
// IPv4 literal, or an IPv6 literal in brackets ("[::1]"); PORT is 1 to
// 65535. Anything else is not a remote name and stays a device path. The
// rules are strict because the name is handed on to the network library's
// own connection syntax, where a comma, a parenthesis or a quote would add
// layers or options: a name that passes holds none of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace console {

enum class RemoteKind { kRfc2217, kSocket };

struct RemoteName {
  RemoteKind kind = RemoteKind::kSocket;
  std::string host;   // without brackets
  bool ipv6 = false;  // the host was a bracketed literal
  uint16_t port = 0;
  bool operator==(const RemoteName&) const = default;
};

// The remote name `name` stands for, or nothing when it is not one.
std::optional<RemoteName> parse_remote_name(std::string_view name);

// The name as the user writes it: "rfc2217://[::1]:2000".
std::string remote_name_text(const RemoteName& r);

// The connection as the network library spells it: the telnet layer with
// the COM-port option over TCP, or TCP alone; the address family is given
// for an IPv6 literal.
std::string remote_connection_string(const RemoteName& r);

}  // namespace console
