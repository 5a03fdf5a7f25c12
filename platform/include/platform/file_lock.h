// An advisory lock on a lock file that cooperating processes take before they
// read, change and write a shared document. The lock goes with the object (or
// with the process, whichever ends first).
#pragma once

#include <string>

namespace platform {

class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Opens (creating it, readable by the current user only) the lock file and
  // waits until this process holds it alone. False with the system's text in
  // err when the file cannot be opened or locked.
  bool lock(const std::string& path, std::string& err);
  // The same without waiting: false with busy set when another holder has
  // it, false with err for any other failure.
  bool tryLock(const std::string& path, std::string& err, bool& busy);
  bool locked() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace platform
