#include "store/data_paths.h"

#include <sys/stat.h>

#include <cerrno>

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
  return errno == EEXIST && fs::is_directory(dir, ec);
}

}  // namespace server
