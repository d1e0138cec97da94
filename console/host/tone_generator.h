// The host's tone generator: on a Linux virtual console, the console's own
// (KDMKTONE, which stops by itself; KIOCSOUND 0 silences it).
//
// Principles of operation
// - The console is standard output or standard input when either is a
//   virtual console that lets this program sound it; it is looked for once.
// - start() gives false when there is no such console: the caller then rings
//   the terminal's bell instead.
// - A service (host/seam.h): tests record the tones with a fake.
#pragma once

namespace console::host {

class ToneGenerator {
 public:
  virtual ~ToneGenerator() = default;
  virtual bool start(int frequency, double seconds) = 0;
  virtual void stop() = 0;

  static ToneGenerator& host();
};

}  // namespace console::host
