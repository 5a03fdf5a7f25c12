#include "store/documents.h"

#include <fcntl.h>
#include <json/reader.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <sstream>
#include <thread>

#include "platform/whole_file.h"
#include "store/data_paths.h"
#include "varn/hash.h"

namespace server {

namespace {

void syncFolder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

using Stamp = DocumentStore::Stamp;

bool stampOf(const fs::path& path, Stamp& stamp) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = st.st_size;
  stamp.modified = st.st_mtim;
  stamp.changed = st.st_ctim;
  return true;
}

// Bounds of the document cache; it starts afresh when one is reached.
constexpr std::size_t kMaxCachedDocuments = 65536;
constexpr off_t kMaxCachedDocumentSize = 4 << 20;
constexpr std::uint64_t kMaxCachedBytes = 256ull << 20;

// Reads a file whole with a few system calls into a string of its size: a
// listing loads thousands of small documents, and a stream per file (with
// its own buffer and a copy per character) cost more than the reads. False
// with errno (ENOENT for a file that is gone) or, for something that is no
// regular file, with errno 0 and why.
bool readWhole(const fs::path& path, std::string& out, std::string& why) {
  // Never waits for a writer: a pipe in a document's place is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    const int error = errno;
    ::close(fd);
    if (S_ISDIR(info.st_mode)) {
      why = "it is a folder";
    } else if (info.st_mode != 0) {
      why = "it is not a regular file";
    }
    errno = why.empty() ? error : 0;
    return false;
  }
  // One byte more than the size, so that the end shows in the first round
  // unless the file grew meanwhile.
  out.resize(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t filled = 0;
  while (true) {
    if (filled == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      errno = error;
      return false;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(filled);
  return true;
}

// jsoncpp's report of the first fault ("* Line 3, Column 5\n  Missing ...")
// as one line: "line 3, column 5: Missing ...".
std::string firstJsonFault(const std::string& errors) {
  std::istringstream lines(errors);
  std::string place, what;
  std::getline(lines, place);
  std::getline(lines, what);
  if (place.rfind("* Line ", 0) != 0) return "not JSON";
  place = "line " + place.substr(7);
  const std::size_t column = place.find(", Column ");
  if (column != std::string::npos) place.replace(column, 9, ", column ");
  const std::size_t start = what.find_first_not_of(' ');
  what = start == std::string::npos ? std::string() : what.substr(start);
  return what.empty() ? "not JSON at " + place : "not JSON at " + place + ": " + what;
}

std::vector<fs::path> readRecords(const fs::path& dir) {
  std::vector<fs::path> records;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return records;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code typeError;
    if (!it->is_regular_file(typeError)) continue;
    if (it->path().extension() != ".json") continue;
    records.push_back(it->path());
  }
  return records;
}

std::int64_t systemSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec);
}

}  // namespace

namespace {

// A temporary file's name holds "~", which the name rule keeps out of every
// record's name, so no record's file can ever look like one.
constexpr std::string_view kTempPrefix = ".tmp~";
// What earlier versions named them: ".tmp." and six letters and digits.
constexpr std::string_view kEarlierTempPrefix = ".tmp.";
constexpr std::size_t kTempRandomChars = 6;

bool isLettersAndDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0; });
}

}  // namespace

int makeTempFile(const fs::path& folder, std::string& name) {
  makeFolders(folder);
  // The name does not repeat the target's name: it stays short whatever the
  // target is called, and never ends in ".json".
  name = (folder / (std::string(kTempPrefix) + "XXXXXX")).string();
  return ::mkostemp(name.data(), O_CLOEXEC);
}

bool isTempFileName(std::string_view name) {
  if (name.size() != kTempPrefix.size() + kTempRandomChars) return false;
  if (name.starts_with(kTempPrefix)) return true;
  // A record named ".tmp.a" is stored as ".tmp.a.json": the dot keeps it
  // apart from the random letters and digits of an earlier temporary file.
  return name.starts_with(kEarlierTempPrefix) &&
         isLettersAndDigits(name.substr(kEarlierTempPrefix.size()));
}

bool placeTempFile(const std::string& tempName, const fs::path& path, mode_t mode) {
  LockWaitScope::changeBegun();
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  makeFolders(folder);
  int fd = ::open(tempName.c_str(), O_WRONLY | O_CLOEXEC);
  bool ok = fd >= 0 && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  int error = ok ? 0 : errno;
  if (fd >= 0 && ::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && ::rename(tempName.c_str(), path.c_str()) == 0) {
    syncFolder(folder);
    return true;
  }
  if (ok) error = errno;
  ::unlink(tempName.c_str());
  // The caller reads why in errno.
  errno = error;
  return false;
}

