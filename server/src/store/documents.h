// The stored documents: one JSON document per record, written whole and
// atomically, read through a cache that notices every change of the file,
// and changed only under that document's lock.
//
// Lock discipline: every read-change-write and every delete of a stored
// document goes through DocumentStore::change, create or remove, which hold
// the document's lock for the whole cycle. A change that must see several
// documents stand still (an admin count, a redemption) takes lockStore()
// first and then changes documents one at a time; nothing takes the store
// lock while it holds a document lock. Once a store shares its locks with
// the data directory (shareLocks), the same locks keep other processes out
// too: the server and the offline commands on one data directory take them
// alike.
//
// How long a thread waits for a lock is a property of the thread
// (LockWaitScope): an event-loop thread never waits, so a lock that is not
// free at once ends the attempt with LockBusy; a worker that serves a
// request waits until a deadline for its first lock; every other thread
// (offline commands, backups) waits as long as it takes.
#pragma once

#include <json/value.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace server {

namespace fs = std::filesystem;

// Mode of a document that holds a secret or the hash of one (tokens,
// invites, settings with keys); every other document is written 0644.
constexpr mode_t kSecretFileMode = 0600;
constexpr mode_t kPlainFileMode = 0644;

// Stores the bytes as the whole content of the file: a temporary file in the
// same folder is written, flushed to disk, given the mode and renamed over
// the target, and the folder is flushed after the rename. Readers see the
// old or the new content, never a part. A failed write removes its temporary
// file and leaves the target as it was. Missing folders are made. With
// tempFolder the temporary file is made there instead (on the same file
// system), so that a write cut short never leaves it beside the target.
// Temporary names are short and of fixed length, so any valid name can be
// stored. After a failure errno tells why (ENOSPC for a full disk).
bool writeFileAtomic(const fs::path& path, const void* bytes, std::size_t length,
                     mode_t mode = kPlainFileMode, const fs::path& tempFolder = {});
bool writeFileAtomic(const fs::path& path, std::string_view bytes, mode_t mode = kPlainFileMode,
                     const fs::path& tempFolder = {});

// The two halves of writeFileAtomic for content that arrives piece by piece:
// makeTempFile creates a new empty file with a short name of fixed length in
// the folder (made when missing) and returns its descriptor (-1 on failure)
// and name; placeTempFile gives the written file the mode, flushes it, renames
// it over the target and flushes the target's folder, and removes it on any
// failure.
int makeTempFile(const fs::path& folder, std::string& name);
bool placeTempFile(const std::string& tempName, const fs::path& path, mode_t mode);
// Whether a file name has the form of makeTempFile's names (".tmp~" and six
// more characters, or the ".tmp." and six letters and digits of earlier
// versions): what a write cut short leaves behind. No record's file has it.
bool isTempFileName(std::string_view name);

// The stored JSON style: jsoncpp's styled output (a tab per level, keys in
// byte order, a line feed at the end).
std::string styledJson(const Json::Value& value);

// Parses JSON text; false when it is not JSON or nests deeper than
// kMaxJsonDepth. readJson tells the two apart, and with why says where the
// text stops being JSON ("line 3, column 5: Missing ',' or '}' in object
// declaration"). out is left as it was on failure. Each thread keeps one
// reader for all its calls.
constexpr int kMaxJsonDepth = 64;
enum class JsonRead { kRead, kNotJson, kTooDeep };
JsonRead readJson(std::string_view text, Json::Value& out, std::string* why = nullptr);
bool parseJson(std::string_view text, Json::Value& out);
// readJson for text that must be one JSON value and nothing else (a request
// body): text after the value other than blanks and comments (a second
// document, a NUL byte, any trailing word) makes it kNotJson.
JsonRead readSoleJson(std::string_view text, Json::Value& out);

bool fileExists(const fs::path& path);
// Removes a file and reports whether it is gone afterwards (a file that was
// not there counts as gone).
bool removeFile(const fs::path& path);

// The version of a stored document: the first 12 hexadecimal digits (48
// bits) of the BLAKE3 hash of its bytes as stored. Clients get it as an ETag
// and send it back in If-Match; nothing is ever read out of it. It is short
// because every entry of a long list carries one (10,000 channels list in
// about 1 MB); a change made over an outdated version is taken for a current
// one once in 2^48 changes.
constexpr std::size_t kDocumentVersionDigits = 12;
std::string documentVersion(std::string_view bytes);

