#include "engine/folder_in_the_way.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "engine/install_dir.h"
#include "platform/open_beneath.h"

namespace varn {

namespace {

FolderContent walked(platform::TreeWalk walk) {
  switch (walk) {
    case platform::TreeWalk::kDone:
      return FolderContent::kLeftovers;
    case platform::TreeWalk::kStopped:
      return FolderContent::kOther;
    case platform::TreeWalk::kFailed:
      break;
  }
  return FolderContent::kUnreadable;
}

}  // namespace

FolderContent folderContent(int folder, const std::string& name, std::string* systemText) {
  platform::TreeVisitor visit;
  visit.entry = [](int, const std::string&, const struct stat&) { return false; };
  return walked(platform::walkTreeAt(folder, name, visit, systemText));
}

FolderContent removeLeftoverFolder(int folder, const std::string& name, std::string* systemText) {
  int failure = 0;
  platform::TreeVisitor visit;
  visit.entry = [](int, const std::string&, const struct stat&) { return false; };
  visit.leave = [&failure](int dir, const std::string& entry) {
    // A folder that is not empty by now holds something that came meanwhile.
    if (::unlinkat(dir, entry.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
    if (errno != ENOTEMPTY && errno != EEXIST) failure = errno;
    return false;
  };
  const FolderContent content = walked(platform::walkTreeAt(folder, name, visit, systemText));
  if (failure != 0) {
    if (systemText) *systemText = std::strerror(failure);
    return FolderContent::kUnreadable;
  }
  return content;
}

std::string fileWhereAFolderGoes(int folder, const std::vector<ManifestFile>& files) {
  // folder path -> whatever is below it may need looking at (a folder stands there)
  std::unordered_map<std::string_view, bool> looked;
  for (const ManifestFile& f : files) {
    const std::string_view path = f.path;
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
      const std::string_view way = path.substr(0, slash);
      auto it = looked.find(way);
      if (it == looked.end()) {
        const std::string name(way);
        struct stat st {};
        const bool found = ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (found && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) return name;
        it = looked.emplace(way, found && S_ISDIR(st.st_mode)).first;
      }
      if (!it->second) break;
    }
  }
  return {};
}

}  // namespace varn
