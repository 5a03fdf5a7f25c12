#include "platform/priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

constexpr int kBackgroundNice = 10;

// On Linux the nice value belongs to the thread, named by its own id.
id_t currentThread() { return static_cast<id_t>(::syscall(SYS_gettid)); }

}  // namespace

bool lowerThreadPriority(std::string* err) {
  if (::setpriority(PRIO_PROCESS, currentThread(), kBackgroundNice) != 0) {
    if (err) *err = std::strerror(errno);
    return false;
  }
  return true;
}

int threadNiceValue() {
  errno = 0;
  const int value = ::getpriority(PRIO_PROCESS, currentThread());
  return errno == 0 ? value : 0;
}

}  // namespace platform
