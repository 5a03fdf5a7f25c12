#include "engine/install_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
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

UniqueFd InstallDir::openParent(const std::string& manifestPath, bool create) const {
  if (!fd_) return UniqueFd();
  UniqueFd dir(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!dir) return dir;
  std::size_t start = 0;
  for (std::size_t slash; (slash = manifestPath.find('/', start)) != std::string::npos;
       start = slash + 1) {
    const std::string element = manifestPath.substr(start, slash - start);
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = ::openat(dir.get(), element.c_str(), kFlags);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(dir.get(), element.c_str(), 0777) != 0 && errno != EEXIST) return UniqueFd();
      next = ::openat(dir.get(), element.c_str(), kFlags);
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

bool InstallDir::findPart(const std::string& manifestPath, PartFile& part) const {
  return openPart(manifestPath, false, part);
}

bool InstallDir::createPart(const std::string& manifestPath, PartFile& part) const {
  return openPart(manifestPath, true, part);
}

bool InstallDir::openPart(const std::string& manifestPath, bool create, PartFile& part) const {
  UniqueFd dir = openParent(manifestPath, create);
  if (!dir) return false;
  const std::string leaf = manifestPath.substr(manifestPath.rfind('/') + 1);
  // Only "<leaf>.part" is the sync's own name: it alone is resumed, and a
  // left-over file or link of that name is replaced. The other names are
  // taken only while free, so a file someone else keeps there stays as it is.
  const int names = create ? kPartNames : 1;
  for (int n = 0; n < names; ++n) {
    const std::string name = partName(manifestPath, leaf, n);
    if (name.empty()) continue;
    struct stat st {};
    const bool exists = ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) return false;
    if (exists && S_ISDIR(st.st_mode)) continue;  // a folder of that name is left alone
    UniqueFd file;
    if (create) {
      if (exists && n > 0) continue;
      if (exists && ::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) return false;
      // Created here and now, never opened through a link; a name that
      // appeared meanwhile is passed over like a taken one.
      file = UniqueFd(::openat(dir.get(), name.c_str(),
                               O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (!file && errno == EEXIST) continue;
    } else {
      // A file with another name elsewhere would see every byte written here.
      if (!exists || !S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
      file = UniqueFd(::openat(dir.get(), name.c_str(),
                               O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
      if (file && (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1))
        return false;
    }
    if (!file) return false;
    part.folder = std::move(dir);
    part.file = std::move(file);
    part.name = name;
    part.leaf = leaf;
    return true;
  }
  return false;
}

}  // namespace varn
