#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the file releases its flock
}

namespace {

// Opens the lock file and takes its flock with the operation; the descriptor,
// or -1 with errno set.
int openLocked(const std::string& path, int operation) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  int rc = 0;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return fd;
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return -1;
}

}  // namespace

bool FileLock::lock(const std::string& path, std::string& err) {
  if (fd_ >= 0) return true;
  fd_ = openLocked(path, LOCK_EX);
  if (fd_ < 0) err = std::strerror(errno);
  return fd_ >= 0;
}

bool FileLock::tryLock(const std::string& path, std::string& err, bool& busy) {
  busy = false;
  if (fd_ >= 0) return true;
  fd_ = openLocked(path, LOCK_EX | LOCK_NB);
  if (fd_ < 0) {
    busy = errno == EWOULDBLOCK;
    err = std::strerror(errno);
  }
  return fd_ >= 0;
}

}  // namespace platform
