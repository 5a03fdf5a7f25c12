#include "engine/install_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "engine/install_files.h"

namespace varn {
namespace fs = std::filesystem;

namespace {

// Temporary names tried for one file before its sync gives up.
constexpr int kPartNames = 100;

}  // namespace

bool lockWithoutWaiting(int fd, int operation) {
  for (;;) {
    if (::flock(fd, operation | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    return errno != EWOULDBLOCK;
  }
}

bool isTemporaryName(const std::string& name) {
  const std::size_t at = name.rfind(".part");
  if (at == std::string::npos || at == 0) return false;
  // "-1" to "-99", the numbers partName gives
  static_assert(kPartNames == 100);
  const std::string rest = name.substr(at + 5);
  return rest.empty() ||
         (rest.size() >= 2 && rest.size() <= 3 && rest[0] == '-' && rest[1] != '0' &&
          rest.find_first_not_of("0123456789", 1) == std::string::npos);
}

bool linkOnTheWay(const std::string& folder, const std::string& manifestPath) {
  fs::path at(folder);
  std::size_t start = 0;
  for (std::size_t slash; (slash = manifestPath.find('/', start)) != std::string::npos;
       start = slash + 1) {
    at = installPath(at.string(), manifestPath.substr(start, slash - start));
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(at, ec);
    if (fs::is_symlink(st)) return true;
    if (ec || !fs::exists(st)) return false;  // the rest is made by the sync
  }
  return false;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

InstallDir::InstallDir(int folder, std::unordered_set<std::string> listed)
    : fd_(folder >= 0 ? ::fcntl(folder, F_DUPFD_CLOEXEC, 0) : -1),
      isListed_([listed = std::move(listed)](std::string_view path) {
        return listed.count(std::string(path)) != 0;
      }) {}

InstallDir::InstallDir(int folder, const ManifestPaths& listed)
    : fd_(folder >= 0 ? ::fcntl(folder, F_DUPFD_CLOEXEC, 0) : -1),
      isListed_([&listed](std::string_view path) { return listed.contains(path); }) {}

UniqueFd InstallDir::openParent(const std::string& manifestPath, bool create, int access) const {
  if (!fd_) return UniqueFd();
  UniqueFd dir(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!dir) return dir;
  std::size_t start = 0;
  for (std::size_t slash; (slash = manifestPath.find('/', start)) != std::string::npos;
       start = slash + 1) {
    const std::string element = manifestPath.substr(start, slash - start);
    const int flags = access | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = ::openat(dir.get(), element.c_str(), flags);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(dir.get(), element.c_str(), 0777) != 0 && errno != EEXIST) return UniqueFd();
      next = ::openat(dir.get(), element.c_str(), flags);
    }
    if (next < 0) {  // a link, a file, or no rights
      const int code = errno;
      dir = UniqueFd();
      errno = code;
      return dir;
    }
    dir = UniqueFd(next);
  }
  return dir;
}

std::string InstallDir::partName(const std::string& manifestPath, const std::string& leaf,
                                 int n) const {
  std::string name = leaf + ".part";
  if (n > 0) name += "-" + std::to_string(n);
  const std::string folder = manifestPath.substr(0, manifestPath.size() - leaf.size());
  return isListed_(folder + name) ? std::string() : name;
}

InstallDir::Part InstallDir::findPart(const std::string& manifestPath, PartFile& part) const {
  UniqueFd dir = openParent(manifestPath, false);
  if (!dir) return Part::kNone;
  const std::string leaf = manifestPath.substr(manifestPath.rfind('/') + 1);
  const Part found = findIn(dir.get(), leaf, part);
  if (found == Part::kOpen) part.folder = std::move(dir);
  return found;
}

InstallDir::Part InstallDir::createPart(const std::string& manifestPath, PartFile& part) const {
  UniqueFd dir = openParent(manifestPath, true);
  if (!dir) return Part::kNone;
  const std::string leaf = manifestPath.substr(manifestPath.rfind('/') + 1);
  return createIn(std::move(dir), manifestPath, leaf, part);
}

namespace {

constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// A left-over "<leaf>.part" of dir opened to look at its lock, for writing
// when this user may, else for reading; -1 when it cannot be opened at all.
int openLeftOver(int dir, const std::string& name) {
  int fd = ::openat(dir, name.c_str(), O_RDWR | kOpenFlags);
  if (fd < 0 && errno == EACCES) fd = ::openat(dir, name.c_str(), O_RDONLY | kOpenFlags);
  return fd;
}

// True when the open file carries a sync's mark (kPartMark): a sync made it
// as a temporary file. A file of that name without one is a person's own
// (or lies where no mark can be kept) and is never written, resumed or
// removed.
bool markedBySync(int fd) { return ::fgetxattr(fd, kPartMark, nullptr, 0) >= 0; }

// True when this sync may go on writing the open file where it stands: a
// plain file of one link, this user's own, that nobody else may write and
// that makes no program run as another user.
bool mayResume(int fd) {
  struct stat st {};
  int mode = ::fcntl(fd, F_GETFL);
  return mode >= 0 && (mode & O_ACCMODE) == O_RDWR && ::fstat(fd, &st) == 0 &&
         S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH | S_ISUID | S_ISGID)) == 0;
}

}  // namespace

