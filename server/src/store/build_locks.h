// The locks of the whole-file builds, striped by build id, and the count of
// the uploads under way into each build.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace server {

// Uploads into a build run side by side; finalising and deleting it wait
// until none is running, so that a manifest lists only whole files and no
// upload lands in a build that is going away.
class BuildLocks {
 public:
  std::shared_mutex& of(const std::string& id);

  // An upload is under way from before it makes any folder of the build
  // until it has placed its file or given up. A build's folder is removed as
  // empty only inside whenIdle, which runs while no upload of the build is
  // under way and none can begin; it does not wait for the others.
  void beginUpload(const std::string& id);
  // Ends one upload; true when it was the build's last one under way.
  bool endUpload(const std::string& id);
  template <typename Action>
  void whenIdle(const std::string& id, Action action) {
    std::lock_guard<std::mutex> hold(uploadsMutex_);
    if (uploads_.count(id) == 0) action();
  }

 private:
  static constexpr std::size_t kStripes = 64;
  std::array<std::shared_mutex, kStripes> locks_;
  std::mutex uploadsMutex_;
  std::unordered_map<std::string, int> uploads_;  // builds with uploads under way
};

}  // namespace server
