/*
 * Creates the store's folders and examines existing ones. Creation works from the topmost missing
 * ancestor down, whereas the two checks tell an absent folder from an unreadable one and put the
 * cause in reason. No result is remembered between calls.
 */
#include "store/data_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace server {

const std::vector<std::string>& DataPaths::recordFolders() {
  static const std::vector<std::string> folders = {
      "users", "tokens", "channels", "groups", "invites", "access-requests", "builds"};
  return folders;
}

void DataPaths::createRecordFolders() const {
  for (const std::string& folder : recordFolders()) makeFolders(root_ / folder);
}

bool makeFolders(const fs::path& dir) {
  if (dir.empty()) return true;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) makeFolders(parent);
  if (::mkdir(dir.c_str(), kFolderMode) == 0) return true;
  // Another thread or process may have made the folder since the check above; a plain file of that
  // name also gives EEXIST, hence the second look.
  return errno == EEXIST && fs::is_directory(dir, ec);
}

DataFolder checkDataFolder(const fs::path& dir, std::string& reason) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) {
    if (errno == ENOENT) return DataFolder::kMissing;
    reason = "cannot read data dir " + dir.string() + ": " + std::strerror(errno);
    return DataFolder::kRefused;
  }
  if (!S_ISDIR(info.st_mode)) {
    reason = "data dir " + dir.string() + " is not a folder";
    return DataFolder::kRefused;
  }
  if (::access(dir.c_str(), R_OK | X_OK) != 0) {
    reason = "cannot read data dir " + dir.string() + ": " + std::strerror(errno);
    return DataFolder::kRefused;
  }
  return DataFolder::kUsable;
}

bool listRecordFolder(const fs::path& dir, std::vector<fs::path>& records, std::string& reason) {
  records.clear();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return true;
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    // Kept apart from ec, so that an entry whose type cannot be read is skipped and does not end
    // the listing.
    std::error_code typeError;
    if (it->path().extension() == ".json" && it->is_regular_file(typeError)) {
      records.push_back(it->path());
    }
  }
  // A failed step also ends the loop; records then still holds the entries found before it.
  if (ec) {
    reason = "cannot list " + dir.string() + ": " + ec.message();
    return false;
  }
  return true;
}

}  // namespace server
