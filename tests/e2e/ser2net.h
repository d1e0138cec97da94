// A real ser2net (the serial device server of many test racks) started by a
// test on 127.0.0.1: a YAML configuration of its own in the test's
// directory, each accepter on a port the system picks, serving a device the
// test holds (a pty's slave, whose far end is the simulated card or the
// test's own line). Stopped at the end, or killed to drop its connections
// the way a server that dies does.
//
// A pty has no modem lines, which ser2net reports as CTS, DSR and CD off.
// Unless asked for the pty as it is (Lines::none), ser2net runs with
// pty_modem_lines loaded, so its ptys have the lines of a UART: the test
// sets CTS, DSR, CD and RI (ser2net looks at them about once a second, as
// it does on a UART) and reads back DTR and RTS as ser2net set them.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "e2e/harness.h"

namespace e2e {

class Ser2net {
 public:
  enum class Kind {
    rfc2217,  // telnet with the COM-port option: settings and modem lines travel
    raw,      // bytes only; the device keeps the configuration's settings
  };
  struct Accepter {
    Kind kind = Kind::rfc2217;
    std::string device;                  // what the connection opens, e.g. a pty's slave
    std::string settings = "9600n81";    // the device's settings until a client sets others
    std::vector<std::string> options{};  // connection options, "name: value"
  };

  // The installed program, "" when there is none (the tests then skip).
  static std::string program();

  enum class Lines { uart, none };

  // Starts ser2net and waits until every accepter listens. With
  // Lines::uart, CTS, DSR and CD start on.
  Ser2net(const TempDir& dir, std::vector<Accepter> accepters, Lines lines = Lines::uart);
  ~Ser2net();  // SIGTERM, then reaped
  Ser2net(const Ser2net&) = delete;
  Ser2net& operator=(const Ser2net&) = delete;

  bool started() const { return ports_.size() == accepters_.size() && !ports_.empty(); }
  const std::string& error() const { return error_; }  // why it did not start
  int port(size_t i = 0) const { return ports_.at(i); }
  // What COM1 or COM2 names to reach accepter i: rfc2217://127.0.0.1:P or socket://127.0.0.1:P.
  std::string url(size_t i = 0) const;
  pid_t pid() const { return pid_; }
  // SIGKILL: every connection drops at once, with no goodbye on the wire.
  void kill();
  std::string log() const;  // what ser2net wrote (its -d log)

  // Lines::uart: the input lines that are on, as words ("CTS DSR CD", "" for
  // none), and the output lines ser2net last set ("DTR RTS", "DTR", "").
  void set_modem_lines(const std::string& words);
  std::string output_lines() const;

 private:
  std::vector<Accepter> accepters_;
  std::vector<int> ports_;
  std::string log_path_;
  std::string lines_path_;  // "" with Lines::none
  std::string error_;
  pid_t pid_ = -1;
};

}  // namespace e2e
