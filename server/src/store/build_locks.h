// The locks of the whole-file builds, striped by build id.
#pragma once

#include <array>
#include <cstddef>
#include <shared_mutex>
#include <string>

namespace server {

// Uploads into a build run side by side; finalising and deleting it wait
// until none is running, so that a manifest lists only whole files and no
// upload lands in a build that is going away.
class BuildLocks {
 public:
  std::shared_mutex& of(const std::string& id);

 private:
  static constexpr std::size_t kStripes = 64;
  std::array<std::shared_mutex, kStripes> locks_;
};

}  // namespace server
