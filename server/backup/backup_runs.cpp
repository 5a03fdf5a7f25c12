#include "backup_runs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "backup_settings.h"
#include "exchange/http_types.h"
#include "json_text.h"
#include "store/data_paths.h"
#include "store/documents.h"
#include "store/server_lock.h"
#include "store/text_rules.h"
#include "varn_engine.h"

namespace server {

namespace {

constexpr const char* kChannelsPrefix = "channels/";
constexpr const char* kManifestSuffix = "/manifest.json";

bool readInt64(const Json::Value& value, std::int64_t& out) {
  if (!value.isIntegral() || !value.isInt64()) return false;
  out = value.asInt64();
  return true;
}

}  // namespace

std::string newSnapshotName(std::time_t now) {
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "snap-%Y%m%d-%H%M%S", &utc);
  return text;
}

std::string newSnapshotName() { return newSnapshotName(std::time(nullptr)); }

bool snapshotNameOfKey(const std::string& key, std::string& name) {
  const std::size_t prefixLen = std::strlen(kChannelsPrefix);
  const std::size_t suffixLen = std::strlen(kManifestSuffix);
  if (key.size() < 24 || key.compare(0, prefixLen, kChannelsPrefix) != 0 ||
      key.compare(key.size() - suffixLen, suffixLen, kManifestSuffix) != 0) {
    return false;
  }
  std::string candidate = key.substr(prefixLen, key.size() - prefixLen - suffixLen);
  if (!isSnapshotName(candidate)) return false;
  name = std::move(candidate);
  return true;
}

RunLock::~RunLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the folder releases its flock
}

RunLock::RunLock(RunLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

RunLock& RunLock::operator=(RunLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool RunLock::acquire(const fs::path& dataDir, std::string& err) {
  if (fd_ >= 0) return true;
  int fd = ::open(dataDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    err = "cannot open the data directory " + dataDir.string() + ": " + std::strerror(errno);
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    err = e == EWOULDBLOCK ? std::string(kBackupAlreadyRunning)
                           : "cannot lock the data directory: " + std::string(std::strerror(e));
    return false;
  }
  fd_ = fd;
  return true;
}

fs::path backupStatePath(const fs::path& dataDir) { return dataDir / "backup-state.json"; }

bool writeBackupState(const fs::path& dataDir, const std::string& snapshot, bool ok,
                      const std::string& error) {
  Json::Value doc(Json::objectValue);
  doc["schema_version"] = 1;
  doc["snapshot"] = snapshot;
  doc["ok"] = ok;
  doc["error"] = error;
  doc["finished_at"] = isoTimeNow();
  return writeJsonDocument(backupStatePath(dataDir), doc, kPlainFileMode);
}

std::string unrecordedText(const fs::path& dataDir, int error) {
  return "the result could not be recorded in " + backupStatePath(dataDir).string() + ": " +
         writeFailureReason(error);
}

bool loadBackupState(const fs::path& dataDir, BackupState& state) {
  Json::Value doc;
  if (!loadJsonDocument(backupStatePath(dataDir), doc) || !doc.isObject()) return false;
  BackupState read;
  struct Text {
    const char* name;
    std::string* out;
  };
  for (const Text& t : {Text{"snapshot", &read.snapshot}, Text{"error", &read.error},
                        Text{"finished_at", &read.finishedAt}}) {
    const Json::Value& value = doc[t.name];
    if (value.isNull()) continue;
    if (!value.isString()) return false;
    *t.out = value.asString();
  }
  const Json::Value& ok = doc["ok"];
  if (!ok.isNull() && !ok.isBool()) return false;
  read.ok = ok.isBool() && ok.asBool();
  state = std::move(read);
  return true;
}

bool isFrozenCopyName(const std::string& name) {
  return name.size() == std::strlen(kFrozenCopyPrefix) + 6 &&
         name.compare(0, std::strlen(kFrozenCopyPrefix), kFrozenCopyPrefix) == 0;
}

namespace {

// A file of a write under way (or cut short): the temporary file of a
// document or of an upload, or of a settings file being saved. It is no
// record, and may still be written in place.
bool isTemporaryName(const std::string& name) {
  return isTempFileName(name) || (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0);
}

bool copyWhole(const fs::path& from, const fs::path& to, std::string& err) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (!ec) return true;
  err = "could not copy " + from.string() + ": " + ec.message();
  return false;
}

// Where in the data directory a folder that is mirrored lies: what is left
// out of a snapshot depends on it.
enum class Place {
  kTop,         // the data directory itself
  kBuilds,      // builds/
  kBuild,       // builds/<id>/
  kBuildFiles,  // builds/<id>/files/ and below: the files of a build, whatever their names
  kOther,
};

Place placeBelow(Place place, const std::string& name) {
  switch (place) {
    case Place::kTop:
      return name == "builds" ? Place::kBuilds : Place::kOther;
    case Place::kBuilds:
      return Place::kBuild;
    case Place::kBuild:
      return name == "files" ? Place::kBuildFiles : Place::kOther;
    case Place::kBuildFiles:
      return Place::kBuildFiles;
    case Place::kOther:
      break;
  }
  return Place::kOther;
}

// What a snapshot leaves out: at the top, the frozen copies of earlier runs
// and the lock files (which hold no data); everywhere but among a build's
// files, the uploads under way (a build's .incoming folder) and temporary
// files of writes, which a restored server would only sweep away.
bool leftOut(Place place, const std::string& name, bool folder) {
  if (place == Place::kTop && (isFrozenCopyName(name) || name == DocumentStore::kLockFileName ||
                               name == ServerLock::kFileName)) {
    return true;
  }
  if (place == Place::kBuildFiles) return false;
  if (place == Place::kBuild && folder && name == ".incoming") return true;
  return !folder && isTemporaryName(name);
}

// Mirrors the folder `from` into `to`: folders are made, regular files
// linked (or copied where a link cannot be made). Entries that vanish
// during the walk (a removal under way) and what leftOut names are left
// out.
bool mirrorFolder(const fs::path& from, const fs::path& to, Place place, std::string& err) {
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return true;
    err = "could not read " + from.string() + ": " + ec.message();
    return false;
  }
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      err = "could not read " + from.string() + ": " + ec.message();
      return false;
    }
    const std::string name = it->path().filename().string();
    std::error_code typeError;
    const fs::file_status status = it->status(typeError);
    if (typeError) continue;  // gone, or a link to nothing
    if (leftOut(place, name, fs::is_directory(status))) continue;
    const fs::path target = to / name;
    if (fs::is_directory(status)) {
      if (::mkdir(target.c_str(), 0700) != 0) {
        err = "could not make " + target.string() + ": " + std::strerror(errno);
        return false;
      }
      if (!mirrorFolder(it->path(), target, placeBelow(place, name), err)) return false;
      continue;
    }
    if (!fs::is_regular_file(status)) continue;
    if (::linkat(AT_FDCWD, it->path().c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      continue;
    }
    if (errno == ENOENT) continue;
    if (!copyWhole(it->path(), target, err)) {
      if (!fs::exists(it->path())) continue;
      return false;
    }
  }
  return true;
}

