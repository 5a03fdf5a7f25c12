/*
 * Keeps JSON documents as files below one data directory, with the checks on names, paths and
 * fields that go with them. A write goes to a temporary file that is renamed into place, so a
 * reader meets either the old text or the new one. Reads and folder listings are served from
 * in-process caches keyed by path, and an entry counts only while the stamp of its file or folder
 * still matches. setDataDir has to run first, as the path functions build on the directory it
 * stores.
 */
#include "store.h"

#include <fcntl.h>
#include <json/reader.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <unordered_map>

namespace server {

namespace {

// No lock guards this path, so it must be set before other threads start to read it.
fs::path& dataDirStorage() {
  static fs::path dir;
  return dir;
}

// write may take fewer bytes than asked: of 100 bytes it may take 60, and the loop then offers the
// other 40. A call interrupted by a signal is repeated.
bool writeAll(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    ssize_t n = ::write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// The new name after a rename lives in the folder, so the folder needs its own fsync to survive a
// power cut. Failure is not reported, because the file is already in place by then.
void syncFolder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Documents share 64 mutexes by the hash of their path, so two different documents may meet on
// one. The mutexes are recursive so that a thread can take the same stripe twice.
constexpr std::size_t kLockStripes = 64;

std::array<std::recursive_mutex, kLockStripes>& documentLocks() {
  static std::array<std::recursive_mutex, kLockStripes> locks;
  return locks;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Well-formed UTF-8 without overlong forms, surrogates or values beyond U+10FFFF.
bool isWellFormedUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    std::uint32_t value;
    std::uint32_t minimum;
    // The lead byte gives the length, the first bits and the smallest value that needs this
    // length. For E2 82 AC the value goes from 0x2 to 0x82 to 0x20AC, which is above the minimum
    // of 0x800.
    if ((c & 0xE0) == 0xC0) {
      length = 2, value = c & 0x1F, minimum = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, value = c & 0x0F, minimum = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, value = c & 0x07, minimum = 0x10000;
    } else {
      return false;
    }
    // A sequence cut short by the end of the text is refused before its bytes are read.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      value = (value << 6) | (next & 0x3F);
    }
    // The minimum catches overlong forms: C0 AF decodes to 0x2F, which is below 0x80 and would be
    // a second spelling of a slash.
    if (value < minimum || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return false;
    i += length;
  }
  return true;
}

}  // namespace

void setDataDir(const fs::path& dir) { dataDirStorage() = dir; }
const fs::path& dataDir() { return dataDirStorage(); }

const std::vector<std::string>& recordFolders() {
  static const std::vector<std::string> folders = {
      "users", "tokens", "channels", "groups", "invites", "access-requests", "builds"};
  return folders;
}

void createRecordFolders() {
  for (const std::string& folder : recordFolders()) makeFolders(dataDir() / folder);
}

fs::path usersDir() { return dataDir() / "users"; }
fs::path tokensDir() { return dataDir() / "tokens"; }
fs::path groupsDir() { return dataDir() / "groups"; }
fs::path channelsDir() { return dataDir() / "channels"; }
// The text becomes part of the path as it stands, here and in buildDir, so callers have to
// validate it first.
fs::path channelPath(const std::string& name) { return channelsDir() / (name + ".json"); }
fs::path invitesDir() { return dataDir() / "invites"; }
fs::path accessRequestsDir() { return dataDir() / "access-requests"; }
fs::path buildDir(const std::string& id) { return dataDir() / "builds" / id; }
fs::path buildFilesDir(const std::string& id) { return buildDir(id) / "files"; }
fs::path buildManifestPath(const std::string& id) { return buildDir(id) / "manifest.json"; }
fs::path buildStatePath(const std::string& id) { return buildDir(id) / "state.json"; }
fs::path backupConfigPath() { return dataDir() / "backup.json"; }

// The presence of the manifest is the mark of a finished build; an error while looking counts as
// not finished.
bool isBuildFinalized(const std::string& id) {
  std::error_code ec;
  return fs::exists(buildManifestPath(id), ec);
}

// Missing parents are made first. Their result is not looked at, since mkdir fails here if they
// are absent. EEXIST is success when a folder is there, so two threads making the same one both
// succeed.
bool makeFolders(const fs::path& dir) {
  if (dir.empty()) return true;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  fs::path parent = dir.parent_path();
  // The parent of the root is the root itself; the comparison ends the recursion there.
  if (!parent.empty() && parent != dir) makeFolders(parent);
  if (::mkdir(dir.c_str(), kFolderMode) == 0) return true;
  return errno == EEXIST && fs::is_directory(dir, ec);
}

// The order keeps the old file whole until the new one is complete: write, set the mode, fsync,
// close, and only then rename. mkostemp creates the file for its owner alone, so the wider mode
// applies only once the bytes are written. A tempFolder must be on the same file system as path,
// because rename cannot cross file systems.
bool writeFileAtomic(const fs::path& path, const void* bytes, std::size_t length, mode_t mode,
                     const fs::path& tempFolder) {
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  makeFolders(folder);
  if (!tempFolder.empty()) makeFolders(tempFolder);

  // For users/a.json this gives users/a.json.tmp.XXXXXX. Its extension is not .json, so a leftover
  // temporary file never shows up among the records.
  std::string name = (tempFolder.empty() ? path.string()
                                         : (tempFolder / path.filename()).string()) +
                     ".tmp.XXXXXX";
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = writeAll(fd, static_cast<const char*>(bytes), length) && ::fchmod(fd, mode) == 0 &&
            ::fsync(fd) == 0;
  // close can report a write error that came late, so a failure here also keeps the old file.
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(name.c_str(), path.c_str()) == 0) {
    syncFolder(folder);
    return true;
  }
  ::unlink(name.c_str());
  return false;
}