bool writeFileAtomic(const fs::path& path, const void* bytes, std::size_t length, mode_t mode,
                     const fs::path& tempFolder) {
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  std::string name;
  int fd = makeTempFile(tempFolder.empty() ? folder : tempFolder, name);
  if (fd < 0) return false;
  bool ok = platform::writeAll(fd, std::string_view(static_cast<const char*>(bytes), length));
  int error = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlink(name.c_str());
    errno = error;
    return false;
  }
  return placeTempFile(name, path, mode);
}

bool writeFileAtomic(const fs::path& path, std::string_view bytes, mode_t mode,
                     const fs::path& tempFolder) {
  return writeFileAtomic(path, bytes.data(), bytes.size(), mode, tempFolder);
}

std::string styledJson(const Json::Value& value) { return value.toStyledString(); }

std::string documentVersion(std::string_view bytes) {
  return varn::blake3Hex(bytes).substr(0, kDocumentVersionDigits);
}

bool VersionCheck::accepts(const std::string& version) const {
  if (anyVersion) return true;
  return std::find(versions.begin(), versions.end(), version) != versions.end();
}

namespace {

std::unique_ptr<Json::CharReader> newJsonReader(bool failIfExtra) {
  Json::CharReaderBuilder builder;
  builder["stackLimit"] = kMaxJsonDepth;
  // Comments in a hand-edited file are read past, never kept: written
  // back, an unfinished one would swallow what follows it.
  builder["collectComments"] = false;
  builder["failIfExtra"] = failIfExtra;
  return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

JsonRead readJsonWith(Json::CharReader& reader, std::string_view text, Json::Value& out,
                      std::string* why) {
  thread_local std::string errors;
  Json::Value value;
  try {
    if (!reader.parse(text.data(), text.data() + text.size(), &value, &errors)) {
      if (why) *why = firstJsonFault(errors);
      return JsonRead::kNotJson;
    }
  } catch (const std::exception&) {
    // The reader throws when the nesting passes its limit.
    if (why) *why = "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return JsonRead::kTooDeep;
  }
  out = std::move(value);
  return JsonRead::kRead;
}

}  // namespace

JsonRead readJson(std::string_view text, Json::Value& out, std::string* why) {
  // A reader starts every parse afresh, also after one that threw.
  thread_local const std::unique_ptr<Json::CharReader> reader = newJsonReader(false);
  return readJsonWith(*reader, text, out, why);
}

JsonRead readSoleJson(std::string_view text, Json::Value& out) {
  thread_local const std::unique_ptr<Json::CharReader> reader = newJsonReader(true);
  // JSON text never holds a NUL byte (not even inside a string, where it
  // must be escaped).
  if (text.find('\0') != std::string_view::npos) return JsonRead::kNotJson;
  return readJsonWith(*reader, text, out, nullptr);
}

bool parseJson(std::string_view text, Json::Value& out) {
  return readJson(text, out) == JsonRead::kRead;
}

bool fileExists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

bool removeFile(const fs::path& path) {
  LockWaitScope::changeBegun();
  std::error_code ec;
  fs::remove(path, ec);
  return !fileExists(path);
}

bool DocumentStore::Stamp::operator==(const Stamp& o) const {
  return device == o.device && inode == o.inode && size == o.size &&
         modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
         changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
}

DocumentStore::DocumentStore(Clock clock) : clock_(clock ? std::move(clock) : systemSeconds) {}

// File times come from a coarse clock, so a stamp younger than a second is
// not trusted: a change made right after the read could leave it as it is.
bool DocumentStore::isRecent(const Stamp& stamp) const {
  const timespec& latest =
      stamp.changed.tv_sec > stamp.modified.tv_sec ? stamp.changed : stamp.modified;
  return clock_() - latest.tv_sec <= 1;
}

std::vector<fs::path> DocumentStore::recordEntries(const fs::path& dir) const {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".json") entries.push_back(it->path());
  }
  return entries;
}

std::string DocumentStore::documentName(const fs::path& path) const {
  if (!sharedRoot_.empty()) {
    const fs::path inside = path.lexically_normal().lexically_relative(sharedRoot_);
    if (!inside.empty() && *inside.begin() != "..") return inside.generic_string();
  }
  return path.string();
}

std::string DocumentStore::unreadableText(const fs::path& path, const std::string& reason) const {
  return documentName(path) + " cannot be read (" + reason + ") - fix or remove it";
}

