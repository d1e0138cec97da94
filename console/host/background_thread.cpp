/*
 * Starts a thread with asynchronous signals blocked: a new thread inherits its creator's mask, so
 * the mask is changed around the creation and then put back.
 */
#include "console/host/background_thread.h"

#include <pthread.h>
#include <signal.h>

#include <utility>

namespace console::host {

std::thread start_background_thread(std::function<void()> body) {
  sigset_t all, before;
  sigfillset(&all);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&all, fault);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  std::thread thread(std::move(body));
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return thread;
}

}  // namespace console::host
