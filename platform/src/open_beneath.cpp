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

// The names in the open folder dir, without "." and "..".
bool listNames(int dir, std::vector<std::string>& names, std::string* err) {
  names.clear();
  const int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return failWith(errno, err);
  DIR* listing = ::fdopendir(copy);
  if (!listing) {
    const int code = errno;
    ::close(copy);
    return failWith(code, err);
  }
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  const int readError = errno;
  ::closedir(listing);
  return readError == 0 || failWith(readError, err);
}

// Removes every entry of the open folder dir that is not a folder; down
// receives the name of a folder in it, or stays empty when there is none.
bool removeFilesOf(int dir, std::string& down, std::string* err) {
  std::vector<std::string> names;
  if (!listNames(dir, names, err)) return false;
  down.clear();
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return failWith(errno, err);
    }
    if (S_ISDIR(st.st_mode)) {
      if (down.empty()) down = name;
    } else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      return failWith(errno, err);
    }
  }
  return true;
}

// A folder on the way down: its name in the folder above and what it is.
struct Level {
  std::string name;
  dev_t dev;
  ino_t ino;
};

// Opens the folder name of dir without following a link, and tells what it is.
int openFolder(int dir, const std::string& name, Level& level) {
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    const int code = errno;
    if (fd >= 0) ::close(fd);
    errno = code;
    return -1;
  }
  level = {name, st.st_dev, st.st_ino};
  return fd;
}

// The folder above dir (closed here), when it is still the one at level:
// a folder moved elsewhere meanwhile ends the removal (EBUSY).
int openFolderAbove(int dir, const Level& level) {
  const int up = ::openat(dir, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int code = errno;
  ::close(dir);
  struct stat st {};
  if (up < 0) {
    errno = code;
    return -1;
  }
  if (::fstat(up, &st) != 0 || st.st_dev != level.dev || st.st_ino != level.ino) {
    ::close(up);
    errno = EBUSY;
    return -1;
  }
  return up;
}

}  // namespace

// The tree is walked with one folder open at a time, so that a tree of any
// depth costs the same few descriptors: going down opens the next folder
// from the one above without following a link; going back up opens ".." and
// checks that it is the folder that was left.
bool removeTreeAt(int folder, const std::string& name, std::string* err) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT || failWith(errno, err);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) return failWith(errno, err);
    return true;
  }
  std::vector<Level> levels(1);  // the folders from name down to dir
  int dir = openFolder(folder, name, levels.back());
  if (dir < 0) return failWith(errno, err);
  std::string down;
  for (;;) {
    if (!removeFilesOf(dir, down, err)) {
      ::close(dir);
      return false;
    }
    if (!down.empty()) {
      Level next;
      const int child = openFolder(dir, down, next);
      if (child < 0) {
        const int code = errno;
        ::close(dir);
        return failWith(code, err);
      }
      ::close(dir);
      dir = child;
      levels.push_back(std::move(next));
      continue;
    }
    // dir is empty now: it goes from the folder above.
    const std::string emptied = levels.back().name;
    levels.pop_back();
    if (levels.empty()) {
      ::close(dir);
      if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return failWith(errno, err);
      return true;
    }
    dir = openFolderAbove(dir, levels.back());
    if (dir < 0) return failWith(errno, err);
    if (::unlinkat(dir, emptied.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      const int code = errno;
      ::close(dir);
      return failWith(code, err);
    }
  }
}

TreeWalk walkTreeAt(int folder, const std::string& name, const TreeVisitor& visit,
                    std::string* err) {
  auto failed = [err](int code) {
    failWith(code, err);
    return TreeWalk::kFailed;
  };
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failed(errno);
  if (!S_ISDIR(st.st_mode))
    return visit.entry(folder, name, st) ? TreeWalk::kDone : TreeWalk::kStopped;
  // The folders from name down to dir, each with the names it held when it
  // was entered and how far they were visited.
  struct Open {
    Level level;
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  std::vector<Open> levels(1);
  int dir = openFolder(folder, name, levels.back().level);
  if (dir < 0) return failed(errno);
  auto closeAnd = [&dir](TreeWalk result) {
    const int code = errno;
    ::close(dir);
    errno = code;
    return result;
  };
  if (!listNames(dir, levels.back().names, err)) return closeAnd(TreeWalk::kFailed);
  for (;;) {
    Open& at = levels.back();
    if (at.next < at.names.size()) {
      const std::string& entry = at.names[at.next++];
      if (::fstatat(dir, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return closeAnd(failed(errno));
      }
      if (!S_ISDIR(st.st_mode)) {
        if (!visit.entry(dir, entry, st)) return closeAnd(TreeWalk::kStopped);
        continue;
      }
      Open next;
      const int child = openFolder(dir, entry, next.level);
      if (child < 0) return closeAnd(failed(errno));
      ::close(dir);
      dir = child;
      if (!listNames(dir, next.names, err)) return closeAnd(TreeWalk::kFailed);
      levels.push_back(std::move(next));
      continue;
    }
    // Every entry of dir was visited: it is left from the folder above.
    const std::string left = at.level.name;
    levels.pop_back();
    if (levels.empty()) {
      ::close(dir);
      return !visit.leave || visit.leave(folder, name) ? TreeWalk::kDone : TreeWalk::kStopped;
    }
    dir = openFolderAbove(dir, levels.back().level);
    if (dir < 0) return failed(errno);
    if (visit.leave && !visit.leave(dir, left)) return closeAnd(TreeWalk::kStopped);
  }
}

}  // namespace platform