StoredDocument DocumentStore::read(const fs::path& path) {
  StoredDocument result;
  auto unreadable = [&](const std::string& reason) {
    result.state = StoredDocument::State::kUnreadable;
    result.problem = unreadableText(path, reason);
    return result;
  };
  const std::string key = path.string();
  Stamp before;
  if (!stampOf(path, before)) {
    const int error = errno;
    {
      std::lock_guard<std::mutex> lock(documentsMutex_);
      documents_.erase(key);
    }
    if (error == ENOENT) return result;
    return unreadable(std::strerror(error));
  }
  {
    std::lock_guard<std::mutex> lock(documentsMutex_);
    auto it = documents_.find(key);
    if (it != documents_.end() && it->second.stamp == before) {
      result.state = StoredDocument::State::kRead;
      result.doc = it->second.doc;
      result.version = it->second.version;
      return result;
    }
  }
  std::string text, why;
  if (!readWhole(path, text, why)) {
    // A document that went between the look and the read is missing.
    if (why.empty() && errno == ENOENT) return result;
    return unreadable(why.empty() ? std::strerror(errno) : why);
  }
  auto doc = std::make_shared<Json::Value>();
  if (readJson(text, *doc, &why) != JsonRead::kRead) return unreadable(why);
  std::string version = documentVersion(text);
  Stamp after;
  if (stampOf(path, after) && after == before && !isRecent(before) &&
      before.size <= kMaxCachedDocumentSize) {
    std::lock_guard<std::mutex> lock(documentsMutex_);
    if (documents_.size() >= kMaxCachedDocuments || documentBytes_ >= kMaxCachedBytes) {
      documents_.clear();
      documentBytes_ = 0;
    }
    documents_[key] = CachedDocument{before, doc, version};
    documentBytes_ += static_cast<std::uint64_t>(before.size);
  }
  result.state = StoredDocument::State::kRead;
  result.doc = std::move(doc);
  result.version = std::move(version);
  return result;
}

std::shared_ptr<const Json::Value> DocumentStore::loadShared(const fs::path& path) {
  return read(path).doc;
}

bool DocumentStore::load(const fs::path& path, Json::Value& out) {
  std::shared_ptr<const Json::Value> doc = loadShared(path);
  if (!doc) return false;
  out = *doc;
  return true;
}

bool DocumentStore::loadObject(const fs::path& path, Json::Value& out) {
  std::shared_ptr<const Json::Value> doc = loadShared(path);
  if (!doc || !doc->isObject()) return false;
  out = *doc;
  return true;
}

std::shared_ptr<const std::vector<fs::path>> DocumentStore::listShared(const fs::path& dir) {
  const std::string key = dir.string();
  Stamp before;
  if (!stampOf(dir, before)) {
    std::lock_guard<std::mutex> lock(listingsMutex_);
    listings_.erase(key);
    return std::make_shared<const std::vector<fs::path>>();
  }
  {
    std::lock_guard<std::mutex> lock(listingsMutex_);
    auto it = listings_.find(key);
    if (it != listings_.end() && it->second.stamp == before) return it->second.records;
  }
  auto records = std::make_shared<const std::vector<fs::path>>(readRecords(dir));
  Stamp after;
  if (stampOf(dir, after) && after == before && !isRecent(before)) {
    std::lock_guard<std::mutex> lock(listingsMutex_);
    if (listings_.size() >= kMaxCachedDocuments) listings_.clear();
    listings_[key] = CachedListing{before, records};
  }
  return records;
}

std::vector<fs::path> DocumentStore::list(const fs::path& dir) { return *listShared(dir); }

DocumentLock::~DocumentLock() {
  if (store_) store_->release(slot_);
}

DocumentLock::DocumentLock(DocumentLock&& other) noexcept
    : store_(other.store_), slot_(other.slot_) {
  other.store_ = nullptr;
}

DocumentLock& DocumentLock::operator=(DocumentLock&& other) noexcept {
  if (this != &other) {
    if (store_) store_->release(slot_);
    store_ = other.store_;
    slot_ = other.slot_;
    other.store_ = nullptr;
  }
  return *this;
}

void DocumentStore::shareLocks(const fs::path& dataDir) {
  sharedRoot_ = dataDir.lexically_normal();
}

LockWaitScope::LockWaitScope(Rule rule, Deadline deadline) : saved_(current()) {
  current() = State{rule, deadline};
}

LockWaitScope::~LockWaitScope() { current() = saved_; }

void LockWaitScope::changeBegun() {
  State& wait = current();
  if (wait.rule == Rule::kUntil) wait.rule = Rule::kAlways;
}

bool LockWaitScope::mayWait() { return current().rule != Rule::kNever; }

