#include "platform/replaced_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <exception>

namespace platform {
namespace {

// Held handles never crowd out the files the caller must open.
constexpr std::size_t kMaxPending = 64;

}  // namespace

ReplacedFiles::~ReplacedFiles() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (closer_.joinable()) closer_.join();
}

int ReplacedFiles::hold(const std::string& path) {
  // A path handle keeps the file alive without opening it for reading, so it
  // needs no permission on the file and has no effect on it.
  return ::open(path.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW);
}

void ReplacedFiles::replaced(int handle) {
  if (handle < 0) return;
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_.size() < kMaxPending) {
      try {
        if (!closer_.joinable()) closer_ = std::thread([this] { run(); });
        pending_.push_back(handle);
        queued = true;
      } catch (const std::exception&) {
        // no thread to be had: closed here below
      }
    }
  }
  if (queued) {
    wake_.notify_one();
  } else {
    kept(handle);
  }
}

void ReplacedFiles::kept(int handle) {
  if (handle >= 0) ::close(handle);
}

void ReplacedFiles::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    while (!pending_.empty()) {
      int handle = pending_.front();
      pending_.pop_front();
      lock.unlock();
      kept(handle);
      lock.lock();
    }
    if (stopping_) return;
  }
}

}  // namespace platform
