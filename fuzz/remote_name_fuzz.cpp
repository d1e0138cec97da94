// Any text is a remote name or not; one that is holds nothing the network
// library's connection syntax would read as a separator, a layer or an
// option, and reads back as itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "console/remote_name.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto r = console::parse_remote_name(text);
  if (!r) return 0;
  if (r->port == 0 || r->host.empty()) std::abort();
  for (const char c : r->host) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '-' && c != '.' && !(r->ipv6 && c == ':')) std::abort();
  }
  const std::string conn = console::remote_connection_string(*r);
  std::size_t commas = 0;
  for (const char c : conn) commas += c == ',' ? 1 : 0;
  const std::size_t expected =
      (r->kind == console::RemoteKind::kRfc2217 ? 3 : 2) + (r->ipv6 ? 1 : 0);
  if (commas != expected) std::abort();
  if (console::parse_remote_name(console::remote_name_text(*r)) != r) std::abort();
  return 0;
}
