// A cheap answer to "has anything changed in these folders?" for answers
// that are made from many documents and asked for far more often than the
// documents change. The kernel reports every change to an entry directly
// inside a watched folder (created, written, renamed, removed, attributes)
// and to the folder itself; each batch of reports counts as one change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>

namespace server {

class FolderWatch {
 public:
  FolderWatch();
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // The number of changes seen so far, after taking in every report that
  // is waiting: a change that completed before the call always counts.
  std::uint64_t generation();

  // Starts watching the folder (nothing happens when it is watched
  // already). False when it cannot be watched: it does not exist, or the
  // system has no watch left to give.
  bool watch(const std::filesystem::path& folder);

  // The same for a folder that may be missing: a missing folder needs no
  // watch while its parent is watched, because its creation shows there.
  bool watchIfPresent(const std::filesystem::path& folder);

 private:
  void drainLocked();

  std::mutex mutex_;
  int fd_ = -1;
  std::uint64_t generation_ = 0;
  std::unordered_map<std::string, int> watched_;  // folder -> watch descriptor
};

}  // namespace server
