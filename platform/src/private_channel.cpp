/*
 * Checks that a folder, or the process at the other end of a socket, belongs to this process's
 * real user id.
 */
#include "platform/private_channel.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

bool makePrivateFolder(const std::string& path, std::string* err) {
  // An entry that already exists is let through here and judged by the checks below.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    *err = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  // lstat does not follow a link, so a link at path fails the folder test even when it leads to a
  // folder.
  if (::lstat(path.c_str(), &st) != 0) {
    *err = path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    *err = path + ": not a folder of the current user";
    return false;
  }
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
    *err = path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool peerIsCurrentUser(int socketDescriptor) {
  struct ucred cred {};
  socklen_t size = sizeof(cred);
  if (::getsockopt(socketDescriptor, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return false;
  return cred.uid == ::getuid();
}

std::string currentUserId() { return std::to_string(::getuid()); }

}  // namespace platform
