// Background threads of the layer (the serial channels' I/O threads, the
// capture's writer).
//
// Principles of operation
// - Signals are the program thread's: its handlers restore the terminal. A
//   background thread starts with every asynchronous signal blocked, but not
//   the faults of its own (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS):
//   one that is blocked kills at once, without the crash handler giving the
//   terminal and the ports back.
#pragma once

#include <functional>
#include <thread>

namespace console::host {

std::thread start_background_thread(std::function<void()> body);

}  // namespace console::host
