// Keeping files that a rename replaces alive until a background thread lets
// them go.
//
// When a rename drops the last link of the file it replaces, the system frees
// that file's pages and blocks inside the rename, after any writeback still
// running on them. Holding a handle on the old file across the rename moves
// that work to the thread that later closes the handle; what a reader of the
// folder sees does not change.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace platform {

class ReplacedFiles {
 public:
  ReplacedFiles() = default;
  ~ReplacedFiles();  // every handle is closed by the time it returns
  ReplacedFiles(const ReplacedFiles&) = delete;
  ReplacedFiles& operator=(const ReplacedFiles&) = delete;

  // A handle on the file that a rename onto path is about to replace; -1
  // when there is none (or it cannot be opened, which changes nothing).
  int hold(const std::string& path);
  // The rename succeeded: the handle is closed in the background.
  void replaced(int handle);
  // The rename failed: the handle is closed at once.
  void kept(int handle);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<int> pending_;
  bool stopping_ = false;
  std::thread closer_;
};

}  // namespace platform
