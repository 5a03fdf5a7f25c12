#include "platform/open_beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace platform {

int openBeneath(int folder, const std::string& relativePath) {
  open_how how{};
  how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // EAGAIN: a rename elsewhere in the folder raced with the lookup.
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, folder, relativePath.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if ((errno != EINTR && errno != EAGAIN) || attempt == 100) return -1;
  }
}

namespace {

bool failWith(int code, std::string* err) {
  if (err) *err = std::strerror(code);
  return false;
}

// Empties the open folder dir (taken over and closed).
bool emptyFolder(int dir, std::string* err) {
  DIR* listing = ::fdopendir(dir);
  if (!listing) {
    const int code = errno;
    ::close(dir);
    return failWith(code, err);
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  const int readError = errno;
  bool ok = readError == 0 || failWith(readError, err);
  for (const std::string& name : names) {
    if (!ok) break;
    ok = removeTreeAt(::dirfd(listing), name, err);
  }
  ::closedir(listing);
  return ok;
}

}  // namespace

bool removeTreeAt(int folder, const std::string& name, std::string* err) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT || failWith(errno, err);
  if (S_ISDIR(st.st_mode)) {
    const int dir = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return failWith(errno, err);
    if (!emptyFolder(dir, err)) return false;
    if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return failWith(errno, err);
    return true;
  }
  if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) return failWith(errno, err);
  return true;
}

}  // namespace platform
