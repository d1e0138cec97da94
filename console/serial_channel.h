// SerialChannel: the RS-232 line. A channel is opened from a device string
// ("COM2:9600,N,8,2") under a file number; reception and sending go on in the
// background while the program polls. See device_string.h for the grammar.
//
// Principles of operation
// - Every failure is a RunError thrown by the call that meets it; background
//   work only records marks (line error, overflow, a vanished device), which
//   the next read reports once: 57 before 69.
// - bytes_waiting never waits: one atomic load, and when the buffer is empty
//   a look at the device (what came since the program's last wait is counted
//   too). read waits for bytes without a time-out, but a vanished device
//   ends the wait with 57.
// - Reception is done by the program's own event wait while it polls, by
//   the channel's thread while it blocks elsewhere (reception.h); the
//   receive buffer's capacity and marks hold either way. A monitor that
//   shows what it takes reads the device at the pace of its screen: no more
//   at a time than the buffer holds, the rest staying in the device.
// - A port is held exclusively: a second open in this program is 55, a port
//   another program holds is 70 (its flock, or the lock file of minicom and
//   the other UUCP-style tools), a missing one 68. Every giving back (the
//   close, a shell command, the end however it comes) leaves the port with
//   the settings it had when first taken and without this program's lock
//   file (host/tty_port.h, host/lock_file.h).
// - Around a shell command suspend gives the ports back with DTR still on;
//   resume takes them again. A channel whose port cannot be taken again
//   stays under its number and gives 57 at its next read or write.
// - A write that waits for room and sees no byte leave for the CTS
//   time-out (a second when CTS is not looked at) is 24, as with a held
//   line: a far end that reads nothing shows every line on. Closing gives up
//   on what has not left after the same time, in the channel and in the
//   device alike.
// - At the end of the program (close_all_channels) a text-mode channel whose
//   final byte 26 cannot go out is closed all the same; only the program's
//   own close reports that as 24.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace console {

struct SerialChannel {
  // Opens the port named by the device string under the file number. A name
  // that is not "COMn:" goes to the file layer (as a file name: RunError 64
  // for the characters file names refuse, and so on).
  static void open(int file_number, std::string_view device_string);
  static int32_t bytes_waiting(int file_number);        // never waits
  static std::string read(int count, int file_number);  // waits for bytes
  static void write(int file_number, std::string_view text);
  static void close(int file_number);
  static void suspend();  // around a shell command
  static void resume();
  // True when the file number names an open serial channel.
  static bool is_channel(int file_number);
};

// Host device of a port: the device named by the environment setting COM1 or
// COM2, else (only when the setting is not there at all) /dev/ttyS0 and
// /dev/ttyS1. A setting that names nothing is RunError 68: "COM1=$ADAPTER"
// with the variable unset would otherwise open the machine's own console.
// The device is taken through the PortOpener service (port_device.h). A
// setting may also name a port on a port server, rfc2217://HOST:PORT or
// socket://HOST:PORT (remote_name.h, host/remote_port.h).
std::string port_device_path(int port);

}  // namespace console
