// Async-signal-safe clean-up for a program ended by a signal or a crash:
// every serial port gets back the line settings it had when it was taken
// (its driver's low latency flag and receive trigger too), drops DTR and RTS
// and is closed, and every lock file the program holds
// beside a port is removed. The terminal's own restore is done by the
// terminal backend's signal handler, which calls emergency_close_ports().
//
// What the handler needs is registered beforehand, as plain data: a slot is
// filled first and published last, so a signal that comes in between sees
// nothing half-written.
#pragma once

#include <sys/types.h>
#include <termios.h>

namespace console::host {

// `found`: the settings to put back (none: the port is only closed).
void register_port_fd(int fd, const termios* found = nullptr);
void unregister_port_fd(int fd);

// A lock file holding `text`, this process's; -1 when there is no room (the
// file is then removed only by the normal way out). Removed by the handler
// only in the process that wrote it, and only while it still holds `text`.
int register_lock_file(const char* path, const char* text);
void unregister_lock_file(int slot);

// The port's driver had its low latency flag set by the program: the
// handler clears it again.
void note_low_latency_set(int fd, bool set);

// A sysfs attribute the program changed, with the text it held: written
// back by the handler. -1 when there is no room.
int register_sysfs_restore(const char* path, const char* text);
void unregister_sysfs_restore(int slot);
// Writes `text` to the attribute at `path` (open, write, close), ignoring
// failure; async-signal-safe. False when it could not be written.
bool write_sysfs_text(const char* path, const char* text);

void emergency_close_ports();  // async-signal-safe
// Removes the file at `path` when it holds exactly `text`; async-signal-safe.
void remove_lock_file_if_ours(const char* path, const char* text);

}  // namespace console::host
