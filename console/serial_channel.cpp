// The serial channels by file number: the facade the programs call. It
// checks what a call names (a free number, a device string, a port not
// taken twice), finds the channel and names the port in any failure; the
// rest is the channel's. Where each rule lives:
// - a channel's life, sending and its I/O thread: channel.h;
// - reception and its hand-over between the program's thread and the I/O
//   thread: reception.h;
// - what a written byte becomes (text, default, binary): line_translation.h;
// - the modem-line waits and the send bound: line_waits.h;
// - the receive and transmit buffers: byte_ring.h.
#include "console/serial_channel.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "console/capture.h"
#include "console/channel.h"
#include "console/cp850.h"
#include "console/device_string.h"
#include "console/file_table.h"
#include "console/remote_name.h"
#include "console/run_error.h"

namespace console {

using serial::Channel;

namespace {
const char* setting_of(int port) { return port == 2 ? "COM2" : "COM1"; }
const char* default_device_of(int port) { return port == 2 ? "/dev/ttyS1" : "/dev/ttyS0"; }
}  // namespace

std::string port_device_path(int port) {
  const char* name = setting_of(port);
  const char* env = std::getenv(name);
  if (env == nullptr) return default_device_of(port);
  // "COM1=$ADAPTER" with the variable unset: the default would be the
  // machine's own serial console on many hosts, never what was meant.
  if (*env == '\0')
    throw RunError(68, {.subject = std::string(name) + "=", .reason = "set but empty"});
  return env;
}

namespace {

// The port's binding as a failure names it: "COM2=/dev/ttyUSB9".
std::string port_binding(int port) {
  const char* env = std::getenv(setting_of(port));
  return std::string(setting_of(port)) + "=" + (env != nullptr ? env : default_device_of(port));
}

// A failure of an open channel's operation names its port.
template <class Operation>
decltype(auto) naming_port(int port, Operation&& operation) {
  try {
    return operation();
  } catch (RunError& e) {
    e.about(port_binding(port));
    throw;
  }
}

std::string shown_in_capture(std::string_view device_string, int port) {
  std::string shown(device_string);
  const char* env = std::getenv(setting_of(port));
  if (env != nullptr && parse_remote_name(env)) shown += std::string(" on ") + env;
  return shown;
}

// The channel last looked up: a monitor asks for the same one twice per byte
// (bytes_waiting, then read), and the kind check costs more than the rest.
OpenFile* g_last_file = nullptr;
Channel* g_last_channel = nullptr;

Channel& channel(int file_number) {
  OpenFile* f = file_table::find(file_number);
  if (f != nullptr && f == g_last_file) return *g_last_channel;
  Channel& c = file_table::get_as<Channel>(file_number);
  g_last_file = f;
  g_last_channel = &c;
  return c;
}

}  // namespace

namespace serial {
// Here, beside the look-up that must forget it.
Channel::~Channel() {
  if (g_last_channel == this) g_last_file = nullptr, g_last_channel = nullptr;
  force_release();
}
}  // namespace serial

void SerialChannel::open(int file_number, std::string_view device_string) {
  if (device_string.empty()) throw RunError(52);
  file_table::check_free(file_number);
  // Names that are not ports are file names; this layer opens no file for
  // both directions, and the names a port string would be mistaken for
  // ("COM3:...") are refused by file-name rules as well.
  if (!is_device_string(device_string))
    throw RunError(64, {.subject = cp850_to_utf8(device_string)});
  const int port = device_string[3] - '0';
  for (Channel* c : file_table::all_of_kind<Channel>())
    if (c->port() == port) throw RunError(55, {.subject = port_binding(port)});
  const SerialSettings s = [&] {
    try {
      return parse_device_string(device_string);
    } catch (RunError& e) {
      e.about(cp850_to_utf8(device_string));
      throw;
    }
  }();
  auto ch = std::make_unique<Channel>(s);
  ch->allocate_buffers();
  // The header goes first: the I/O thread may receive as soon as the port
  // is taken. A port on a port server is named there, since the device
  // string alone would say a local one.
  capture::port_opened(shown_in_capture(device_string, port), s.speed);
  try {
    ch->take_port();
  } catch (RunError& e) {
    capture::event("open failed: error " + std::to_string(e.code()));
    e.about(port_binding(port));
    throw;
  }
  file_table::put(file_number, std::move(ch));
}

int32_t SerialChannel::bytes_waiting(int file_number) {
  Channel& ch = channel(file_number);
  return naming_port(ch.port(), [&] { return ch.bytes_waiting(); });
}

std::string SerialChannel::read(int count, int file_number) {
  Channel& ch = channel(file_number);
  if (count < 0) throw RunError(5);
  if (count == 0) return {};
  return naming_port(ch.port(), [&] { return ch.read(count); });
}

void SerialChannel::write(int file_number, std::string_view text) {
  Channel& ch = channel(file_number);
  naming_port(ch.port(), [&] { ch.write(text); });
}

void SerialChannel::close(int file_number) {
  Channel& ch = channel(file_number);
  naming_port(ch.port(), [&] { ch.finish(true); });
  file_table::take(file_number);
}

void SerialChannel::suspend() {
  for (Channel* c : file_table::all_of_kind<Channel>()) c->suspend();
}

void SerialChannel::resume() {
  bool out_of_memory = false;
  for (Channel* c : file_table::all_of_kind<Channel>()) {
    try {
      c->resume();
    } catch (const RunError&) {
      out_of_memory = true;
    }
  }
  if (out_of_memory) throw RunError(7);
}

bool SerialChannel::is_channel(int file_number) {
  return dynamic_cast<Channel*>(file_table::find(file_number)) != nullptr;
}

}  // namespace console
