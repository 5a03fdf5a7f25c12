/*
 * Turns SIGTERM into bytes in a pipe, so that ordinary code can wait on a descriptor instead of
 * working inside a signal handler. The first call of terminationRequests makes the pipe and
 * installs the handler; later calls give the same read end, or the same failure without another
 * try. acknowledgeTerminationRequests empties the pipe.
 */
#include "platform/termination.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace platform {

namespace {

// The pipe's write end; the handler can reach nothing else.
int gWriteEnd = -1;

void onTermination(int) {
  const int saved = errno;
  const char byte = 1;
  // A full pipe already holds a request that has not been taken.
  [[maybe_unused]] const ssize_t n = ::write(gWriteEnd, &byte, 1);
  errno = saved;
}

}  // namespace

int terminationRequests(std::string* err) {
  static std::mutex mutex;
  static int readEnd = -1;
  static std::string failure;
  std::lock_guard<std::mutex> held(mutex);
  if (readEnd < 0 && failure.empty()) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
      failure = std::strerror(errno);
    } else {
      // Set before sigaction, because a signal may run the handler as soon as it is installed.
      gWriteEnd = ends[1];
      struct sigaction action {};
      action.sa_handler = onTermination;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESTART;
      if (::sigaction(SIGTERM, &action, nullptr) != 0) {
        failure = std::strerror(errno);
        ::close(ends[0]);
        ::close(ends[1]);
        gWriteEnd = -1;
      } else {
        readEnd = ends[0];
      }
    }
  }
  if (readEnd < 0 && err) *err = failure;
  return readEnd;
}

void acknowledgeTerminationRequests(int descriptor) {
  char bytes[64];
  // The read end does not block, so an empty pipe ends the loop with EAGAIN.
  while (::read(descriptor, bytes, sizeof bytes) > 0) {
  }
}

}  // namespace platform
