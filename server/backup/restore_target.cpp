#include "restore_target.h"

#include <fcntl.h>
#include <json/value.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "json_text.h"
#include "platform/open_beneath.h"
#include "store/data_paths.h"
#include "store/documents.h"
#include "store/server_lock.h"
#include "store/text_rules.h"

namespace server {

namespace {

// What a folder a restore may write holds.
enum class Holds {
  kNothing,    // missing
  kEmpty,      // an empty folder, or one with only a server's lock file
  kLeftovers,  // a folder with the marker: an unfinished restore's
  // a folder with nothing but temporary files of the document store: a
  // restore's whose marker was never put in place (or a write cut short),
  // which a restore takes over and a server does not count as a restore's
  kMarkerBegun,
  kOther,  // a folder with anything else
  kNotFolder,
  kUnreadable,  // reason says why
};

bool isRegularFile(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A lock file of a server's data directory: a restore neither counts it as
// data nor removes it, since a process may hold it.
bool isLockFile(const fs::path& dir, const std::string& name) {
  return (name == ServerLock::kFileName || name == DocumentStore::kLockFileName) &&
         isRegularFile(dir / name);
}

Holds whatIsIn(const fs::path& dir, bool followLink, std::string& reason) {
  struct stat st {};
  if ((followLink ? ::stat(dir.c_str(), &st) : ::lstat(dir.c_str(), &st)) != 0) {
    if (errno == ENOENT) return Holds::kNothing;
    reason = std::strerror(errno);
    return Holds::kUnreadable;
  }
  if (!S_ISDIR(st.st_mode)) return Holds::kNotFolder;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    reason = ec.message();
    return Holds::kUnreadable;
  }
  // A stopped server leaves its lock files behind (which "rm -r dir/*"
  // does not remove either); a folder holding nothing else is as good as
  // empty. Whether a server still holds it is asked by the caller. A
  // restore killed while it wrote its marker leaves the marker's temporary
  // file alone beside them.
  bool onlyLockFiles = true;
  bool onlyTempFiles = true;  // besides lock files
  for (const fs::directory_iterator end; onlyTempFiles && !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (isLockFile(dir, name)) continue;
    onlyLockFiles = false;
    onlyTempFiles = isTempFileName(name) && isRegularFile(dir / name);
  }
  if (ec) {
    reason = ec.message();
    return Holds::kUnreadable;
  }
  if (onlyLockFiles) return Holds::kEmpty;
  if (isRegularFile(dir / kRestoreMarker)) return Holds::kLeftovers;
  return onlyTempFiles ? Holds::kMarkerBegun : Holds::kOther;
}

// Whether a server runs on dataDir now: it holds the lock file there. False
// when there is no lock file (a server that starts takes its lock first). A
// restore in place holds that lock too, and the data directory's own: it is
// named as what it is.
bool serverHolds(const fs::path& dataDir, std::string& refusal) {
  if (!isRegularFile(dataDir / ServerLock::kFileName)) return false;
  {
    RunLock run;
    std::string busy;
    if (!run.acquire(dataDir, busy) && busy == kBackupAlreadyRunning) {
      refusal = "restore: another restore or a backup is using " + dataDir.string();
      return true;
    }
  }
  ServerLock probe;
  if (probe.take(dataDir, refusal)) return false;
  refusal = "restore: " + refusal + " - stop it before restoring into " + dataDir.string();
  return true;
}

// The snapshot the marker in dir names, or "a snapshot".
std::string markedSnapshot(const fs::path& dir) {
  Json::Value doc;
  if (loadJsonDocument(dir / kRestoreMarker, doc) && doc.isObject() && doc["snapshot"].isString() &&
      isSnapshotName(doc["snapshot"].asString()))
    return doc["snapshot"].asString();
  return "a snapshot";
}

// Makes a file's or folder's content durable.
bool flushEntry(const fs::path& path, int flags, std::string& reason) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    reason = path.string() + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  ::close(fd);
  return true;
}

// Makes dir durable; with everything, first all that is below it: each file,
// and each folder once what it holds is. Only what the restore wrote is
// waited for, never what other programs have written elsewhere on the disk.
bool flushFolder(const fs::path& dir, bool everything, std::string& reason) {
  if (everything) {
    std::vector<fs::path> folders;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code typeError;
      const fs::file_status status = it->symlink_status(typeError);
      if (fs::is_directory(status)) {
        folders.push_back(it->path());
      } else if (fs::is_regular_file(status) && !flushEntry(it->path(), O_RDONLY, reason)) {
        return false;
      }
    }
    if (ec) {
      reason = dir.string() + ": " + ec.message();
      return false;
    }
    // The deepest first: a folder's entry in its parent follows its own.
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
      if (!flushEntry(*folder, O_RDONLY | O_DIRECTORY, reason)) return false;
    }
  }
  return flushEntry(dir, O_RDONLY | O_DIRECTORY, reason);
}