InstallDir::Part InstallDir::findIn(int dir, const std::string& leaf, PartFile& part) const {
  // Only "<leaf>.part" is the sync's own name: it alone is resumed.
  const std::string name = leaf + ".part";
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return Part::kNone;
  UniqueFd file(openLeftOver(dir, name));
  if (!file) return Part::kNone;
  if (!lockWithoutWaiting(file.get(), LOCK_EX)) return Part::kBusy;
  if (!markedBySync(file.get()) || !mayResume(file.get())) return Part::kNone;
  part.file = std::move(file);
  part.name = name;
  part.leaf = leaf;
  return Part::kOpen;
}

InstallDir::Part InstallDir::createIn(UniqueFd dir, const std::string& manifestPath,
                                      const std::string& leaf, PartFile& part) const {
  // A left-over temporary file that a sync made (it carries the mark), or a
  // link with the sync's own name, is replaced, never written through; a
  // folder, or a file without the mark (a person's own "app.bin.part"),
  // stays as it is, and the next name is tried.
  for (int n = 0; n < kPartNames; ++n) {
    const std::string name = partName(manifestPath, leaf, n);
    if (name.empty()) continue;
    struct stat st {};
    const bool exists = ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) return Part::kNone;
    if (exists && S_ISDIR(st.st_mode)) continue;  // a folder of that name stays
    if (exists) {
      // Another sync's file is never taken away under it. The left-over one
      // stays locked here until its name is gone.
      const UniqueFd leftOver(S_ISREG(st.st_mode) ? openLeftOver(dir.get(), name) : -1);
      // A file goes only when a sync marked it; anything else (a link) only
      // under the first name, which is the sync's own.
      if (S_ISREG(st.st_mode) ? !(leftOver && markedBySync(leftOver.get())) : n > 0) continue;
      if (leftOver && !lockWithoutWaiting(leftOver.get(), LOCK_EX)) return Part::kBusy;
      if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
        // Another user's file in a folder where only its owner may remove
        // it (a shared folder with the sticky bit) stays, like a folder.
        if (errno == EPERM || errno == EACCES) continue;
        return Part::kNone;
      }
    }
    // Created here and now, never opened through a link; a name that
    // appeared meanwhile is passed over like a taken one.
    UniqueFd file(::openat(dir.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | kOpenFlags, 0666));
    if (!file && errno == EEXIST) continue;
    if (!file) return Part::kNone;
    // Between its making and this lock another sync may have found it.
    if (!lockWithoutWaiting(file.get(), LOCK_EX)) return Part::kBusy;
    struct stat made {};
    if (::fstat(file.get(), &made) != 0) return Part::kNone;
    // A file system without extended attributes leaves it unmarked.
    ::fsetxattr(file.get(), kPartMark, manifestPath.data(), manifestPath.size(), 0);
    part.folder = std::move(dir);
    part.file = std::move(file);
    part.name = name;
    part.leaf = leaf;
    part.made = {true, made.st_dev, made.st_ino};
    return Part::kOpen;
  }
  errno = EEXIST;  // every name it may take is taken
  return Part::kNone;
}

void PartFile::drop(bool onlyEmpty) {
  if (!made.fresh || !folder) return;
  made.fresh = false;
  // Only while the name still stands for the file made here (and, when
  // asked, while it holds nothing): a file renamed into place stays.
  struct stat st {};
  if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      st.st_dev == made.dev && st.st_ino == made.ino && S_ISREG(st.st_mode) &&
      (!onlyEmpty || st.st_size == 0))
    ::unlinkat(folder.get(), name.c_str(), 0);
}

}  // namespace varn
