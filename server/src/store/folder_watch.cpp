#include "store/folder_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>

namespace server {

namespace {

constexpr std::uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                   IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

// Watches of folders that are gone are dropped by the kernel; past this many
// live ones the watch starts afresh rather than grow without bound.
constexpr std::size_t kMaxWatches = 1024;

}  // namespace

FolderWatch::FolderWatch() {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) error_ = errno;
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0 && fd_ >= 0) {
    error_ = errno;
    ::close(fd_);
    fd_ = -1;
  }
}

bool FolderWatch::available(int* error) const {
  if (error) *error = error_;
  return fd_ >= 0;
}

void FolderWatch::giveUp(int error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0 || watcher_.joinable()) return;
  ::close(fd_);
  fd_ = -1;
  error_ = error;
}

FolderWatch::~FolderWatch() {
  if (watcher_.joinable()) {
    const std::uint64_t one = 1;
    while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    watcher_.join();
  }
  if (fd_ >= 0) ::close(fd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

std::uint64_t FolderWatch::generation() {
  // Reports still in the queue, or taken but not yet counted, belong to
  // changes that may have completed before this call: count one now, so
  // that nothing made before it is taken as current.
  int waiting = 0;
  if (fd_ >= 0 && ((::ioctl(fd_, FIONREAD, &waiting) == 0 && waiting > 0) || taking_.load())) {
    return generation_.fetch_add(1) + 1;
  }
  return generation_.load();
}

bool takeFolderReports(
    int queue,
    const std::function<void(int watch, std::uint32_t what, std::string_view name)>& each) {
  alignas(inotify_event) char buffer[16384];
  bool any = false;
  while (true) {
    const ssize_t n = ::read(queue, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    any = true;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      each(event->wd, event->mask, event->len ? std::string_view(event->name) : std::string_view());
    }
  }
  return any;
}

// Takes every waiting report off the queue; true when there was any.
bool FolderWatch::takeReports() {
  return takeFolderReports(fd_, [this](int watch, std::uint32_t what, std::string_view) {
    if (!(what & IN_IGNORED)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = watched_.begin(); it != watched_.end(); ++it) {
      if (it->second == watch) {
        watched_.erase(it);
        break;
      }
    }
  });
}

void FolderWatch::run() {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  while (true) {
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    if (ready <= 0 || !(fds[0].revents & POLLIN)) continue;
    // The flag is raised before the first report leaves the queue and
    // lowered only after the batch is counted.
    taking_.store(true);
    if (takeReports()) generation_.fetch_add(1);
    taking_.store(false);
  }
}

bool FolderWatch::watch(const std::filesystem::path& folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0) return false;
  const std::string key = folder.string();
  if (watched_.count(key)) return true;
  if (watched_.size() >= kMaxWatches) {
    // Starting afresh: the old watches go, and their removal counts as a
    // change besides.
    for (const auto& [name, wd] : watched_) ::inotify_rm_watch(fd_, wd);
    watched_.clear();
    generation_.fetch_add(1);
  }
  const int wd = ::inotify_add_watch(fd_, key.c_str(), kChanges | IN_ONLYDIR);
  if (wd < 0) return false;
  watched_[key] = wd;
  if (!watcher_.joinable()) {
    try {
      watcher_ = std::thread([this] { run(); });
    } catch (const std::exception&) {
      // Without a watcher every report stays in the queue, and asking for
      // the generation counts a change each time: nothing is reused, but
      // nothing stale is either.
    }
  }
  return true;
}

bool FolderWatch::watchIfPresent(const std::filesystem::path& folder) {
  std::error_code ec;
  return watch(folder) || !std::filesystem::exists(folder, ec);
}

}  // namespace server
