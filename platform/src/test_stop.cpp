#include "platform/test_stop.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace platform {

void stopPoint(const char* point) {
  const char* stopAt = std::getenv("QUILLBECK_TEST_STOP_AT");
  if (stopAt && std::strcmp(stopAt, point) == 0) ::kill(::getpid(), SIGKILL);
}

}  // namespace platform
