// Where a restore writes, and what it leaves when it stops. A data
// directory that does not exist yet is restored into a staging folder
// beside it (".<name>.restoring"), which is renamed into place once it is
// whole; one that exists and is empty (a mount point, say) is restored in
// place. Either way the folder written gets a marker file first and loses it
// last: while the marker is there the folder holds an unfinished restore,
// the server refuses to start on it, and the next restore into the same
// data directory takes it over. A restore that fails removes what it wrote.
#pragma once

#include <filesystem>
#include <string>

#include "backup_runs.h"
#include "store/server_lock.h"

namespace server {

namespace fs = std::filesystem;

// The marker of an unfinished restore; it names the snapshot.
inline constexpr const char* kRestoreMarker = ".restore-unfinished.json";

// The staging folder of a restore into dataDir.
fs::path restoreStagingFolder(const fs::path& dataDir);

// True, with the line to print, when an unfinished restore left dataDir or
// its staging folder: the server does not start on it.
bool unfinishedRestore(const fs::path& dataDir, std::string& refusal);

// True when a restore may write dataDir: it is missing, an empty folder (a
// stopped server's lock files aside), or holds only an unfinished restore's
// leftovers, and a folder that is there belongs to this process's user or
// the system administrator; false with the line to print (a server runs on
// it, not a folder, not empty, another user's, cannot be read). Nothing is
// written.
bool restoreTargetUsable(const fs::path& dataDir, std::string& err);

class RestoreTarget {
 public:
  RestoreTarget() = default;
  // Removes what it wrote unless finish() succeeded.
  ~RestoreTarget();
  RestoreTarget(const RestoreTarget&) = delete;
  RestoreTarget& operator=(const RestoreTarget&) = delete;

  // Checks dataDir (missing, empty, or holding only an unfinished restore's
  // leftovers), takes the folder the restore writes with the data
  // directory's lock, clears an earlier restore's leftovers in it and writes
  // the marker. False with the line to print; nothing is written then
  // except the parent folders of dataDir.
  bool begin(const fs::path& dataDir, const std::string& snapshot, std::string& err);

  // The folder the files go into: the staging folder or dataDir itself.
  const fs::path& folder() const { return folder_; }

  // Puts the whole restore in place: flushes it to disk, renames the
  // staging folder to dataDir, and removes the marker last. False with the
  // line to print; what was written is then removed (by the destructor).
  bool finish(std::string& err);

  // Removes what the restore wrote: the staging folder, or everything in
  // dataDir (but the lock files of a server) with the marker last. False
  // with the reason when some of it stays (the next restore takes it over).
  bool discard(std::string& err);

 private:
  bool clearExceptMarker(std::string& reason) const;
  bool writeMarker(const std::string& snapshot, std::string& err) const;

  fs::path dataDir_;
  fs::path folder_;
  bool staged_ = false;  // folder_ is the staging folder
  bool active_ = false;  // something may have been written that finish() has not placed
  RunLock lock_;
  ServerLock serverLock_;
};

}  // namespace server
