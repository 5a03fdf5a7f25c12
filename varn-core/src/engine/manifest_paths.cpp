/*
 * Sorts the file numbers by path once, at construction, and answers lookups by binary search, so
 * the caller's list must outlive the object unchanged.
 */
#include "engine/manifest_paths.h"

#include <algorithm>

namespace varn {

ManifestPaths::ManifestPaths(const std::vector<ManifestFile>& files) : files_(files) {
  byPath_.resize(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) byPath_[i] = static_cast<std::uint32_t>(i);
  std::sort(byPath_.begin(), byPath_.end(),
            [&files](std::uint32_t a, std::uint32_t b) { return files[a].path < files[b].path; });
}

std::int64_t ManifestPaths::find(std::string_view path) const {
  // With a path listed twice, either number may come back, since std::sort does not keep equal
  // paths in order.
  const auto at = std::lower_bound(
      byPath_.begin(), byPath_.end(), path,
      [this](std::uint32_t i, std::string_view p) { return std::string_view(files_[i].path) < p; });
  return at != byPath_.end() && files_[*at].path == path ? static_cast<std::int64_t>(*at) : -1;
}

}  // namespace varn
