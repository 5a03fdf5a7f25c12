#include "platform/whole_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace platform {

bool writeAll(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A name beside path that no other writer uses: the process, a counter and
// the clock, so that two processes, or two threads, never share one.
std::string siblingName(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return path + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-" +
         std::to_string(static_cast<unsigned long long>(now) % 1000000007ull);
}

// Whether name is what siblingName gives for a file named leaf.
bool isSiblingName(const std::string& name, const std::string& leaf) {
  const std::string prefix = leaf + ".tmp";
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  int numbers = 1;
  bool digitBefore = false;
  for (std::size_t i = prefix.size(); i < name.size(); ++i) {
    const char c = name[i];
    if (c >= '0' && c <= '9') {
      digitBefore = true;
    } else if (c == '-' && digitBefore) {
      ++numbers;
      digitBefore = false;
    } else {
      return false;
    }
  }
  return digitBefore && numbers == 3;
}

void syncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

bool replaceFile(const std::string& path, std::string_view bytes, bool ownerOnly,
                 std::string* err) {
  auto fail = [err](int code) {
    if (err) *err = std::strerror(code);
    return false;
  };
  if (path.empty()) return fail(ENOENT);
  // A link is followed: the file it names is replaced, the link stays.
  std::string target = path;
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    target = resolved;
    std::free(resolved);
  }
  struct stat old {};
  const bool replacing = ::stat(target.c_str(), &old) == 0;
  if (replacing && S_ISDIR(old.st_mode)) return fail(EISDIR);

  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temp = siblingName(target);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                ownerOnly ? 0600 : 0666);
    if (fd < 0 && errno != EEXIST) return fail(errno);
  }
  if (fd < 0) return fail(EEXIST);
  auto abandon = [&](int code) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return fail(code);
  };
  mode_t mode = 0;
  if (ownerOnly) {
    mode = S_IRUSR | S_IWUSR;
  } else if (replacing) {
    mode = old.st_mode & 07777;
  }
  // The mode is set only where the new file did not get it at its creation,
  // so a private file is never seen with any other mode.
  if (mode != 0) {
    struct stat made {};
    if (::fstat(fd, &made) != 0) return abandon(errno);
    if ((made.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) return abandon(errno);
  }
  if (!writeAll(fd, bytes)) return abandon(errno);
  if (::fsync(fd) != 0) return abandon(errno);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return abandon(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return abandon(errno);
  syncFolder(folderOf(target));
  return true;
}

void removeInterruptedReplacements(const std::string& path) {
  // replaceFile writes beside the file a link names.
  std::string target = path;
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    target = resolved;
    std::free(resolved);
  }
  const std::string folder = folderOf(target);
  const std::size_t slash = target.rfind('/');
  const std::string leaf = slash == std::string::npos ? target : target.substr(slash + 1);
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  std::vector<std::string> left;
  while (const dirent* item = ::readdir(dir)) {
    if (isSiblingName(item->d_name, leaf)) left.emplace_back(item->d_name);
  }
  ::closedir(dir);
  for (const std::string& name : left) {
    const std::string file = folder + "/" + name;
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(file.c_str());
  }
}

WholeRead readRegularFile(const std::string& path, std::size_t maxBytes, std::string* bytes,
                          std::string* err) {
  auto fail = [err](const std::string& text) {
    if (err) *err = text;
    return WholeRead::Failed;
  };
  bytes->clear();
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return WholeRead::Missing;
    return fail(std::strerror(errno));
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int code = errno;
    ::close(fd);
    return fail(std::strerror(code));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return fail("not a regular file");
  }
  // The count of what arrives is the bound, not the size fstat announced.
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      bytes->clear();
      return fail(std::strerror(code));
    }
    if (n == 0) break;
    if (bytes->size() + static_cast<std::size_t>(n) > maxBytes) {
      ::close(fd);
      bytes->clear();
      return fail(std::strerror(EFBIG));
    }
    bytes->append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return WholeRead::Read;
}

}  // namespace platform
