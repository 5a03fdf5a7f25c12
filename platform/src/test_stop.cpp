/*
 * Lets a test kill or freeze the process at a named point: the environment variable must equal the
 * point's name exactly, and when it is unset nothing happens.
 */
#include "platform/test_stop.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

bool named(const char* variable, const char* point) {
  const char* value = std::getenv(variable);
  return value && std::strcmp(value, point) == 0;
}

}  // namespace

void stopPoint(const char* point) {
  if (named("QUILLBECK_TEST_STOP_AT", point)) ::kill(::getpid(), SIGKILL);
}

void pausePoint(const char* point) {
  if (named("QUILLBECK_TEST_PAUSE_AT", point)) ::kill(::getpid(), SIGSTOP);
}

}  // namespace platform
