/*
 * Walks a manifest path folder by folder, in two ways. linkOnTheWay looks by path name and makes
 * nothing; createPart opens each folder through the descriptor of its parent, so one swapped for a
 * link after that look still ends the walk. Neither tests for "..", so paths must have passed
 * checkInstallable.
 */
#include "build/install_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "build/install_files.h"

namespace varn {
namespace fs = std::filesystem;

bool linkOnTheWay(const std::string& folder, const std::string& manifestPath) {
  fs::path at(folder);
  std::size_t start = 0;
  // Only elements before a slash are looked at: for "a/b/c.txt" that is a, then a/b, never c.txt
  // itself.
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

InstallDir::InstallDir(const std::string& folder)
    : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

InstallDir::~InstallDir() {
  if (fd_ >= 0) ::close(fd_);
}

std::FILE* InstallDir::createPart(const std::string& manifestPath) const {
  if (fd_ < 0) return nullptr;
  // The walk closes each folder as it steps down, so it starts from a duplicate and fd_ stays open
  // for the next file.
  int dir = ::dup(fd_);
  if (dir < 0) return nullptr;
  std::size_t start = 0;
  for (std::size_t slash; (slash = manifestPath.find('/', start)) != std::string::npos;
       start = slash + 1) {
    const std::string element = manifestPath.substr(start, slash - start);
    int next = ::openat(dir, element.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      // EEXIST is no failure: something else may have made the name meanwhile, and the second open
      // decides whether it is a real folder.
      if (::mkdirat(dir, element.c_str(), 0777) != 0 && errno != EEXIST) {
        ::close(dir);
        return nullptr;
      }
      next = ::openat(dir, element.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    ::close(dir);
    if (next < 0) return nullptr;  // a link, a file, or no rights
    dir = next;
  }
  const std::string part = manifestPath.substr(start) + ".part";
  // A left-over ".part" (or a link planted under that name) goes first; the
  // new one is created, never opened through a link.
  if (::unlinkat(dir, part.c_str(), 0) != 0 && errno != ENOENT) {
    ::close(dir);
    return nullptr;
  }
  int fd = ::openat(dir, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  ::close(dir);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "wb");
  // After a successful fdopen the stream owns fd, and the caller's fclose closes it.
  if (!f) ::close(fd);
  return f;
}

}  // namespace varn
