/*
 * Makes the folder before it tries the lock file inside it, and words a failure by whether another
 * holder or the system caused it.
 */
#include "store/server_lock.h"

#include <cerrno>
#include <cstring>

#include "store/data_paths.h"

namespace server {

bool ServerLock::take(const fs::path& dataDir, std::string& reason) {
  // Repeating the call on a holder succeeds without touching the disk.
  if (lock_.locked()) return true;
  if (!makeFolders(dataDir)) {
    reason = "cannot create data dir " + dataDir.string() + ": " + std::strerror(errno);
    return false;
  }
  const fs::path file = dataDir / kFileName;
  std::string error;
  bool busy = false;
  if (lock_.tryLock(file.string(), error, busy)) return true;
  reason = busy ? "another quillbeckd serves " + dataDir.string()
                : "cannot lock " + file.string() + ": " + error;
  return false;
}

}  // namespace server
