// SerialChannel: the RS-232 line. A channel is opened from a device string
// ("COM2:9600,N,8,2") under a file number; reception and sending go on in the
// background while the program polls. See device_string.h for the grammar.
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
  static int32_t bytes_waiting(int file_number);  // never waits
  static std::string read(int count, int file_number);  // waits for bytes
  static void write(int file_number, std::string_view text);
  static void write_line(int file_number, std::string_view text);
  static int at_end(int file_number);  // -1 or 0
  static void close(int file_number);
  static void suspend();  // around a shell command
  static void resume();
  // True when the file number names an open serial channel.
  static bool is_channel(int file_number);
};

// Host device of a port: environment COM1 / COM2, else /dev/ttyS0, /dev/ttyS1.
std::string port_device_path(int port);

}  // namespace console
