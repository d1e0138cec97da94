// Capture files: every byte a program receives or sends on its line, and the
// events it meets there, in plain text lines a technician can read and grep
// and a script can parse (PORTVUE_LOG, KV360_LOG).
//
//   # portvue capture 2026-12-24 01:40:00.123456 +0000, COM2:9600,N,8,1
//   01:40:00.123456 RX 41 42 43 0D 0A                                  |ABC..|
//   01:40:00.234567 TX 1B                                              |.|
//   01:40:01.000012 EV recovery: error 69, SECOURS1.CFG COM1:9600,N,8,1
//
// Principles of operation
// - A header line ("# ", the program, "capture", the date and time and the
//   UTC offset, the device string) starts the file and each port opened;
//   every time of day after it is in that header's offset, to the
//   microsecond. A line of bytes is "RX" (received) or "TX" (sent), the
//   bytes as two hex digits and a blank each, the hex column always 48
//   characters wide, then the printable form between bars: the byte itself
//   from 0x20 to 0x7E, "." for any other. An "EV" line is an event; texts
//   that come from outside (device strings, command entries) show bytes
//   outside 0x20-0x7E, and the backslash, as \xNN.
// - One line per burst: bytes of one direction join the open line while
//   each comes within three character times (10 bits each at the line's
//   speed) of the one before, up to 16 a line; a longer burst goes on in
//   the next line, which has the time its own first byte came. A byte of
//   the other direction or an event ends the open line, so the lines of the
//   file are in the order of the wire. Bytes taken from the device in one
//   read came over the line one after the other: a read that took n bytes
//   counts as quiet only when it comes more than n character times plus the
//   gap after the one before.
// - Received bytes are recorded when they are taken from the device (both
//   the program's thread and the channel's I/O thread do), dropped ones
//   included; sent bytes when the device takes them. Recording only
//   formats into memory under one mutex: the line, the card, the keys and
//   the screen never wait for the file.
// - The file is written by a thread of its own, never by the program's: at
//   64 KB staged, or once a frame interval, whatever the program is doing
//   (a command file of a million comments takes no more memory with a
//   capture than without), and everything at a flush and at the end. The
//   descriptor is opened O_APPEND and non-blocking, never synced.
// - What may be a capture: a regular file, a FIFO that has a reader, or one
//   of the kernel's memory devices (/dev/null, /dev/full). A terminal or
//   any other device (the program's own port, its own terminal, /dev/tty,
//   a serial adapter), its symbolic links followed, is refused with
//   RunError 75 before the port is opened, as a FIFO with no reader is (the
//   start would otherwise wait for one, keys dead).
// - The file may fall behind, never hold the program: text waits in two
//   fixed areas of 1 MB, one being filled, one being written. The capture
//   stops when the file has taken nothing for 2 s while text waits (a pipe
//   whose reader stopped, a network file system that holds a write), or
//   when 1 MB waits beyond what it is taking. What waits is dropped; the
//   file gets the rest of the line it was taking and one EV line
//   ("capture stopped: error 24, ...") when it has room for them, and the
//   program's end prints one note on standard error once the terminal is
//   given back. A write that fails (a full disk), and a file whose name is
//   removed while it is written (its directory deleted: what it takes is
//   lost), stop it the same way. The program goes on as it would without a
//   capture.
// - The end of the program writes the rest as long as the file takes it,
//   under the same 2 s rule; a writer held in the kernel is left behind.
// - A signal handler's flush_from_signal asks the writer for what is
//   staged, the open line when no record was under way, and an end line,
//   and waits for it at most 50 ms: the handler never writes the file
//   itself, so a file that takes nothing cannot hold the program's end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace console::capture {

// ------------------------------------------------------------ the form

enum class Direction : uint8_t { kReceived, kSent };
inline constexpr std::size_t kBytesPerLine = 16;
inline constexpr std::size_t kHexColumn = 3 * kBytesPerLine;
// The longest line of bytes: time, blank, "RX ", hex column, bars, line end.
inline constexpr std::size_t kMaxByteLine = 15 + 4 + kHexColumn + kBytesPerLine + 3;

// "HH:MM:SS.uuuuuu" of microseconds since an epoch in local time; 15
// characters, no terminator. Async-signal-safe.
std::size_t format_time_of_day(int64_t local_us, char* out);
// A line of up to 16 bytes with its line end; at most kMaxByteLine
// characters. Async-signal-safe.
std::size_t format_byte_line(Direction d, int64_t local_us, const uint8_t* bytes, std::size_t n,
                             char* out);
// Bytes outside 0x20-0x7E, and the backslash, as \xNN.
std::string escaped(std::string_view text);

// The lines of one capture, with the times passed in (microseconds since
// the Unix epoch, UTC). Not thread-safe: the capture holds it under its
// mutex.
class LineFormatter {
 public:
  // A header line. `utc_offset_s`: seconds east of UTC, for every time
  // after it; `char_us`: one character's time on the line (0: unknown, 1 ms).
  void header(std::string_view program, std::string_view device, int64_t utc_us, int utc_offset_s,
              int64_t char_us, std::string& out);
  bool has_header() const { return headed_; }
  void bytes(Direction d, const uint8_t* data, std::size_t n, int64_t utc_us, std::string& out);
  void event(std::string_view text, int64_t utc_us, std::string& out);
  // Ends the open line if the line has been quiet since.
  void close_if_quiet(int64_t utc_us, std::string& out);
  void close_line(std::string& out);
  // When the open line ends by itself; nullopt when none is open.
  std::optional<int64_t> quiet_at() const;
  // The open line, formatted into `out` (kMaxByteLine) without ending it, no
  // allocation; 0 when none is open.
  std::size_t open_line(char* out) const;
  int64_t local(int64_t utc_us) const { return utc_us + int64_t{offset_s_} * 1000000; }

 private:
  bool joins(Direction d, std::size_t n, int64_t utc_us) const;
  bool headed_ = false;
  int offset_s_ = 0;
  int64_t char_us_ = 1000;
  bool open_ = false;
  Direction dir_ = Direction::kReceived;
  int64_t first_us_ = 0;  // the open line's first byte
  int64_t last_us_ = 0;   // its last read
  uint8_t line_[kBytesPerLine] = {};
  std::size_t count_ = 0;
};

// ------------------------------------------------------------ the program's capture

// Opens the file the environment variable names (unset or empty: no
// capture), for appending, and starts its writer. RunError 75 for a
// terminal, a device or a FIFO that nobody reads (see above), 70 when it is
// refused, 76 when its directory does not exist, 75 for any other failure.
void open_from_environment(const char* variable, std::string_view program);
bool active();

// A port opened: a header line. `speed`: the line's baud rate.
void port_opened(std::string_view device_string, unsigned speed);
// Any thread.
void record(Direction d, const uint8_t* data, std::size_t n);
void event(std::string_view text);
// The end of the run, once: later calls are ignored, and close() writes
// "end" alone when no reason was given.
void end(std::string_view reason);

// Ends the open line and has the writer write everything now (before a
// wait that may last: a report's key). Does not wait for the file.
void flush();
// Writes the rest and closes the file; once the terminal is given back, a
// note on standard error if the capture stopped. Safe to call more than
// once.
void close();
// From a signal handler: the writer writes what is staged, the open line
// and an end line naming the signal, within 50 ms. Async-signal-safe; once.
void flush_from_signal(int sig) noexcept;

}  // namespace console::capture
