/*
 * Blocks SIGTERM and SIGINT and collects them with sigwait in one detached thread, which runs the
 * last work and then ends the process.
 */
#include "stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace server {

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void blockStopSignals() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool onStopSignal(std::function<void()> beforeExit) {
  try {
    std::thread([beforeExit = std::move(beforeExit)] {
      const sigset_t set = stopSignals();
      int received = 0;
      while (sigwait(&set, &received) != 0) {
      }
      if (beforeExit) beforeExit();
      // Flushed by hand because _Exit does not promise it; _Exit also skips static destructors,
      // whose objects other threads may still be using.
      std::fflush(nullptr);
      std::_Exit(0);
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace server
