#include "engine/folder_in_the_way.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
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

namespace {

// The path of an open folder as the system names it, or "" when it has none.
std::string pathOfOpen(int fd) {
  char buffer[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return {};
  return std::string(buffer, static_cast<std::size_t>(n));
}

// The entries met while a folder in the way is walked, each told by its
// manifest path: the folder stands at manifestPath, and the walk's folders
// are placed below it by the names the system gives them.
class InTheWayWalk {
 public:
  InTheWayWalk(int folder, const std::string& name, const std::string& manifestPath,
               std::string* other)
      : manifestPath_(manifestPath), other_(other) {
    const std::string above = pathOfOpen(folder);
    if (!above.empty()) root_ = (above == "/" ? "" : above) + "/" + name;
  }

  // The whole install folder, open: its entries' manifest paths are their
  // paths below it.
  explicit InTheWayWalk(int installFolder) : other_(nullptr), root_(pathOfOpen(installFolder)) {}

  // The manifest path of entry name of the open folder dir, or "" when the
  // folder cannot be placed.
  std::string manifestPathOf(int dir, const std::string& name) const {
    const std::string at = pathOfOpen(dir);
    if (root_.empty() || at.empty()) return {};
    if (at == root_) return below(name);
    if (at.size() > root_.size() && at.compare(0, root_.size(), root_) == 0 &&
        (root_ == "/" || at[root_.size()] == '/'))
      return below(at.substr(root_ == "/" ? 1 : root_.size() + 1) + "/" + name);
    return {};
  }

  // True when entry name of dir is a temporary file that a sync made for the
  // file of its name at this very place, that this user owns and that no
  // sync holds now; with remove, it is removed while held.
  bool leftoverPart(int dir, const std::string& name, const struct stat& st, bool remove) const {
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid() ||
        !isTemporaryName(name))
      return false;
    const std::string path = manifestPathOf(dir, name);
    if (path.empty()) return false;
    const std::string file = path.substr(0, path.rfind(".part"));
    const UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat now {};
    if (!fd || ::fstat(fd.get(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
      return false;
    std::string mark(file.size() + 1, '\0');
    const ssize_t n = ::fgetxattr(fd.get(), kPartMark, mark.data(), mark.size());
    if (n < 0 || static_cast<std::size_t>(n) != file.size() ||
        mark.compare(0, file.size(), file) != 0)
      return false;
    // The lock tells a sync that is writing it now; held until it is gone.
    if (!lockWithoutWaiting(fd.get(), LOCK_EX)) return false;
    if (!remove) return true;
    struct stat named {};
    return ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           named.st_dev == now.st_dev && named.st_ino == now.st_ino &&
           (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT);
  }

  // The manifest path of path below the walk's root.
  std::string below(const std::string& path) const {
    return manifestPath_.empty() ? path : manifestPath_ + "/" + path;
  }

  // The visitor's answer for one entry: go on past a leftover, stop at
  // anything else and name it.
  bool entry(int dir, const std::string& name, const struct stat& st, bool remove) const {
    if (leftoverPart(dir, name, st, remove)) return true;
    if (other_) {
      *other_ = manifestPathOf(dir, name);
      if (other_->empty()) *other_ = name;
    }
    return false;
  }

 private:
  const std::string manifestPath_;  // of the walk's root; "" for the install folder
  std::string* other_;
  std::string root_;  // the folder walked, as the system names it
};

}  // namespace

FolderContent folderContent(int folder, const std::string& name, const std::string& manifestPath,
                            std::string* systemText, std::string* other) {
  const InTheWayWalk walk(folder, name, manifestPath, other);
  platform::TreeVisitor visit;
  visit.entry = [&walk](int dir, const std::string& entry, const struct stat& st) {
    return walk.entry(dir, entry, st, false);
  };
  return walked(platform::walkTreeAt(folder, name, visit, systemText));
}

FolderContent removeLeftoverFolder(int folder, const std::string& name,
                                   const std::string& manifestPath, std::string* systemText,
                                   std::string* other) {
  const InTheWayWalk walk(folder, name, manifestPath, other);
  int failure = 0;
  platform::TreeVisitor visit;
  visit.entry = [&walk](int dir, const std::string& entry, const struct stat& st) {
    return walk.entry(dir, entry, st, true);
  };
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

std::size_t removeLeftoverParts(int folder) {
  const InTheWayWalk walk(folder);
  std::size_t removed = 0;
  platform::TreeVisitor visit;
  visit.entry = [&walk, &removed](int dir, const std::string& entry, const struct stat& st) {
    if (walk.leftoverPart(dir, entry, st, true)) ++removed;
    return true;
  };
  std::string ignored;
  platform::walkTreeAt(folder, ".", visit, &ignored);
  return removed;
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
