#include "store/server_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "store/data_paths.h"
#include "store/documents.h"

namespace server {

ServerLock::~ServerLock() {
  // Closing the file's description gives the lock back.
  if (fd_ >= 0) ::close(fd_);
}

bool ServerLock::take(const fs::path& dataDir, std::string& reason) {
  if (fd_ >= 0) return true;
  if (!makeFolders(dataDir)) {
    reason = "cannot create data dir " + dataDir.string() + ": " + std::strerror(errno);
    return false;
  }
  const fs::path file = dataDir / kFileName;
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kSecretFileMode);
  if (fd < 0) {
    reason = "cannot open " + file.string() + ": " + std::strerror(errno);
    return false;
  }
  // An open file description lock: it belongs to this opening of the file,
  // not to the process, so nothing else this process opens or closes can
  // give it back by accident.
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  int result;
  while ((result = ::fcntl(fd, F_OFD_SETLK, &whole)) != 0 && errno == EINTR) {
  }
  if (result != 0) {
    const int error = errno;
    ::close(fd);
    reason = error == EAGAIN || error == EACCES
                 ? "another quillbeckd serves " + dataDir.string()
                 : "cannot lock " + file.string() + ": " + std::strerror(error);
    return false;
  }
  fd_ = fd;
  return true;
}

}  // namespace server