bool writeFileAtomic(const fs::path& path, std::string_view bytes, mode_t mode,
                     const fs::path& tempFolder) {
  return writeFileAtomic(path, bytes.data(), bytes.size(), mode, tempFolder);
}

std::string styledJson(const Json::Value& value) { return value.toStyledString(); }

bool writeJsonFile(const fs::path& path, const Json::Value& value, mode_t mode) {
  return writeFileAtomic(path, styledJson(value), mode);
}

namespace {

// What identifies one version of a file or folder.
struct Stamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  // The inode tells a renamed replacement from the old file, and the change time catches an edit
  // whose modification time was set back.
  bool operator==(const Stamp& o) const {
    return device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
           changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
  }
};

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

// Whether a change made right after the read could leave the same stamp:
// file times come from a coarse clock, so a stamp younger than a second is
// not trusted.
bool isRecent(const Stamp& stamp) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const timespec& latest =
      stamp.changed.tv_sec > stamp.modified.tv_sec ? stamp.changed : stamp.modified;
  // Whole seconds are compared: a change at 10.9 is recent until the clock reaches 12. A time in
  // the future gives a negative difference and counts as recent too.
  return now.tv_sec - latest.tv_sec <= 1;
}

// Bounds of the document cache; it starts afresh when one is reached.
constexpr std::size_t kMaxCachedDocuments = 65536;
// 4 MiB; a larger document is read and parsed on each call.
constexpr off_t kMaxCachedDocumentSize = 4 << 20;
constexpr std::uint64_t kMaxCachedBytes = 256ull << 20;

struct CachedDocument {
  Stamp stamp;
  // Shared and const, so a reader can go on using a document after its entry was replaced or
  // cleared.
  std::shared_ptr<const Json::Value> doc;
};

struct DocumentCache {
  // Guards the entries and the byte count. It is not held while a file is read or parsed, so a
  // slow read does not hold up other documents.
  std::mutex mutex;
  std::unordered_map<std::string, CachedDocument> entries;
  std::uint64_t bytes = 0;  // file sizes of the cached documents, roughly
};

DocumentCache& documentCache() {
  static DocumentCache cache;
  return cache;
}

struct CachedListing {
  Stamp stamp;
  std::shared_ptr<const std::vector<fs::path>> records;
};

struct ListingCache {
  std::mutex mutex;
  std::unordered_map<std::string, CachedListing> entries;
};

ListingCache& listingCache() {
  static ListingCache cache;
  return cache;
}

bool parseJson(const std::string& text, Json::Value& out) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
}

bool readWhole(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// A folder that cannot be opened gives an empty list, and an error on the way gives the records
// found so far. The order is whatever the file system yields.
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

}  // namespace

