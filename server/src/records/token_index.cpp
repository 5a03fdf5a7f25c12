#include "records/token_index.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <string_view>
#include <utility>

#include "store/documents.h"
#include "store/folder_watch.h"
#include "store/text_rules.h"

namespace server {

namespace {

constexpr std::uint32_t kFolderChanges = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB |
                                         IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                         IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Of the data directory only the tokens folder's own coming and going counts.
constexpr std::uint32_t kRootChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                       IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kWatchGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;

// Whether a name in the tokens folder is a record's: it ends ".json".
bool isRecordName(std::string_view name) {
  return name.size() > 5 && name.substr(name.size() - 5) == ".json";
}

// The hash a token document holds; empty when it does not load.
std::string hashIn(const std::shared_ptr<const Json::Value>& doc) {
  return doc ? asText(member(*doc, "token_hash")) : std::string();
}

}  // namespace

TokenIndex::TokenIndex(DocumentStore& docs, std::filesystem::path root,
                       std::filesystem::path tokens)
    : docs_(docs), root_(std::move(root)), tokens_(std::move(tokens)) {
  reports_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (reports_ < 0) error_ = errno;
}

TokenIndex::~TokenIndex() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    wake();
  }
  built_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (reports_ >= 0) ::close(reports_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool TokenIndex::available(int* error) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (error) *error = error_;
  return reports_ >= 0;
}

void TokenIndex::giveUp(int error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (reports_ < 0 || readingsAsked_ > 0) return;
  ::close(reports_);
  reports_ = -1;
  error_ = error;
}

void TokenIndex::wake() {
  if (wakeFd_ < 0) return;
  const std::uint64_t one = 1;
  while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void TokenIndex::startOnce() {
  if (readingsAsked_ > 0) return;
  readingsAsked_ = 1;
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) return;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::exception&) {
    // Without the thread every lookup reads what it needs itself.
    ::close(wakeFd_);
    wakeFd_ = -1;
  }
}

void TokenIndex::startReading() {
  std::lock_guard<std::mutex> lock(mutex_);
  startOnce();
}

void TokenIndex::delayFirstReading(std::function<void()> wait) {
  std::lock_guard<std::mutex> lock(mutex_);
  firstReadingDelay_ = std::move(wait);
}

void TokenIndex::readFirst() {
  std::unique_lock<std::mutex> lock(mutex_);
  startOnce();
  if (!thread_.joinable()) {
    // No thread of the index: the reading is done here.
    lock.unlock();
    rebuild();
    return;
  }
  built_.wait(lock, [&] { return readingsDone_ >= 1 || stopping_; });
}

void TokenIndex::takeReports() {
  if (reports_ < 0) return;
  int waiting = 0;
  if (::ioctl(reports_, FIONREAD, &waiting) != 0 || waiting <= 0) return;
  bool lost = false;
  const std::string folderName = tokens_.filename().string();
  takeFolderReports(reports_, [&](int watch, std::uint32_t what, std::string_view name) {
    if (what & IN_Q_OVERFLOW) {
      lost = true;
    } else if (watch == tokensWatch_ && tokensWatch_ >= 0) {
      if (what & kWatchGone) {
        lost = true;
        if (what & IN_IGNORED) tokensWatch_ = -1;
      } else if (isRecordName(name)) {
        changed_[std::string(name)] = ++reportNumber_;
      }
    } else if (watch == rootWatch_ && rootWatch_ >= 0) {
      if (what & kWatchGone) {
        lost = true;
        if (what & IN_IGNORED) rootWatch_ = -1;
      } else if (name == folderName) {
        lost = true;
      }
    }
  });
  if (lost) {
    // Whatever the lost reports said, the whole folder tells again.
    readingsAsked_ = std::max(readingsAsked_, readingsDone_ + 1);
    wake();
  }
}

void TokenIndex::place(const std::string& name, const std::string& hash) {
  auto old = byName_.find(name);
  if (old != byName_.end()) {
    auto names = byHash_.find(old->second);
    if (names != byHash_.end()) {
      std::erase(names->second, name);
      if (names->second.empty()) byHash_.erase(names);
    }
    byName_.erase(old);
  }
  if (hash.empty()) return;
  byName_[name] = hash;
  byHash_[hash].push_back(name);
}

