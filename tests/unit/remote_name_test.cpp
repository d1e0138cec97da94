/*
 * Checks how a port server's name is parsed into kind, host, IPv6 flag and port, and how that
 * result is turned back into text and into a connection string. Accepted names go through all
 * three functions, while refused ones need only the parser, which must then give an empty result.
 * The tests share no state and open no connection.
 */
#include "console/remote_name.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace console {
namespace {

TEST(RemoteNameTest, NamesThatArePortServers) {
  struct Case {
    const char* name;
    RemoteKind kind;
    const char* host;
    bool ipv6;
    uint16_t port;
    const char* connection;
  };
  // Ports 1 and 65535 are the two ends of the accepted range. Brackets mark an IPv6 host and are
  // not kept: [::1] gives host ::1, and the connection string gains an ipv6 field before it.
  const Case cases[] = {
      {"rfc2217://127.0.0.1:2000", RemoteKind::kRfc2217, "127.0.0.1", false, 2000,
       "telnet(rfc2217),tcp(nodelay),127.0.0.1,2000"},
      {"socket://rack-7.lab.example:1", RemoteKind::kSocket, "rack-7.lab.example", false, 1,
       "tcp(nodelay),rack-7.lab.example,1"},
      {"rfc2217://[::1]:65535", RemoteKind::kRfc2217, "::1", true, 65535,
       "telnet(rfc2217),tcp(nodelay),ipv6,::1,65535"},
      {"SOCKET://[fe80::1:2]:23", RemoteKind::kSocket, "fe80::1:2", true, 23,
       "tcp(nodelay),ipv6,fe80::1:2,23"},
      {"socket://[::ffff:10.0.0.1]:7", RemoteKind::kSocket, "::ffff:10.0.0.1", true, 7,
       "tcp(nodelay),ipv6,::ffff:10.0.0.1,7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = parse_remote_name(c.name);
    // Ends the whole test on an empty result, since the lines below dereference it.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->ipv6, c.ipv6);
    EXPECT_EQ(r->port, c.port);
    EXPECT_EQ(remote_connection_string(*r), c.connection);
    EXPECT_EQ(parse_remote_name(remote_name_text(*r)), r);
  }
}

// Device paths stay paths, and no name lets a host bring its own layers or
// options into the connection.
TEST(RemoteNameTest, EverythingElseIsNotARemoteName) {
  // Commas separate the connection string's fields: a host "a,b" would yield tcp(nodelay),a,b,1,
  // one field too many.
  for (const char* name : {"/dev/ttyUSB0",         "",
                           "rfc2217://",           "rfc2217://host",
                           "rfc2217://host:",      "rfc2217://:2000",
                           "rfc2217://host:0",     "rfc2217://host:65536",
                           "rfc2217://host:99999", "rfc2217://host:+1",
                           "rfc2217://host:20x",   "rfc2217://host:2000/",
                           "telnet://host:23",     "rfc2217:/host:1",
                           "socket://host:1,2",    "socket://a,b:1",
                           "socket://tcp(x),h:1",  "socket://h\"x:1",
                           "socket://h x:1",       "socket://-h:1",
                           "socket://h-:1",        "socket://a..b:1",
                           "socket://.a:1",        "socket://a.:1",
                           "socket://h_x:1",       "socket://[::1]",
                           "socket://[::1]2000",   "socket://[::1:2000",
                           "socket://[]:1",        "socket://[1]:1",
                           "socket://[::g]:1",     "socket://[::1,ipv4]:1",
                           "socket://::1:2000",    "rfc2217://host:2000\n",
                           "socket://h\x01:1"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(parse_remote_name(name));
  }
  // A DNS label holds at most 63 characters, so 64 is the first length refused.
  EXPECT_FALSE(parse_remote_name("socket://" + std::string(64, 'a') + ":1"));
  EXPECT_TRUE(parse_remote_name("socket://" + std::string(63, 'a') + ":1"));
}

}  // namespace
}  // namespace console
