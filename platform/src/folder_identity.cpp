/*
 * Builds a text that tells one folder from another by device, inode and, where reported, birth
 * time; it is empty for a link, a non-folder or a failed look.
 */
#include "platform/folder_identity.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace platform {

std::string folderIdentity(const std::string& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME,
              &st) != 0 ||
      !(st.stx_mask & STATX_TYPE) || !S_ISDIR(st.stx_mode)) {
    return {};
  }
  std::string id = std::to_string(st.stx_dev_major) + ":" + std::to_string(st.stx_dev_minor) + ":" +
                   std::to_string(st.stx_ino);
  // An inode number can be reused after a removal; the birth time tells the two apart.
  if (st.stx_mask & STATX_BTIME) {
    id += ":" + std::to_string(st.stx_btime.tv_sec) + "." + std::to_string(st.stx_btime.tv_nsec);
  }
  return id;
}

}  // namespace platform
