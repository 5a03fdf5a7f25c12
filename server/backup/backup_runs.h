// Backup runs: one snapshot of the whole data directory published into the
// backup store as a Varn channel named after the UTC time, the pruning of
// old snapshots, the listing, the record of the last run, and the lock that
// keeps two runs (or a run and a restore) apart.
#pragma once

#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "varn/gc.h"
#include "varn/publish.h"
#include "varn/s3.h"
#include "varn/storage.h"

namespace server {

namespace fs = std::filesystem;

inline constexpr const char* kBackupAlreadyRunning = "a backup is already running";

// "snap-" + the UTC time as "%Y%m%d-%H%M%S": 20 characters that sort by time.
std::string newSnapshotName(std::time_t now);
std::string newSnapshotName();

// The snapshot name of a listed key "channels/<name>/manifest.json", when
// the name is one ("snap-" and 20 characters).
bool snapshotNameOfKey(const std::string& key, std::string& name);

// The lock of the data directory, held with flock on the folder itself (so
// that no lock file ends up in a snapshot). Every backup run, pruning and
// restore holds it; it goes with the object.
class RunLock {
 public:
  RunLock() = default;
  ~RunLock();
  RunLock(RunLock&& other) noexcept;
  RunLock& operator=(RunLock&& other) noexcept;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  // Takes the lock without waiting: false with kBackupAlreadyRunning when
  // another holder has it, or with the reason when the folder cannot be
  // opened.
  bool acquire(const fs::path& dataDir, std::string& err);
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A run publishes a frozen copy of the data directory that it makes inside
// it, in a folder of this prefix and six more characters; such folders are
// never part of a snapshot.
inline constexpr const char* kFrozenCopyPrefix = ".backup-run-";
bool isFrozenCopyName(const std::string& name);

// backup-state.json: the result of the last run that reached publishing.
struct BackupState {
  std::string snapshot;
  bool ok = false;
  std::string error;
  std::string finishedAt;  // "%Y-%m-%dT%H:%M:%SZ"
};

fs::path backupStatePath(const fs::path& dataDir);
// Writes the state with schema_version 1 and finished_at now; false when
// the write failed.
bool writeBackupState(const fs::path& dataDir, const std::string& snapshot, bool ok,
                      const std::string& error);
// What is told when backup-state.json could not be written, error the errno.
std::string unrecordedText(const fs::path& dataDir, int error);
// False when the file is missing, does not parse, or a member has another
// type; absent members read as empty text and false.
bool loadBackupState(const fs::path& dataDir, BackupState& state);

struct BackupRunResult {
  std::string snapshot;  // the name used (also when publishing failed)
  varn::PublishStats stats;
  // When backup-state.json could not take the run's result (a full disk):
  // why, and the result as it would have been recorded.
  std::string unrecorded;
  BackupState state;
};

// How long a run waits for the data directory's document locks by default:
// as long as a change of the server waits for its lock.
inline constexpr std::chrono::milliseconds kBackupLockWait{10000};

struct BackupRunOptions {
  varn::TransferLimits limits;  // of the bucket requests
  // Called on the run's thread once the copy of the directory stands and no
  // document lock is held any more (before the upload); may be empty.
  std::function<void()> frozenCopyMade;
  // The copy of the directory is made while every document lock is held,
  // and every write of the directory waits meanwhile: a lock held elsewhere
  // (another process, a long change) is waited for this long, then the run
  // fails and gives back what it took.
  std::chrono::milliseconds lockWait = kBackupLockWait;
};

// One run under the held lock: loads the settings, composes the store,
// publishes the data directory as the snapshot (requestedName, or a new
// name when it is empty), prunes to the schedule's keep and records the
// outcome in backup-state.json. True when the snapshot was published,
// whatever pruning did. The engine must have been started. A snapshot holds
// the records, never the uploads under way or the temporary files of writes.
bool runBackup(const fs::path& dataDir, const RunLock& lock, const std::string& requestedName,
               BackupRunResult& result, std::string& err, const BackupRunOptions& options = {});

// The snapshot names of the store, oldest first.
bool listSnapshots(varn::StorageProvider& store, std::vector<std::string>& names, std::string& err);

enum class PruneStage { List, Delete, Collect };

struct PruneReport {
  std::size_t kept = 0;
  std::size_t removed = 0;
  varn::GcStats gc;
  PruneStage failedAt = PruneStage::List;  // meaningful when pruning failed
  std::string failedSnapshot;              // the deletion that failed
};

struct PruneOptions {
  int keep = 0;  // snapshots kept; below 1 nothing is pruned
  // Unused chunks that changed less than this many seconds ago are kept: the
  // lock keeps the runs of one data directory apart, but nothing keeps apart
  // two data directories that back up into one bucket, and a run uploads its
  // chunks before the manifest that uses them.
  std::int64_t graceSeconds = varn::kDefaultGcGraceSeconds;
  std::function<void(const std::string&)> onRemoved;  // told each removed name
};

// Deletes the oldest snapshots beyond keep, then deletes every chunk that no
// remaining snapshot references and that is older than the grace. keep
// below 1 does nothing and succeeds. Call it only under the held lock.
bool pruneSnapshots(varn::StorageProvider& store, const RunLock& lock, const PruneOptions& options,
                    PruneReport& report, std::string& err);

// The "stats" of a snapshot's manifest.
struct SnapshotStats {
  std::int64_t files = 0;
  std::int64_t totalBytes = 0;
};
enum class ManifestRead { Ok, FetchFailed, Unreadable };
ManifestRead readSnapshotStats(varn::StorageProvider& store, const std::string& name,
                               SnapshotStats& stats, std::string& err);

}  // namespace server