// Removes the frozen copies that earlier runs left (a run that was killed);
// only runs make them, and the caller holds the run lock.
void removeFrozenCopies(const fs::path& dataDir) {
  std::error_code ec;
  for (fs::directory_iterator it(dataDir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!isFrozenCopyName(it->path().filename().string())) continue;
    std::error_code removeError;
    fs::remove_all(it->path(), removeError);
  }
}

// A wait as it is told: whole seconds, or milliseconds below a second.
std::string waitText(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 != 0) return std::to_string(wait.count()) + " ms";
  return std::to_string(wait.count() / 1000) + " s";
}

// The data directory as it stands at one moment, as a folder of links
// inside it: made while every document lock is held, so that no change of
// this or any other process is half seen, and read afterwards at leisure.
// Documents are only ever replaced whole, never changed in place, so a link
// keeps the version it was made of. Goes with the object.
class FrozenCopy {
 public:
  ~FrozenCopy() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  bool make(const fs::path& dataDir, std::chrono::milliseconds lockWait, std::string& err) {
    std::string name = (dataDir / (std::string(kFrozenCopyPrefix) + "XXXXXX")).string();
    if (!::mkdtemp(name.data())) {
      err = "could not make a folder in the data directory: " + std::string(std::strerror(errno));
      return false;
    }
    path_ = name;
    DocumentStore docs;
    docs.shareLocks(dataDir);
    if (!docs.sharedLocksHold(err)) {
      err += " - no snapshot was made";
      return false;
    }
    std::vector<DocumentLock> held;
    {
      // Every write of the data directory waits while the locks are taken
      // and held, so the run waits for a lock held elsewhere only so long.
      LockWaitScope wait(LockWaitScope::Rule::kUntil, std::chrono::steady_clock::now() + lockWait);
      try {
        held = docs.lockEverything();
      } catch (const LockBusy&) {
        err = "the data directory's documents stayed locked elsewhere for " + waitText(lockWait) +
              " - no snapshot was made; try again later";
        return false;
      }
    }
    return mirrorFolder(dataDir, path_, Place::kTop, err);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

bool runBackup(const fs::path& dataDir, const RunLock& lock, const std::string& requestedName,
               BackupRunResult& result, std::string& err, const BackupRunOptions& options) {
  if (!lock.held()) {
    err = "the data directory is not locked for the backup";
    return false;
  }
  result.snapshot = requestedName.empty() ? newSnapshotName() : requestedName;
  result.stats = {};
  result.unrecorded.clear();
  // The run's result goes into backup-state.json; when it cannot, the run
  // says why, so that the result is not lost without a word.
  auto record = [&](bool ok, const std::string& text) {
    result.state = BackupState{result.snapshot, ok, text, isoTimeNow()};
    if (writeBackupState(dataDir, result.snapshot, ok, text)) return;
    result.unrecorded = unrecordedText(dataDir, errno);
  };
  // A run that cannot begin (settings that do not read, a key file that is
  // missing) is the last result too: whoever asked, or the schedule, finds
  // its reason where the backups are shown. Without settings there is
  // nothing to record.
  BackupSettings settings;
  std::unique_ptr<varn::StorageProvider> store;
  if (loadBackupSettings(dataDir, settings, &err) && !keyFileOpenToOthers(settings.keyFile, err)) {
    store = openBackupStore(settings.s3, settings.keyFile, err, settings.prefix, options.limits);
  }
  if (!store) {
    if (err != kBackupsNotConfigured) record(false, err);
    return false;
  }

  // A snapshot is named by the second it is made in and never replaced: a
  // run that follows another within that second is told so in its own words.
  std::string headErr;
  if (store->head(kChannelsPrefix + result.snapshot + kManifestSuffix, &headErr).exists) {
    err = "a snapshot named " + result.snapshot +
          " is already in the bucket - run the backup again in a second";
    record(false, err);
    return false;
  }
  std::error_code ec;
  const fs::path folder = fs::absolute(dataDir, ec);
  // The snapshot is made of a frozen copy of the directory: writers go on
  // meanwhile, and the snapshot is the directory as it stood at one moment.
  removeFrozenCopies(dataDir);
  FrozenCopy frozen;
  const bool made = frozen.make(ec ? dataDir : folder, options.lockWait, err);
  if (made && options.frozenCopyMade) options.frozenCopyMade();
  if (!made ||
      !engine::publishFolder(*store, frozen.path().string(), result.snapshot, result.stats, err)) {
    record(false, err);
    return false;
  }

  BackupSchedule schedule;
  std::string pruneErr;
  if (loadBackupSchedule(dataDir, schedule) && schedule.keep > 0) {
    PruneOptions prune;
    prune.keep = schedule.keep;
    PruneReport report;
    if (!pruneSnapshots(*store, lock, prune, report, pruneErr)) {
      record(true, "backup ok; prune failed: " + pruneErr);
      return true;
    }
  }
  record(true, "");
  return true;
}

bool listSnapshots(varn::StorageProvider& store, std::vector<std::string>& names,
                   std::string& err) {
  names.clear();
  std::vector<varn::ObjectInfo> listed;
  if (!store.list(kChannelsPrefix, listed, &err)) return false;
  for (const varn::ObjectInfo& info : listed) {
    std::string name;
    if (snapshotNameOfKey(info.key, name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return true;
}

bool pruneSnapshots(varn::StorageProvider& store, const RunLock& lock, const PruneOptions& options,
                    PruneReport& report, std::string& err) {
  report = {};
  if (options.keep < 1) return true;
  if (!lock.held()) {
    err = "the data directory is not locked for pruning";
    return false;
  }
  std::vector<std::string> names;
  if (!listSnapshots(store, names, err)) {
    report.failedAt = PruneStage::List;
    return false;
  }
  const std::size_t kept = static_cast<std::size_t>(options.keep);
  const std::size_t excess = names.size() > kept ? names.size() - kept : 0;
  for (std::size_t i = 0; i < excess; ++i) {
    if (!engine::deleteChannel(store, names[i], err)) {
      report.failedAt = PruneStage::Delete;
      report.failedSnapshot = names[i];
      return false;
    }
    ++report.removed;
    if (options.onRemoved) options.onRemoved(names[i]);
  }
  report.kept = names.size() - excess;
  if (!engine::collectGarbage(store, options.graceSeconds, report.gc, err)) {
    report.failedAt = PruneStage::Collect;
    return false;
  }
  return true;
}

ManifestRead readSnapshotStats(varn::StorageProvider& store, const std::string& name,
                               SnapshotStats& stats, std::string& err) {
  std::string bytes;
  if (!store.get(kChannelsPrefix + name + kManifestSuffix, bytes, &err)) {
    return ManifestRead::FetchFailed;
  }
  Json::Value manifest;
  if (!parseJsonText(bytes, manifest) || !manifest.isObject()) return ManifestRead::Unreadable;
  const Json::Value& s = manifest["stats"];
  SnapshotStats read;
  if (!s.isObject() || !readInt64(s["files"], read.files) ||
      !readInt64(s["total_bytes"], read.totalBytes)) {
    return ManifestRead::Unreadable;
  }
  stats = read;
  return ManifestRead::Ok;
}

}  // namespace server
