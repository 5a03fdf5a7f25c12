/*
 * Pushes a file's written data to the disk through a descriptor opened just for that.
 */
#include "platform/flush.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

bool flushFile(const std::string& path, std::string* err) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (err) *err = std::strerror(errno);
    return false;
  }
  int rc;
  do {
    rc = ::fdatasync(fd);
  } while (rc != 0 && errno == EINTR);
  // Kept before the close, which may overwrite errno.
  const int code = errno;
  ::close(fd);
  if (rc != 0) {
    if (err) *err = std::strerror(code);
    return false;
  }
  return true;
}

}  // namespace platform
