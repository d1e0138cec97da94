// Channel: one open serial channel, an OpenFile in the shared file table,
// from the taking of its port to its giving back. The facade
// (serial_channel.h) finds it by file number; what it receives and who
// receives it is Reception's (reception.h, the hand-over between the
// program's thread and the I/O thread); what a written byte becomes is
// LineTranslator's (line_translation.h); how long it waits on the line is
// decided in line_waits.h.
//
// Principles of operation
// - Opening: the buffers first (7 when there is no room), then the port is
//   taken with RTS off and DTR on, configured (64 for settings it cannot
//   carry), its input thrown away, RTS raised unless suppressed, the I/O
//   thread started and the open time-out waited for DSR and CD where they
//   are looked at (24; 68 when the port vanishes meanwhile). A failure
//   leaves the port released with every output line off and the buffers
//   freed.
// - Sending: the program's thread checks the modem lines before each byte
//   (line_wait), translates it and queues what comes out. When nothing is
//   queued or being sent, it hands the byte to the device itself; otherwise
//   it goes into the transmit ring and the I/O thread sends it when the
//   device can take it. A full ring waits for room (looking every 10 ms),
//   repeating the line wait, and ends with 24 on a held line or on the send
//   bound.
// - The I/O thread never raises: it records marks, and the next read of
//   the program reports them. It holds sending while a monitored line is
//   off (looking again every 10 ms) and goes on by itself.
// - A vanished device is reported once as 57 by the next read, whichever
//   call met it first; every read that would have to wait and every write
//   gives 57 from then on.
// - Closing sends what is queued (a text-mode channel first sends a 26),
//   then lets the device drain: a line that stays off for its time-out
//   drops the rest, and so does a device that takes nothing for the send
//   bound, in the channel and in the device alike. Every output line is
//   then off.
// - Around a shell command a channel is suspended (its queue sent, the port
//   given back with DTR on, the buffers freed) and resumed (the port taken
//   again as at the opening). A channel whose port cannot be taken again is
//   kept under its number with no port: reads and writes give 57, so the
//   program's handler meets the failure at its next use of the line.
// - A capture file (capture.h) gets every byte as the device takes it, in
//   the order of the wire, whichever thread sent it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "console/byte_ring.h"
#include "console/file_table.h"
#include "console/line_translation.h"
#include "console/line_waits.h"
#include "console/reception.h"

namespace console::serial {

class Channel final : public OpenFile, public Reception {
 public:
  explicit Channel(const SerialSettings& s);
  ~Channel() override;  // beside the facade's look-up, which it clears

  int port() const { return s_.port; }
  State state() const { return state_; }

  // Opening step 4.
  void allocate_buffers();
  // Opening steps 5 to 10.
  void take_port();

  // `count` is above 0: the facade has checked it.
  std::string read(int count);
  void write(std::string_view text);

  // Closing. `strict`: the program's own close, where a text-mode byte 26
  // that cannot go out is error 24 and the channel stays open. At the end
  // of the program the byte is given up and the channel closed all the same.
  void finish(bool strict);
  void close() override { finish(false); }

  // Closing steps 2 to 4, but DTR stays on and the channel keeps its number.
  void suspend();
  // Takes the port again; only a lack of memory is reported (7). A channel
  // that cannot have its port stays without one (kLost).
  void resume();

 private:
  void line_gone_stored() override { tx_room_.notify_all(); }

  int line_wait(const LineTimeouts& t, int gone_number, bool* held = nullptr);
  void queue(uint8_t b);
  bool drain_queue();
  void give_back_port(bool keep_dtr);
  [[noreturn]] void fail_stalled(std::size_t queued);
  void reset_line_state();
  void free_buffers();
  bool tx_empty();
  void start_io();
  void stop_io();
  void io_loop();
  void drop_lines_of_released_port();
  void force_release();

  std::thread io_;

  // Shared with the I/O thread, under m_ (reception.h).
  std::condition_variable tx_room_;
  ByteRing tx_;
  bool stop_ = false;
  bool io_writing_ = false;  // the I/O thread is in write_some
  uint64_t taken_ = 0;       // bytes the device took, for a send's progress

  // The program's thread only.
  SendBound send_bound_;
  LineTranslator translator_;
};

}  // namespace console::serial