void TokenIndex::rebuild() {
  std::uint64_t reading = 0;
  std::uint64_t reportsBefore = 0;
  bool watched = false;
  {
    // The watches are in place before the folder is read, so that a change
    // made while it is read shows as a report of its own.
    std::lock_guard<std::mutex> lock(mutex_);
    reading = readingsAsked_;
    if (reports_ >= 0) {
      if (rootWatch_ < 0) {
        rootWatch_ = ::inotify_add_watch(reports_, root_.c_str(), kRootChanges);
      }
      tokensWatch_ = ::inotify_add_watch(reports_, tokens_.c_str(), kFolderChanges);
      std::error_code ec;
      // A missing folder needs no watch: its creation shows in the root's.
      watched = rootWatch_ >= 0 && (tokensWatch_ >= 0 || !std::filesystem::exists(tokens_, ec));
    }
    reportsBefore = reportNumber_;
  }
  std::shared_ptr<const std::vector<std::filesystem::path>> listing = docs_.listShared(tokens_);
  std::unordered_map<std::string, std::vector<std::string>> byHash;
  std::unordered_map<std::string, std::string> byName;
  for (const std::filesystem::path& path : *listing) {
    if (stopping_) return;
    const std::string hash = hashIn(docs_.loadShared(path));
    if (hash.empty()) continue;
    const std::string name = path.filename().string();
    byName[name] = hash;
    byHash[hash].push_back(name);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  byHash_ = std::move(byHash);
  byName_ = std::move(byName);
  builtFrom_ = std::move(listing);
  watched_ = watched;
  // What was reported before the folder was read is in the new index.
  std::erase_if(changed_, [&](const auto& entry) { return entry.second <= reportsBefore; });
  readingsDone_ = std::max(readingsDone_, reading);
  built_.notify_all();
}

void TokenIndex::catchUp() {
  std::vector<std::pair<std::string, std::uint64_t>> work;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    work.assign(changed_.begin(), changed_.end());
  }
  std::vector<std::string> hashes;
  for (const auto& [name, report] : work)
    hashes.push_back(hashIn(docs_.loadShared(tokens_ / name)));
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::size_t i = 0; i < work.size(); ++i) {
    place(work[i].first, hashes[i]);
    // A document reported again meanwhile is read again.
    auto entry = changed_.find(work[i].first);
    if (entry != changed_.end() && entry->second == work[i].second) changed_.erase(entry);
  }
}

void TokenIndex::run() {
  while (true) {
    bool read = false;
    bool behind = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      read = readingsDone_ < readingsAsked_;
      if (!read) {
        takeReports();
        behind = !changed_.empty();
      }
    }
    if (read) {
      if (firstReadingDelay_) std::exchange(firstReadingDelay_, nullptr)();
      rebuild();
      continue;
    }
    if (behind) {
      catchUp();
      continue;
    }
    pollfd ready[2] = {{reports_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0 && errno != EINTR) return;
    if (ready[1].revents & POLLIN) {
      std::uint64_t count = 0;
      while (::read(wakeFd_, &count, sizeof count) < 0 && errno == EINTR) {
      }
    }
  }
}

bool TokenIndex::find(const std::string& hash, std::filesystem::path& path,
                      std::shared_ptr<const Json::Value>& record) {
  std::vector<std::string> names;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    startOnce();
    takeReports();
    // Without reports a new listing of the folder is the change that asks
    // for another reading.
    if (!watched_ && readingsDone_ > 0 && docs_.listShared(tokens_) != builtFrom_) {
      readingsAsked_ = std::max(readingsAsked_, readingsDone_ + 1);
      wake();
    }
    if (!thread_.joinable()) {
      // No thread of the index: the lookup does its work itself.
      const bool read = readingsDone_ < readingsAsked_;
      lock.unlock();
      if (read) rebuild();
      catchUp();
      lock.lock();
    }
    const std::uint64_t reading = readingsAsked_;
    built_.wait(lock, [&] { return readingsDone_ >= reading || stopping_; });
    auto indexed = byHash_.find(hash);
    if (indexed != byHash_.end()) names = indexed->second;
    // The documents changed since the index's thread last caught up hold
    // what the index does not know yet.
    for (const auto& [name, report] : changed_) names.push_back(name);
  }
  for (const std::string& name : names) {
    const std::filesystem::path candidate = tokens_ / name;
    std::shared_ptr<const Json::Value> doc = docs_.loadShared(candidate);
    if (hashIn(doc) == hash) {
      path = candidate;
      record = std::move(doc);
      return true;
    }
  }
  return false;
}

}  // namespace server