// Removes the entry name of dir and everything in it.
bool removeEntry(const fs::path& dir, const std::string& name, std::string& reason) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    reason = std::strerror(errno);
    return false;
  }
  const bool removed = platform::removeTreeAt(fd, name, &reason);
  ::close(fd);
  return removed;
}

// A folder the restore writes into in place is made 0700, but its owner may
// still rename and replace what is in it (an admin's record, a token): one
// that belongs to another user than this process's and the system
// administrator's is refused.
bool ownFolder(const fs::path& dir, std::string& err) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    err = "cannot read " + dir.string() + ": " + std::strerror(errno);
    return false;
  }
  if (st.st_uid == ::geteuid() || st.st_uid == 0) return true;
  err = "restore target " + dir.string() + " belongs to another user (uid " +
        std::to_string(st.st_uid) +
        "), who could change what is restored - run the restore as that user, or into a folder of "
        "this user's own";
  return false;
}

std::string notEmpty(const fs::path& dir) {
  return "restore target " + dir.string() + " is not empty - refusing to overwrite a data dir";
}

}  // namespace

fs::path restoreStagingFolder(const fs::path& dataDir) {
  const fs::path clean = dataDir.lexically_normal();
  const fs::path name = clean.has_filename() ? clean.filename() : clean.parent_path().filename();
  const fs::path parent =
      clean.has_filename() ? clean.parent_path() : clean.parent_path().parent_path();
  return parent / ("." + name.string() + ".restoring");
}

bool unfinishedRestore(const fs::path& dataDir, std::string& refusal) {
  std::string reason;
  const Holds target = whatIsIn(dataDir, true, reason);
  if (target == Holds::kLeftovers) {
    refusal = "data dir " + dataDir.string() + " holds an unfinished restore of " +
              markedSnapshot(dataDir) +
              " - run the restore again to finish it, or remove the folder to start afresh";
    return true;
  }
  const fs::path staging = restoreStagingFolder(dataDir);
  if (target == Holds::kNothing && whatIsIn(staging, false, reason) == Holds::kLeftovers) {
    refusal = "an unfinished restore of " + markedSnapshot(staging) + " into data dir " +
              dataDir.string() + " left " + staging.string() +
              " - run the restore again to finish it, or remove " + staging.string() +
              " to start afresh";
    return true;
  }
  return false;
}

bool restoreTargetUsable(const fs::path& dataDir, std::string& err) {
  std::string reason;
  if (serverHolds(dataDir, err)) return false;
  switch (whatIsIn(dataDir, true, reason)) {
    case Holds::kNothing:
      return true;
    case Holds::kEmpty:
    case Holds::kLeftovers:
    case Holds::kMarkerBegun:
      return ownFolder(dataDir, err);
    case Holds::kOther:
      err = notEmpty(dataDir);
      return false;
    case Holds::kNotFolder:
      err = "restore target " + dataDir.string() + " is not a folder";
      return false;
    case Holds::kUnreadable:
      err = "cannot read " + dataDir.string() + ": " + reason;
      return false;
  }
  return false;
}

RestoreTarget::~RestoreTarget() {
  std::string ignored;
  discard(ignored);
}