std::unique_lock<std::timed_mutex> LockWaitScope::take(std::timed_mutex& mutex) {
  std::unique_lock<std::timed_mutex> lock(mutex, std::try_to_lock);
  if (lock.owns_lock()) return lock;
  const State& wait = current();
  if (wait.rule == Rule::kNever) throw LockBusy();
  if (wait.rule == Rule::kUntil) {
    if (!lock.try_lock_until(wait.deadline)) throw LockBusy();
  } else {
    lock.lock();
  }
  return lock;
}

LockWaitScope::State& LockWaitScope::current() {
  thread_local State state;
  return state;
}

std::size_t DocumentStore::documentSlot(const fs::path& path) const {
  // Every process must find the same stripe for a document, so the name is
  // the path inside the data directory and the hash is a fixed one (FNV-1a).
  fs::path name = path.lexically_normal();
  if (!sharedRoot_.empty()) {
    fs::path inside = name.lexically_relative(sharedRoot_);
    if (!inside.empty() && *inside.begin() != "..") name = inside;
  }
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : name.generic_string()) {
    hash = (hash ^ c) * 1099511628211ull;
  }
  return static_cast<std::size_t>(hash % kLockStripes);
}

DocumentLock DocumentStore::lockDocument(const fs::path& path) {
  return acquire(documentSlot(path));
}

DocumentLock DocumentStore::lockStore() { return acquire(kStoreSlot); }

std::vector<DocumentLock> DocumentStore::lockEverything() {
  std::vector<DocumentLock> held;
  held.reserve(kLockSlots);
  held.push_back(acquire(kStoreSlot));
  for (std::size_t slot = 0; slot < kLockStripes; ++slot) held.push_back(acquire(slot));
  return held;
}

DocumentLock DocumentStore::tryLockDocument(const fs::path& path) {
  return tryAcquire(documentSlot(path));
}

DocumentLock DocumentStore::acquire(std::size_t slot) {
  using Rule = LockWaitScope::Rule;
  LockWaitScope::State& wait = LockWaitScope::current();
  std::recursive_timed_mutex& mutex = locks_[slot];
  if (!mutex.try_lock()) {
    if (wait.rule == Rule::kNever) throw LockBusy();
    if (wait.rule == Rule::kUntil) {
      if (!mutex.try_lock_until(wait.deadline)) throw LockBusy();
    } else {
      mutex.lock();
    }
  }
  if (depth_[slot] == 0 && !lockFileSlot(slot, wait.rule, wait.deadline)) {
    mutex.unlock();
    throw LockBusy();
  }
  ++depth_[slot];
  return DocumentLock(this, slot);
}

DocumentLock DocumentStore::tryAcquire(std::size_t slot) {
  std::recursive_timed_mutex& mutex = locks_[slot];
  if (!mutex.try_lock()) return DocumentLock();
  if (depth_[slot] == 0 && !lockFileSlot(slot, LockWaitScope::Rule::kNever, {})) {
    mutex.unlock();
    return DocumentLock();
  }
  ++depth_[slot];
  return DocumentLock(this, slot);
}

void DocumentStore::release(std::size_t slot) {
  // A failed write's errno outlives the lock that was held for it.
  const int error = errno;
  if (--depth_[slot] == 0) unlockFileSlot(slot);
  locks_[slot].unlock();
  errno = error;
}

bool DocumentStore::sharedLocksHold(std::string& reason) {
  if (sharedRoot_.empty()) return true;
  // The first lock makes the file; one that is there must open.
  const fs::path file = sharedRoot_ / kLockFileName;
  if (!fileExists(file) || lockFile() >= 0) return true;
  reason = "cannot open " + file.string() + ": " + std::strerror(errno);
  return false;
}

int DocumentStore::lockFile() {
  std::lock_guard<std::mutex> hold(lockFileMutex_);
  if (lockFile_ < 0) {
    // Made only inside an existing data directory: a lock never creates it.
    lockFile_ = ::open((sharedRoot_ / kLockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC,
                       kSecretFileMode);
  }
  return lockFile_;
}

bool DocumentStore::lockFileSlot(std::size_t slot, LockWaitScope::Rule rule,
                                 LockWaitScope::Deadline deadline) {
  using Rule = LockWaitScope::Rule;
  if (sharedRoot_.empty()) return true;
  const int fd = lockFile();
  // Without the file (no data directory yet) the locks hold in this process.
  if (fd < 0) return true;
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = static_cast<off_t>(slot);
  range.l_len = 1;
  // A pause between tries that grows from a millisecond to a twentieth of a
  // second, so that a short hold costs little and a long one little more.
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    if (::fcntl(fd, F_OFD_SETLK, &range) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EACCES) return true;  // no lock to be had: as without the file
    switch (rule) {
      case Rule::kNever:
        return false;
      case Rule::kAlways:
        while (::fcntl(fd, F_OFD_SETLKW, &range) != 0) {
          if (errno != EINTR) return true;
        }
        return true;
      case Rule::kUntil: {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
        break;
      }
    }
  }
}

