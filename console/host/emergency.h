// Async-signal-safe clean-up for a program ended by a signal: every serial
// port drops DTR and RTS and is closed. The terminal's own restore is done by
// the terminal backend's signal handler, which calls emergency_close_ports().
#pragma once

namespace console::host {

void register_port_fd(int fd);
void unregister_port_fd(int fd);
void emergency_close_ports();  // async-signal-safe

}  // namespace console::host
