// A cheap answer to "has anything changed in these folders?" for answers
// that are made from many documents and asked for far more often than the
// documents change. The kernel reports every change to an entry directly
// inside a watched folder (created, written, renamed, removed, attributes)
// and to the folder itself; a watcher thread takes the reports as they come
// and counts each batch as one change, so that asking costs no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace server {

// Takes every report waiting in a kernel report queue (an inotify
// descriptor opened non-blocking) and hands each to `each`: the watch it
// came from, what happened and the name of the entry (empty for the folder
// itself). True when there was any.
bool takeFolderReports(
    int queue,
    const std::function<void(int watch, std::uint32_t what, std::string_view name)>& each);

class FolderWatch {
 public:
  FolderWatch();
  // Stops the watcher.
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // The number of changes seen so far. A change that completed before the
  // call always counts, even when the watcher has not taken its report yet:
  // then the call counts a change of its own. Safe from any thread; takes no
  // lock.
  std::uint64_t generation();

  // Starts watching the folder (nothing happens when it is watched
  // already). False when it cannot be watched: it does not exist, or the
  // system has no watch left to give.
  bool watch(const std::filesystem::path& folder);

  // The same for a folder that may be missing: a missing folder needs no
  // watch while its parent is watched, because its creation shows there.
  bool watchIfPresent(const std::filesystem::path& folder);

  // Whether the system gave this watch its report queue; when not, error
  // holds the system's reason and every watch() fails.
  bool available(int* error = nullptr) const;
  // Gives the report queue up before the first watch, as if the system had
  // refused it with error (the test program's way to run without watches).
  void giveUp(int error);

 private:
  void run();
  bool takeReports();

  int fd_ = -1;      // the kernel's report queue
  int error_ = 0;    // why there is none
  int wakeFd_ = -1;  // tells the watcher to stop
  std::atomic<std::uint64_t> generation_{0};
  // Set while the watcher takes reports off the queue and has not counted
  // them yet: the queue may look empty then although a change is uncounted.
  std::atomic<bool> taking_{false};

  std::mutex mutex_;                              // guards watched_ and the start of the watcher
  std::unordered_map<std::string, int> watched_;  // folder -> watch descriptor
  std::thread watcher_;
};

}  // namespace server