void DocumentStore::unlockFileSlot(std::size_t slot) {
  if (sharedRoot_.empty()) return;
  int fd;
  {
    std::lock_guard<std::mutex> hold(lockFileMutex_);
    fd = lockFile_;
  }
  if (fd < 0) return;
  struct flock range {};
  range.l_type = F_UNLCK;
  range.l_whence = SEEK_SET;
  range.l_start = static_cast<off_t>(slot);
  range.l_len = 1;
  while (::fcntl(fd, F_OFD_SETLK, &range) != 0 && errno == EINTR) {
  }
}

DocumentStore::~DocumentStore() {
  if (lockFile_ >= 0) ::close(lockFile_);
}

Changed DocumentStore::change(const fs::path& path, const std::function<Edit(Json::Value&)>& edit,
                              mode_t mode) {
  ChangeOptions options;
  options.mode = mode;
  return changeDocument(path, edit, options).outcome;
}

Changed DocumentStore::changeOrMake(const fs::path& path,
                                    const std::function<Edit(Json::Value&)>& edit, mode_t mode) {
  ChangeOptions options;
  options.mode = mode;
  options.make = true;
  return changeDocument(path, edit, options).outcome;
}

ChangeResult DocumentStore::changeDocument(const fs::path& path,
                                           const std::function<Edit(Json::Value&)>& edit,
                                           const ChangeOptions& options) {
  ChangeResult result;
  auto lock = lockDocument(path);
  const StoredDocument stored = read(path);
  Json::Value doc;
  switch (stored.state) {
    case StoredDocument::State::kUnreadable:
      result.outcome = Changed::kUnreadable;
      result.problem = stored.problem;
      return result;
    case StoredDocument::State::kAbsent:
      // A document that is not there has no version a check could accept.
      if (options.expected.active()) {
        result.outcome = Changed::kOutdated;
        return result;
      }
      if (!options.make) {
        result.outcome = Changed::kMissing;
        return result;
      }
      break;
    case StoredDocument::State::kRead:
      if (!stored.doc->isObject()) {
        result.outcome = Changed::kUnreadable;
        result.problem = unreadableText(path, "it is not a JSON object");
        return result;
      }
      result.version = stored.version;
      if (options.expected.active() && !options.expected.accepts(stored.version)) {
        result.outcome = Changed::kOutdated;
        return result;
      }
      doc = *stored.doc;
      break;
  }
  if (edit(doc) == Edit::kKeep) {
    result.outcome = Changed::kKept;
    return result;
  }
  const std::string text = options.format ? options.format(doc) : styledJson(doc);
  if (!writeFileAtomic(path, text, options.mode)) {
    result.outcome = Changed::kFailed;
    result.error = errno;
    return result;
  }
  result.outcome = Changed::kStored;
  result.version = documentVersion(text);
  return result;
}

Created DocumentStore::create(const fs::path& path, const Json::Value& doc, mode_t mode) {
  auto lock = lockDocument(path);
  if (fileExists(path)) return Created::kExists;
  return writeFileAtomic(path, styledJson(doc), mode) ? Created::kCreated : Created::kFailed;
}

bool DocumentStore::put(const fs::path& path, const Json::Value& doc, mode_t mode) {
  auto lock = lockDocument(path);
  return writeFileAtomic(path, styledJson(doc), mode);
}

Removed DocumentStore::remove(const fs::path& path) {
  auto lock = lockDocument(path);
  if (!fileExists(path)) return Removed::kMissing;
  return removeFile(path) ? Removed::kRemoved : Removed::kFailed;
}

Removed DocumentStore::remove(const fs::path& path, const VersionCheck& expected,
                              std::string& problem) {
  auto lock = lockDocument(path);
  if (expected.active()) {
    const StoredDocument stored = read(path);
    switch (stored.state) {
      case StoredDocument::State::kUnreadable:
        problem = stored.problem;
        return Removed::kUnreadable;
      case StoredDocument::State::kAbsent:
        // A document that is not there has no version the check could accept.
        return Removed::kOutdated;
      case StoredDocument::State::kRead:
        if (!expected.accepts(stored.version)) return Removed::kOutdated;
        break;
    }
  }
  return remove(path);
}

}  // namespace server