// The versions a change may find (the values of an If-Match header). A check
// without any version accepts everything; "*" accepts any version of a
// document that exists.
struct VersionCheck {
  bool anyVersion = false;
  std::vector<std::string> versions;

  bool active() const { return anyVersion || !versions.empty(); }
  bool accepts(const std::string& version) const;
};

// A stored document as one read found it.
struct StoredDocument {
  enum class State { kRead, kAbsent, kUnreadable };
  State state = State::kAbsent;
  // kRead: the parsed document (any JSON value) and its version.
  std::shared_ptr<const Json::Value> doc;
  std::string version;
  // kUnreadable: what to tell, naming the file inside the data directory and
  // the reason: "users/carol.json cannot be read (<reason>) - fix or remove it".
  std::string problem;
};

// A stored record as one read found it: read into its typed form, absent,
// or there but unreadable (not JSON, a folder in its place, a member of the
// wrong type), with the message that names the file and the reason.
enum class RecordRead { kRead, kAbsent, kUnreadable };

// What an edit of DocumentStore::change decides.
enum class Edit { kStore, kKeep };
// How a change ended: the edited document was stored, kept as it was (the
// edit said so), the document does not exist, it exists but does not load
// as a JSON object (the edit did not run and the file stays as it is), its
// version is not one the change accepts (nothing ran), or the write failed.
enum class Changed { kStored, kKept, kMissing, kUnreadable, kOutdated, kFailed };

// How a change is made, besides its edit.
struct ChangeOptions {
  mode_t mode = kPlainFileMode;
  // A document that does not exist is handed to the edit as null, so that
  // the edit may make it (else the change ends kMissing). A document that
  // exists but does not read is never taken for a missing one.
  bool make = false;
  // The versions the stored document must have; a document that does not
  // exist has none. Checked under the document's lock.
  VersionCheck expected;
  // The document's text; null: the stored style (styledJson).
  std::string (*format)(const Json::Value&) = nullptr;
};

// What a change found and left: the outcome, the version the document has
// afterwards (stored, kept or outdated), and for kUnreadable the message
// (StoredDocument::problem).
struct ChangeResult {
  Changed outcome = Changed::kMissing;
  std::string version;
  std::string problem;
  int error = 0;  // kFailed: the errno of the failed write
};
enum class Created { kCreated, kExists, kFailed };
// How a removal ended; kOutdated and kUnreadable only with a version check:
// the stored document is not a version it accepts (or there is none), or it
// cannot be read, and stays.
enum class Removed { kRemoved, kMissing, kFailed, kOutdated, kUnreadable };

class DocumentStore;

// Thrown by a lock that the thread may not wait for (or may not wait for any
// longer): on an event-loop thread when the lock is held elsewhere, on a
// worker when its deadline passed. Nothing has been taken when it is thrown;
// the caller that set the thread's waiting rule catches it.
class LockBusy : public std::exception {
 public:
  const char* what() const noexcept override { return "the document lock is busy"; }
};

// How the locks taken on this thread wait while the scope lasts; the rule
// before it comes back when the scope ends. kNever: a busy lock throws
// LockBusy at once. kUntil: every lock the change takes waits until the
// deadline and then throws LockBusy, as long as the change has written
// nothing; once the thread has begun to write (changeBegun), every later
// lock waits as long as it takes, so that a change is never left half done.
// kAlways: every lock waits.
class LockWaitScope {
 public:
  enum class Rule { kAlways, kNever, kUntil };
  using Deadline = std::chrono::steady_clock::time_point;
  explicit LockWaitScope(Rule rule, Deadline deadline = {});
  ~LockWaitScope();
  LockWaitScope(const LockWaitScope&) = delete;
  LockWaitScope& operator=(const LockWaitScope&) = delete;

  // Tells the thread's rule that a stored file is about to be written,
  // replaced or removed: from here on its locks no longer run out of time.
  // Every write of the store calls it.
  static void changeBegun();

  // Whether the thread may wait at all (it is no event-loop thread).
  static bool mayWait();
  // Takes a lock that guards no document (work that one thread does for
  // many) as the thread's rule says for the store's locks: at once, until
  // the deadline, or as long as it takes. Throws LockBusy where the thread
  // may not wait for it (any longer).
  static std::unique_lock<std::timed_mutex> take(std::timed_mutex& mutex);