// The file is stamped before and after the read, and the document is cached only if both stamps
// agree and are not recent; otherwise text from the middle of a change could be kept under a valid
// stamp. Null means absent, unreadable or not JSON, without telling which.
std::shared_ptr<const Json::Value> loadJsonShared(const fs::path& path) {
  const std::string key = path.string();
  Stamp before;
  DocumentCache& cache = documentCache();
  if (!stampOf(path, before)) {
    std::lock_guard<std::mutex> lock(cache.mutex);
    cache.entries.erase(key);
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto it = cache.entries.find(key);
    if (it != cache.entries.end() && it->second.stamp == before) return it->second.doc;
  }
  std::string text;
  auto doc = std::make_shared<Json::Value>();
  if (!readWhole(path, text) || !parseJson(text, *doc)) return nullptr;
  Stamp after;
  if (stampOf(path, after) && after == before && !isRecent(before) &&
      before.size <= kMaxCachedDocumentSize) {
    std::lock_guard<std::mutex> lock(cache.mutex);
    // Reaching either bound empties the whole cache, so no order of use has to be tracked.
    if (cache.entries.size() >= kMaxCachedDocuments || cache.bytes >= kMaxCachedBytes) {
      cache.entries.clear();
      cache.bytes = 0;
    }
    cache.entries[key] = CachedDocument{before, doc};
    // A replaced entry's size is not taken off again, so the count can run ahead of the real total
    // until the next clearing.
    cache.bytes += static_cast<std::uint64_t>(before.size);
  }
  return doc;
}

bool loadJsonFile(const fs::path& path, Json::Value& out) {
  std::shared_ptr<const Json::Value> doc = loadJsonShared(path);
  if (!doc) return false;
  // A deep copy, which the caller may change without touching the cached document.
  out = *doc;
  return true;
}

// The path is normalised so that a/./b and a/b pick the same mutex; a relative and an absolute
// spelling of one file do not. The lock keeps threads of this process apart, not other processes.
std::unique_lock<std::recursive_mutex> lockDocument(const fs::path& path) {
  std::size_t stripe = std::hash<std::string>{}(path.lexically_normal().string()) % kLockStripes;
  return std::unique_lock<std::recursive_mutex>(documentLocks()[stripe]);
}

std::unique_lock<std::recursive_mutex> lockStore() {
  static std::recursive_mutex storeMutex;
  return std::unique_lock<std::recursive_mutex>(storeMutex);
}

// The lock is held from the read to the write, so two threads changing one document cannot lose
// each other's change. True also covers a change that declined to write.
bool updateJsonFile(const fs::path& path, const std::function<bool(Json::Value&)>& change,
                    mode_t mode) {
  auto lock = lockDocument(path);
  Json::Value doc;
  if (!loadJsonFile(path, doc)) doc = Json::Value();
  if (!change(doc)) return true;
  return writeJsonFile(path, doc, mode);
}

// Works like loadJsonShared, with the folder's own stamp. That stamp moves when an entry is added,
// removed or renamed, but not when a file is edited in place, which is enough because only paths
// are kept.
std::shared_ptr<const std::vector<fs::path>> listRecordsShared(const fs::path& dir) {
  const std::string key = dir.string();
  ListingCache& cache = listingCache();
  Stamp before;
  if (!stampOf(dir, before)) {
    std::lock_guard<std::mutex> lock(cache.mutex);
    cache.entries.erase(key);
    return std::make_shared<const std::vector<fs::path>>();
  }
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto it = cache.entries.find(key);
    if (it != cache.entries.end() && it->second.stamp == before) return it->second.records;
  }
  auto records = std::make_shared<const std::vector<fs::path>>(readRecords(dir));
  Stamp after;
  if (stampOf(dir, after) && after == before && !isRecent(before)) {
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (cache.entries.size() >= kMaxCachedDocuments) cache.entries.clear();
    cache.entries[key] = CachedListing{before, records};
  }
  return records;
}

std::vector<fs::path> listRecords(const fs::path& dir) { return *listRecordsShared(dir); }

Response jsonError(int status, const std::string& message) {
  Json::Value body(Json::objectValue);
  body["error"] = message;
  return jsonResponse(body, status);
}

std::string isoTimeNow() { return formatIsoTime(static_cast<std::int64_t>(std::time(nullptr))); }

// Always UTC: 0 gives 1970-01-01T00:00:00Z. A time that gmtime_r cannot express gives "invalid".
std::string formatIsoTime(std::int64_t secondsSinceEpoch) {
  std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm parts{};
  if (::gmtime_r(&t, &parts) == nullptr) return "invalid";
  char text[64];
  if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) return "invalid";
  return text;
}

// Windows reserves these names whatever extension follows, so only the part before the first dot
// counts: "nul.txt" and "com1.log" match, "com10" does not.
bool isReservedDeviceName(std::string_view text) {
  std::string_view stem = text.substr(0, text.find('.'));
  std::string upper;
  for (char c : stem) upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  if (upper.size() == 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0) &&
      upper[3] >= '1' && upper[3] <= '9') {
    return true;
  }
  return false;
}

