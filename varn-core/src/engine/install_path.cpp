/*
 * Judges a manifest path by its text alone, without touching the disk: one check keeps it relative
 * and below the install folder, the other leaves room for temporary names.
 */
#include "varn/install_path.h"

#include <climits>

namespace varn {

bool isSafeManifestPath(const std::string& path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.find('\\') != std::string::npos) return false;
  // C calls such as openat stop at a NUL and would open a shorter name than the one checked.
  if (path.find('\0') != std::string::npos) return false;
  // a drive such as C: (also C:x, which Windows resolves against that drive)
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
    return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::string element =
        path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Empty covers "a//b" and also "a/", where start equals the size and substr gives "".
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

}  // namespace varn

namespace varn {

namespace {
constexpr std::size_t kPartSuffix = 5;         // ".part"
constexpr std::size_t kLongestPartSuffix = 8;  // ".part-99"
}  // namespace

bool fitsInstallLimits(const std::string& path) {
  // PATH_MAX counts the closing NUL: at 4096, the longest path accepted is 4087 bytes.
  if (path.size() + kLongestPartSuffix >= PATH_MAX) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::size_t length = (slash == std::string::npos ? path.size() : slash) - start;
    // Only the file's own name gets a suffix: with NAME_MAX 255 it may have 250 bytes, a folder
    // 255.
    if (slash == std::string::npos) return length + kPartSuffix <= NAME_MAX;
    if (length > NAME_MAX) return false;
    start = slash + 1;
  }
}

}  // namespace varn