 private:
  friend class DocumentStore;
  struct State {
    Rule rule = Rule::kAlways;
    Deadline deadline{};
  };
  static State& current();
  State saved_;
};

// A held document or store lock; released when the object goes.
class DocumentLock {
 public:
  DocumentLock() = default;
  ~DocumentLock();
  DocumentLock(DocumentLock&& other) noexcept;
  DocumentLock& operator=(DocumentLock&& other) noexcept;
  DocumentLock(const DocumentLock&) = delete;
  DocumentLock& operator=(const DocumentLock&) = delete;

  bool owns_lock() const { return store_ != nullptr; }

 private:
  friend class DocumentStore;
  DocumentLock(DocumentStore* store, std::size_t slot) : store_(store), slot_(slot) {}
  DocumentStore* store_ = nullptr;
  std::size_t slot_ = 0;
};

class DocumentStore {
 public:
  // Wall-clock seconds; the cache takes a file changed within a second of
  // this time as not yet settled.
  using Clock = std::function<std::int64_t()>;
  explicit DocumentStore(Clock clock = {});
  ~DocumentStore();
  DocumentStore(const DocumentStore&) = delete;
  DocumentStore& operator=(const DocumentStore&) = delete;

  // The parsed document of a file, shared between callers and parsed again
  // only when the file changed: a file is taken as unchanged while its
  // inode, size and modification and change times are the same and it was
  // not changed within a second of being read (a change in the same clock
  // tick would not show in the times). Null when the file does not load.
  std::shared_ptr<const Json::Value> loadShared(const fs::path& path);
  // False when the file cannot be opened or does not parse; a missing and
  // a damaged document look alike.
  bool load(const fs::path& path, Json::Value& out);
  // The same for a document that must be a JSON object.
  bool loadObject(const fs::path& path, Json::Value& out);
  // The document with its version, or whether it is missing or there but not
  // readable (and why); from the cache where it can.
  StoredDocument read(const fs::path& path);
  // What to tell of a document that is there but does not read as what it
  // must be: "users/carol.json cannot be read (<reason>) - fix or remove it",
  // the file named by its path inside the data directory.
  std::string unreadableText(const fs::path& path, const std::string& reason) const;
  // A document as messages name it: its path inside the data directory.
  std::string documentName(const fs::path& path) const;
  // The record at path read by parse (a record parser: false with the
  // reason when the document is no such record); problem gets
  // unreadableText when it is there but does not read.
  template <typename Record>
  RecordRead readRecord(const fs::path& path,
                        bool (*parse)(const Json::Value&, Record&, std::string&), Record& record,
                        std::string& problem) {
    const StoredDocument stored = read(path);
    if (stored.state == StoredDocument::State::kAbsent) return RecordRead::kAbsent;
    if (stored.state == StoredDocument::State::kUnreadable) {
      problem = stored.problem;
      return RecordRead::kUnreadable;
    }
    std::string reason;
    if (!parse(*stored.doc, record, reason)) {
      problem = unreadableText(path, reason);
      return RecordRead::kUnreadable;
    }
    return RecordRead::kRead;
  }
  // The entries of a folder that stand where records do: every name that
  // ends ".json", whatever is there (a file, a folder, a pipe), so that one
  // that cannot be read is seen as well.
  std::vector<fs::path> recordEntries(const fs::path& dir) const;

  // The records of a folder: regular files whose extension is exactly
  // ".json", in the order the file system lists them; empty when the folder
  // cannot be opened. Read again only when the folder's entries changed.
  std::shared_ptr<const std::vector<fs::path>> listShared(const fs::path& dir);
  std::vector<fs::path> list(const fs::path& dir);