bool RestoreTarget::begin(const fs::path& dataDir, const std::string& snapshot, std::string& err) {
  dataDir_ = dataDir;
  const fs::path staging = restoreStagingFolder(dataDir);
  std::string reason;
  if (!restoreTargetUsable(dataDir, err)) return false;
  staged_ = whatIsIn(dataDir, true, reason) == Holds::kNothing;
  folder_ = staged_ ? staging : dataDir;

  if (!makeFolders(dataDir.parent_path())) {
    err = "restore failed: cannot create " + dataDir.parent_path().string();
    return false;
  }
  if (staged_ && ::mkdir(staging.c_str(), kFolderMode) != 0 && errno != EEXIST) {
    err = "restore failed: cannot create " + staging.string() + ": " + std::strerror(errno);
    return false;
  }
  // The folder written is owner-only before the first file arrives, also
  // when it was there already: the restored documents hold secrets.
  // A staging folder is never a link; a data directory may be one to where
  // the operator keeps it.
  struct stat st {};
  if ((staged_ ? ::lstat(folder_.c_str(), &st) : ::stat(folder_.c_str(), &st)) != 0 ||
      !S_ISDIR(st.st_mode)) {
    err = "restore failed: " + folder_.string() + " is not a folder";
    return false;
  }
  // The restore holds the server's lock in the folder it writes in place
  // (making the lock file when there is none) from before its marker until
  // it ends, so that no server starts on its files, not even one that
  // starts before the marker is there.
  if (!staged_ && !serverLock_.take(folder_, reason)) {
    // Busy: a server runs there. Otherwise the lock file cannot be made.
    err = reason.rfind("another quillbeckd serves ", 0) == 0
              ? "restore: " + reason + " - stop it before restoring into " + dataDir.string()
              : "restore failed: " + reason;
    return false;
  }
  if (!lock_.acquire(folder_, err)) {
    if (err == kBackupAlreadyRunning)
      err = "restore: another restore or a backup is using " + folder_.string();
    else
      err = "restore: " + err;
    return false;
  }
  if (::chmod(folder_.c_str(), kFolderMode) != 0) {
    err = "restore failed: cannot make " + folder_.string() + " private";
    return false;
  }
  // Under the lock, the folder holds nothing, or only what an unfinished
  // restore left, which is taken over: it goes, all but its marker.
  switch (whatIsIn(folder_, !staged_, reason)) {
    case Holds::kEmpty:
    case Holds::kLeftovers:
    case Holds::kMarkerBegun:
      break;
    case Holds::kUnreadable:
      err = "cannot read " + folder_.string() + ": " + reason;
      return false;
    default:
      err = staged_ ? "restore failed: " + staging.string() +
                          " is in the way and holds files that are not a restore's - move it "
                          "away"
                    : notEmpty(dataDir);
      return false;
  }
  active_ = true;
  if (!clearExceptMarker(reason)) {
    err = "restore failed: cannot clear " + folder_.string() + " (" + reason + ")";
    return false;
  }
  if (!writeMarker(snapshot, err)) return false;
  // A staging folder that an earlier restore left beside a data directory
  // that is restored in place now would only stop the server later.
  if (!staged_ && whatIsIn(staging, false, reason) == Holds::kLeftovers) {
    RunLock leftover;
    if (leftover.acquire(staging, reason))
      removeEntry(staging.parent_path(), staging.filename().string(), reason);
  }
  return true;
}

bool RestoreTarget::clearExceptMarker(std::string& reason) const {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() != kRestoreMarker &&
        !isLockFile(folder_, it->path().filename().string()))
      names.push_back(it->path().filename().string());
  if (ec) {
    reason = ec.message();
    return false;
  }
  for (const std::string& name : names) {
    if (!removeEntry(folder_, name, reason)) {
      reason = name + ": " + reason;
      return false;
    }
  }
  return true;
}

bool RestoreTarget::writeMarker(const std::string& snapshot, std::string& err) const {
  Json::Value doc(Json::objectValue);
  doc["snapshot"] = snapshot;
  doc["started_at"] = isoTimeNow();
  if (writeJsonDocument(folder_ / kRestoreMarker, doc, kSecretFileMode)) return true;
  err = "restore failed: cannot write " + (folder_ / kRestoreMarker).string() + ": " +
        std::strerror(errno);
  return false;
}

bool RestoreTarget::finish(std::string& err) {
  std::string reason;
  if (!flushFolder(folder_, true, reason)) {
    err = "restore failed: cannot flush " + folder_.string() + " to disk: " + reason;
    return false;
  }
  if (staged_) {
    // Replaces a data directory made empty meanwhile; one that holds
    // anything now is not touched.
    if (::rename(folder_.c_str(), dataDir_.c_str()) != 0) {
      err = "restore failed: cannot put " + folder_.string() + " in place of " + dataDir_.string() +
            ": " + std::strerror(errno);
      return false;
    }
    folder_ = dataDir_;
    staged_ = false;
    flushFolder(dataDir_.parent_path(), false, reason);
  }
  if (::unlink((folder_ / kRestoreMarker).c_str()) != 0 && errno != ENOENT) {
    err = "restore failed: cannot remove " + (folder_ / kRestoreMarker).string() + ": " +
          std::strerror(errno);
    return false;
  }
  flushFolder(folder_, false, reason);
  active_ = false;
  return true;
}

bool RestoreTarget::discard(std::string& err) {
  if (!active_) return true;
  std::string reason;
  bool removed;
  if (staged_) {
    removed = removeEntry(folder_.parent_path(), folder_.filename().string(), reason);
  } else {
    // Everything the restore wrote, the marker last.
    removed = clearExceptMarker(reason);
    if (removed && ::unlink((folder_ / kRestoreMarker).c_str()) != 0 && errno != ENOENT) {
      reason = std::strerror(errno);
      removed = false;
    }
  }
  if (!removed) {
    err = "what it wrote in " + folder_.string() + " could not be removed (" + reason +
          "); the next restore into " + dataDir_.string() + " takes it over";
    return false;
  }
  active_ = false;
  return true;
}

}  // namespace server
