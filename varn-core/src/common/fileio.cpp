#include "varn/fileio.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <new>

#include "platform/whole_file.h"

namespace varn {
namespace {

void setErr(std::string* err, const std::string& message) {
  if (err) *err = message;
}

}  // namespace

bool readFileRange(const std::string& path, std::uint64_t offset, std::uint64_t count,
                   std::string& out) {
  constexpr auto kMaxStream =
      static_cast<std::uint64_t>(std::numeric_limits<std::streamoff>::max());
  if (offset > kMaxStream || count > kMaxStream - offset) return false;
  try {
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    if (!in.is_open()) return false;
    in.seekg(static_cast<std::streamoff>(offset));
    if (!in) return false;
    out.resize(static_cast<std::size_t>(count));
    if (count == 0) return true;
    in.read(out.data(), static_cast<std::streamsize>(count));
    return static_cast<std::uint64_t>(in.gcount()) == count;
  } catch (const std::exception&) {
    return false;
  }
}

void ReadBuffer::resize(std::size_t n) {
  if (n > capacity_) {
    data_ = std::make_unique_for_overwrite<char[]>(n);
    capacity_ = n;
  }
  size_ = n;
}

bool readRange(int fd, std::uint64_t offset, std::uint64_t count, ReadBuffer& out) {
  constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  if (offset > kMaxOffset || count > kMaxOffset - offset ||
      count > std::numeric_limits<std::size_t>::max())
    return false;
  try {
    out.resize(static_cast<std::size_t>(count));
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(fd, out.data() + done, static_cast<std::size_t>(count) - done,
                              static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

// Room to make before reading a whole file: what a regular file says it
// holds, or for a stream of unknown length (a pipe, a device) the whole
// bound when it is one: untouched room costs no memory, and the buffer then
// never moves and never grows past the bound, however much the stream has.
std::uint64_t roomFor(int fd, std::uint64_t maxBytes) {
  constexpr std::uint64_t kMostReservedAtOnce = 1ull << 30;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), maxBytes);
  return maxBytes <= kMostReservedAtOnce ? maxBytes : 0;
}

}  // namespace

bool readWholeFd(int fd, std::string& out, std::uint64_t maxBytes) {
  std::string bytes;
  char block[65536];
  bool ok = true;
  try {
    bytes.reserve(static_cast<std::size_t>(roomFor(fd, maxBytes)));
    while (bytes.size() < maxBytes) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(sizeof block, maxBytes - bytes.size()));
      ssize_t n = ::read(fd, block, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      // A file that grows while it is read: the next room, never past the bound.
      if (bytes.size() + static_cast<std::size_t>(n) > bytes.capacity())
        bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
            std::max<std::uint64_t>(2 * bytes.capacity(), sizeof block), maxBytes)));
      bytes.append(block, static_cast<std::size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    ok = false;
  } catch (const std::length_error&) {
    ok = false;
  }
  sodium_memzero(block, sizeof block);
  if (ok) out.swap(bytes);
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
  return ok;
}

bool readWholeFile(const std::string& path, std::string& out, std::uint64_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode) && readWholeFd(fd, out, maxBytes);
  ::close(fd);
  return ok;
}

bool writeSecretFile(const std::string& path, std::string_view text, std::string* err) {
  auto fail = [&](int code) {
    setErr(err, "cannot write " + path + ": " + std::strerror(code));
    return false;
  };
  if (path.empty()) return fail(ENOENT);

  // The secret is written into a fresh file beside the target, made by mkstemp
  // (O_EXCL, mode 0600), and renamed over the target only when it is complete.
  // Truncating an existing file in place would hand the secret to whoever
  // still holds it open, and to its old, possibly wider, permissions.
  std::filesystem::path target(path);
  std::filesystem::path dir = target.parent_path();
  std::string tmpl = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return fail(errno);
  auto abandon = [&](int code) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return fail(code);
  };
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) return abandon(errno);

  if (!platform::writeAll(fd, text)) return abandon(errno);
  if (::fsync(fd) != 0) return abandon(errno);
  if (::close(fd) != 0) {
    int code = errno;
    ::unlink(tmpl.c_str());
    return fail(code);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int code = errno;
    ::unlink(tmpl.c_str());
    return fail(code);
  }
  return true;
}

}  // namespace varn