bool isValidName(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    if (!isAsciiLetter(c) && !isDigit(c) && c != '-' && c != '.' && c != '_') return false;
  }
  // Both consist of permitted characters, yet as a path segment they would mean the folder itself
  // or its parent.
  if (name == "." || name == "..") return false;
  return !isReservedDeviceName(name);
}

// Accepts a path that stays below the folder it is joined to and can be stored on Windows as well.
// A leading, trailing or doubled slash makes an empty segment and is refused, which also rules out
// absolute paths.
bool isSafeRelativePath(std::string_view text) {
  if (text.empty() || text.size() > 1024) return false;
  if (text.find('\\') != std::string_view::npos) return false;
  if (!isWellFormedUtf8(text)) return false;
  std::size_t start = 0;
  int segments = 0;
  while (true) {
    std::size_t end = text.find('/', start);
    std::string_view segment =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (++segments > 32) return false;
    if (segment.empty() || segment == "." || segment == "..") return false;
    // Windows drops dots and spaces at the end of a name, so "a." and "a" would become one file
    // there.
    if (segment.front() == ' ' || segment.back() == ' ' || segment.back() == '.') return false;
    if (isReservedDeviceName(segment)) return false;
    for (char ch : segment) {
      unsigned char c = static_cast<unsigned char>(ch);
      if (c < 32 || c == 127) return false;
      if (std::string_view("\"*:<>?|").find(ch) != std::string_view::npos) return false;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

// The prefix takes 5 of the 20 characters; the other 15 are not examined.
bool isSnapshotName(std::string_view text) {
  return text.size() == 20 && text.compare(0, 5, "snap-") == 0;
}

bool matchSegmentRoute(std::string_view path, std::string_view prefix, std::string_view suffix,
                       std::string* segment) {
  // Equal lengths would leave an empty segment. With prefix "/a/" and suffix "/z", "/a/b/z" gives
  // "b", while "/a//z" stops here; the check also keeps prefix and suffix from overlapping.
  if (path.size() <= prefix.size() + suffix.size()) return false;
  if (path.compare(0, prefix.size(), prefix) != 0) return false;
  if (path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  std::string_view middle = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  if (middle.find('/') != std::string_view::npos) return false;
  if (segment) *segment = std::string(middle);
  return true;
}

// Cuts to 256 bytes, not characters, and turns line breaks and other control characters into
// spaces, so the field stays on one line.
std::string sanitizeField(std::string_view text) {
  std::string out(text.substr(0, 256));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 32) c = ' ';
  }
  return out;
}

// The result refers into doc or to a shared null, so doc must outlive it. A doc that is not an
// object gives null too, where find itself could throw.
const Json::Value& member(const Json::Value& doc, const char* key) {
  static const Json::Value kNull;
  if (!doc.isObject()) return kNull;
  const Json::Value* found = doc.find(key, key + std::char_traits<char>::length(key));
  return found ? *found : kNull;
}

// asString throws on arrays and objects, so these give an empty text. Null does as well, while 42
// becomes "42" and true becomes "true".
std::string asText(const Json::Value& value) {
  if (value.isArray() || value.isObject()) return {};
  return value.asString();
}

bool asFlag(const Json::Value& value) {
  if (value.isBool()) return value.asBool();
  // Both integer checks are needed: this one refuses negative numbers, the next one values above
  // the signed range.
  if (value.isUInt64()) return value.asUInt64() != 0;
  if (value.isInt64()) return value.asInt64() != 0;
  if (value.isDouble()) return value.asDouble() != 0.0;
  return false;
}

// Elements are compared as text, so the number 42 matches "42".
bool jsonArrayContains(const Json::Value& array, const std::string& text) {
  if (!array.isArray()) return false;
  for (const Json::Value& element : array) {
    if (!element.isArray() && !element.isObject() && element.asString() == text) return true;
  }
  return false;
}

// Drops each matching element, not just the first, and keeps the others in order, nested arrays
// and objects included. Anything but an array gives an empty array.
Json::Value jsonArrayWithout(const Json::Value& array, const std::string& text) {
  Json::Value out(Json::arrayValue);
  if (!array.isArray()) return out;
  for (const Json::Value& element : array) {
    if (!element.isArray() && !element.isObject() && element.asString() == text) continue;
    out.append(element);
  }
  return out;
}

}  // namespace server
