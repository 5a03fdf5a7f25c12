// The paths of a manifest in path order, to ask which file a path is.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "varn/manifest.h"

namespace varn {

// The paths of a manifest, to ask whether a path is listed and by which
// file: one number a file, in path order; the files themselves stay where
// they are.
class ManifestPaths {
 public:
  explicit ManifestPaths(const std::vector<ManifestFile>& files);
  // The number of the file listed under path; -1 when none is.
  std::int64_t find(std::string_view path) const;
  bool contains(std::string_view path) const { return find(path) >= 0; }

 private:
  const std::vector<ManifestFile>& files_;
  std::vector<std::uint32_t> byPath_;
};

}  // namespace varn
