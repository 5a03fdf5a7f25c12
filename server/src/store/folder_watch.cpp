#include "store/folder_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

namespace server {

namespace {

constexpr std::uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                   IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

// Watches of folders that are gone are dropped by the kernel; past this many
// live ones the watch starts afresh rather than grow without bound.
constexpr std::size_t kMaxWatches = 1024;

}  // namespace

FolderWatch::FolderWatch() { fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC); }

FolderWatch::~FolderWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void FolderWatch::drainLocked() {
  alignas(inotify_event) char buffer[16384];
  bool changed = false;
  while (true) {
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    changed = true;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->mask & IN_IGNORED) {
        for (auto it = watched_.begin(); it != watched_.end(); ++it) {
          if (it->second == event->wd) {
            watched_.erase(it);
            break;
          }
        }
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  if (changed) ++generation_;
}

std::uint64_t FolderWatch::generation() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ >= 0) drainLocked();
  return generation_;
}

bool FolderWatch::watch(const std::filesystem::path& folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0) return false;
  const std::string key = folder.string();
  if (watched_.count(key)) return true;
  if (watched_.size() >= kMaxWatches) {
    // Starting afresh loses the reports of the old queue: count a change.
    ::close(fd_);
    watched_.clear();
    ++generation_;
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return false;
  }
  int wd = ::inotify_add_watch(fd_, key.c_str(), kChanges | IN_ONLYDIR);
  if (wd < 0) return false;
  watched_[key] = wd;
  return true;
}

bool FolderWatch::watchIfPresent(const std::filesystem::path& folder) {
  std::error_code ec;
  return watch(folder) || !std::filesystem::exists(folder, ec);
}

}  // namespace server