  // Read-change-write of one document under its lock: the document is
  // loaded (it must be a JSON object), handed to edit and stored when edit
  // says so. A document that exists but does not load is left as it is
  // (kUnreadable).
  Changed change(const fs::path& path, const std::function<Edit(Json::Value&)>& edit,
                 mode_t mode = kPlainFileMode);
  // The same, but a document that does not exist is handed to edit as a
  // null value, so that edit may make it. One that exists but does not load
  // as a JSON object is left as it is (kUnreadable).
  Changed changeOrMake(const fs::path& path, const std::function<Edit(Json::Value&)>& edit,
                       mode_t mode = kPlainFileMode);
  // Every change of a document ends here: under the document's lock, the
  // stored version is checked against options.expected, the document handed
  // to edit and written back as options say.
  ChangeResult changeDocument(const fs::path& path, const std::function<Edit(Json::Value&)>& edit,
                              const ChangeOptions& options);
  // Stores a new record unless a file of that name exists.
  Created create(const fs::path& path, const Json::Value& doc, mode_t mode = kPlainFileMode);
  // Stores the whole document, whatever was there.
  bool put(const fs::path& path, const Json::Value& doc, mode_t mode = kPlainFileMode);
  // Removes a document under its lock; a change waiting for the lock then
  // finds it gone.
  Removed remove(const fs::path& path);
  // The same, made only while the stored document is a version that
  // expected accepts (checked under the lock; without a check, as above).
  // problem gets the message of kUnreadable.
  Removed remove(const fs::path& path, const VersionCheck& expected, std::string& problem);

  // The lock of one document (recursive: a thread may take it again). Its
  // release leaves errno as it was, so that a failed write still tells why
  // once its lock is given back.
  // Waits as the thread's LockWaitScope says, and throws LockBusy where it
  // may not wait.
  [[nodiscard]] DocumentLock lockDocument(const fs::path& path);
  // The lock of changes that span several documents.
  [[nodiscard]] DocumentLock lockStore();
  // Every lock at once: the store lock, then each document's in a fixed
  // order. While they are held no document changes, in this process or (with
  // shared locks) in any other. Waits as lockStore does.
  [[nodiscard]] std::vector<DocumentLock> lockEverything();
  // The document's lock when it is free at once, else an empty lock; never
  // waits and never throws.
  [[nodiscard]] DocumentLock tryLockDocument(const fs::path& path);

  // Makes the locks hold across processes: each lock also takes its own
  // byte of the lock file kLockFileName in the data directory (an open file
  // description lock, so the threads of one process stay apart by the
  // in-process lock alone). Documents are then named by their path inside
  // dataDir. Call it before the first lock; while the folder does not exist
  // the locks hold in this process only.
  void shareLocks(const fs::path& dataDir);
  // Whether the shared locks keep other processes out: false with the reason
  // ("cannot open <dataDir>/.documents.lock: Is a directory") when the data
  // directory is there but its lock file cannot be opened, so that every
  // lock would hold in this process alone. A data directory that does not
  // exist yet is no fault.
  bool sharedLocksHold(std::string& reason);
  static constexpr const char* kLockFileName = ".documents.lock";

  // What identifies one version of a file or folder.
  struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    bool operator==(const Stamp& o) const;
  };

 private:
  bool isRecent(const Stamp& stamp) const;

  struct CachedDocument {
    Stamp stamp;
    std::shared_ptr<const Json::Value> doc;
    std::string version;
  };
  struct CachedListing {
    Stamp stamp;
    std::shared_ptr<const std::vector<fs::path>> records;
  };
  static constexpr std::size_t kLockStripes = 64;
  // The slots of the locks: the document stripes, then the store lock.
  static constexpr std::size_t kStoreSlot = kLockStripes;
  static constexpr std::size_t kLockSlots = kLockStripes + 1;

  friend class DocumentLock;
  std::size_t documentSlot(const fs::path& path) const;
  DocumentLock acquire(std::size_t slot);
  // Takes the slot when that needs no wait; an empty lock otherwise.
  DocumentLock tryAcquire(std::size_t slot);
  void release(std::size_t slot);
  // The slot's byte of the lock file: taken while it is free, else waited
  // for as the rule says (false when the thread may not wait, or not that
  // long); given back with unlockFileSlot.
  bool lockFileSlot(std::size_t slot, LockWaitScope::Rule rule, LockWaitScope::Deadline deadline);
  void unlockFileSlot(std::size_t slot);
  int lockFile();

  Clock clock_;
  std::mutex documentsMutex_;
  std::unordered_map<std::string, CachedDocument> documents_;
  std::uint64_t documentBytes_ = 0;  // file sizes of the cached documents, roughly
  std::mutex listingsMutex_;
  std::unordered_map<std::string, CachedListing> listings_;
  std::array<std::recursive_timed_mutex, kLockSlots> locks_;
  // How often the holder of a slot's mutex has taken it; guarded by it.
  std::array<int, kLockSlots> depth_{};
  fs::path sharedRoot_;       // empty: the locks hold in this process only
  std::mutex lockFileMutex_;  // guards lockFile_
  int lockFile_ = -1;
};

}  // namespace server
