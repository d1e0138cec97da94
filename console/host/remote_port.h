// RemotePort: a port on a port server (ser2net and its kind) as a
// PortDevice, through libgensio: telnet with the COM-port option over TCP
// for rfc2217://, TCP alone for socket:// (remote_name.h).
//
// Principles of operation
// - The library's event handling runs in whichever thread waits for it:
//   the channel's I/O thread in wait(), the program's thread while it waits
//   for a reply (a setting, a modem line set, the connection). Every such
//   wait is the library's waiter, which sleeps in its selector until an
//   event, a wake or its time-out: nothing looks again on a timer.
// - Received bytes are kept here (up to 64 KiB; beyond that the library
//   stops reading the socket, and TCP holds the server back). An eventfd is
//   poll_fd(): it is readable while the threshold's bytes wait or the
//   connection is gone, so the program's own event wait sees the port as
//   it sees a tty.
// - The server's modem-state notifications are the modem lines; its
//   line-state notifications become the marks of a local driver: a break
//   is a byte 0 with a break, framing, parity and overrun errors go with
//   the newest byte not yet taken (or the next to come).
// - Bounds: connecting and the telnet negotiation together take at most
//   connect_ms (68 beyond: the port was never had, as when the server is
//   not there); each setting, line change or purge waits at most reply_ms
//   for the server's answer. A server that accepts and then closes at once
//   is one that serves a single client and has one (ser2net without
//   kickolduser): 70. A setting the server answers with another value is
//   refused as a local driver refuses it.
// - A connection that drops (read error, the server closed it) is gone:
//   the next read or write reports it, the waits end at once.
#pragma once

#include <memory>

#include "console/port_device.h"
#include "console/remote_name.h"

namespace console::host {

struct RemoteBounds {
  int connect_ms = 5000;
  int reply_ms = 2000;
};

std::unique_ptr<PortDevice> open_remote_port(const RemoteName& name,
                                             const RemoteBounds& bounds = {});

}  // namespace console::host
