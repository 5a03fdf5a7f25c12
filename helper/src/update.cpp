#include "update.h"

#include <fcntl.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include "install_paths.h"
#include "platform/file_lock.h"
#include "platform/folder_identity.h"
#include "platform/in_use.h"
#include "platform/move.h"
#include "platform/own_folder.h"
#include "platform/process.h"
#include "platform/program_files.h"
#include "platform/test_stop.h"
#include "platform/whole_file.h"

namespace helper {
namespace fs = std::filesystem;

namespace {

constexpr int kProgramExitWaitMs = 60000;
// Shortens the wait for the program to end: milliseconds in decimal digits,
// from 1 to the usual sixty seconds; anything else leaves the usual wait.
constexpr char kWaitEnv[] = "QUILLBECK_HELPER_WAIT_MS";
constexpr auto kRetryPause = std::chrono::milliseconds(250);
// About ten seconds for the program's files to be let go after its process
// has ended (and for a sync that writes the folders to finish); two seconds
// for each move after that.
constexpr int kSwapTries = 40;
constexpr int kLockTries = 40;
constexpr int kLaterMoveTries = 8;

// true only when the path is known to exist; an unreadable state counts as
// unknown, never as absent.
int programExitWaitMs() {
  const char* text = std::getenv(kWaitEnv);
  if (!text || !*text) return kProgramExitWaitMs;
  long ms = 0;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9') return kProgramExitWaitMs;
    ms = ms * 10 + (*c - '0');
    if (ms > kProgramExitWaitMs) return kProgramExitWaitMs;
  }
  return ms > 0 ? static_cast<int>(ms) : kProgramExitWaitMs;
}

bool knownToExist(const std::string& path) {
  std::error_code ec;
  bool exists = fs::exists(path, ec);
  return !ec && exists;
}

bool knownToBeMissing(const std::string& path) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(path, ec);
  return st.type() == fs::file_type::not_found;
}

// Builds arrive without file modes: every program of the staged build (an
// ELF image or a script with an interpreter line) is made runnable before it
// goes into place. Links are not followed; a file that cannot be marked stays
// as it is.
void markPrograms(const std::string& folder) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec))
      platform::markIfProgram(it->path().string(), nullptr);
  }
}

// What the helper reads of the staged record: the build and the identity of
// the folder it was written for (empty for records of older clients).
struct StagedRecord {
  std::string build;
  std::string folderId;
};

// Far above any record or marker a sync writes.
constexpr std::size_t kStateFileCap = 1 << 20;

// The bytes of a record or marker; empty when it is missing or is no
// readable file. A pipe in its place is never waited on: the helper holds
// the folder's sync lock meanwhile.
std::string readStateFile(const std::string& path) {
  std::string bytes;
  if (platform::readRegularFile(path, kStateFileCap, &bytes, nullptr) !=
      platform::WholeRead::Read) {
    return {};
  }
  return bytes;
}

// Empty members when there is no record or it names nothing.
StagedRecord readStagedRecord(const std::string& record) {
  const std::string bytes = readStateFile(record);
  if (bytes.empty()) return {};
  Json::CharReaderBuilder builder;
  Json::Value root;
  std::string errors;
  std::istringstream in(bytes);
  if (!Json::parseFromStream(builder, in, &root, &errors) || !root.isObject()) return {};
  const auto text = [&root](const char* key) {
    const Json::Value& value = root[key];
    return value.isString() ? value.asString() : std::string();
  };
  return {text("build"), text("folder_id")};
}

// The build whose files the sync put into the staging folder, as its marker
// names it (surrounding white space aside); empty when there is none.
std::string markedBuild(const std::string& marker) {
  std::string build = readStateFile(marker);
  const char* const space = " \t\r\n\f\v";
  build.erase(0, build.find_first_not_of(space));
  build.erase(build.find_last_not_of(space) + 1);
  return build;
}

// Waits, as long as the program's files get, for the lock that every sync of
// the folder takes; false when it stays taken or cannot be taken at all.
bool takeSyncLock(platform::FileLock& lock, const std::string& path) {
  for (int attempt = 0; attempt < kLockTries; ++attempt) {
    std::string err;
    bool busy = false;
    if (lock.tryLock(path, err, busy)) return true;
    if (!busy) return false;
    std::this_thread::sleep_for(kRetryPause);
  }
  return false;
}

// The staging folder and the install folder trade places: in one step
// where the file system can exchange two folders, up to tries attempts,
// each one deciding on one look at what running programs hold; where it
// cannot, by two moves (the install aside to old, the staging folder into
// its place, and the install back when the second move fails).
bool swapWithRetries(const InstallPaths& paths, const std::string& install, int tries) {
  bool unsupported = false;
  for (int attempt = 0; attempt < tries && !unsupported; ++attempt) {
    if (platform::exchangeFolders(paths.staging, install, platform::InUseSet::gather(), nullptr,
                                  &unsupported))
      return true;
    if (!unsupported) std::this_thread::sleep_for(kRetryPause);
  }
  if (!unsupported) return false;
  // One look at every process decides both moves: looking again between
  // them would keep the install folder missing for as long as that takes.
  std::optional<platform::InUseSet> look;
  if (!renameWithRetries(install, paths.old, tries, &look)) return false;
  platform::stopPoint("helper-moved-aside");
  platform::pausePoint("helper-moved-aside");
  if (renameWithRetries(paths.staging, install, kLaterMoveTries, &look)) return true;
  renameWithRetries(paths.old, install, kLaterMoveTries);
  return false;
}

// The staged record becomes the install record with one rename, and what
// the swap moved out (the previous build) goes.
bool recordSwap(const InstallPaths& paths) {
  const bool recorded = ::rename(paths.stagedRecord.c_str(), paths.installRecord.c_str()) == 0;
  platform::stopPoint("helper-recorded");
  std::error_code ec;
  fs::remove_all(paths.staging, ec);
  fs::remove_all(paths.old, ec);
  return recorded;
}

// True for a real folder (a link to one is not).
bool isRealFolder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Steps of the swap, under the folder's sync lock; true when the staged build
// is in place and recorded.
bool swapStagedBuild(const std::string& installFolder, const InstallPaths& paths) {
  // A run that stopped between two moves (an older helper's, or a sync's)
  // left the previous build only in the old folder: it goes back before
  // anything else is touched.
  if (knownToBeMissing(installFolder) && knownToExist(paths.old) &&
      !renameWithRetries(paths.old, installFolder, kLaterMoveTries))
    return false;

  // A swap that stopped before its record moved (the helper's or a sync's):
  // the folder the staged record was written for is in place already, and
  // only the record is left to move.
  const StagedRecord staged = readStagedRecord(paths.stagedRecord);
  if (!staged.folderId.empty() && platform::folderIdentity(installFolder) == staged.folderId)
    return recordSwap(paths);
  // A swap that stopped once the build was recorded left the previous build
  // where the staging folder (or the old folder) was: with neither record
  // nor marker, nothing is staged there.
  if (!knownToExist(paths.stagedRecord) && !knownToExist(paths.stagingBuild) &&
      knownToExist(installFolder)) {
    std::error_code ec;
    fs::remove_all(paths.staging, ec);
    fs::remove_all(paths.old, ec);
    return false;
  }

  // Only a complete staged build goes in: the staged record names it, and
  // the staging folder holds that build's files. A download that stopped
  // half-way has no record, or a marker that names another build. A swap
  // that stopped once the marker was gone left the staging folder the
  // record was written for.
  if (!isRealFolder(paths.staging) || !knownToExist(installFolder)) return false;
  const bool marked = knownToExist(paths.stagingBuild);
  const bool stillStaged = marked ? markedBuild(paths.stagingBuild) == staged.build
                                  : !staged.folderId.empty() &&
                                        platform::folderIdentity(paths.staging) == staged.folderId;
  if (staged.build.empty() || !stillStaged) return false;
  markPrograms(paths.staging);

  // A stale old folder is only ever the second copy of a build.
  std::error_code ec;
  fs::remove_all(paths.old, ec);

  // Once exchanged, the staging folder holds the previous build: its marker
  // goes first, so that nothing ever takes that for the staged build.
  if (marked && (!fs::remove(paths.stagingBuild, ec) || ec)) return false;
  platform::stopPoint("helper-unmarked");
  if (!swapWithRetries(paths, installFolder, kSwapTries)) {
    // The marker comes back whole or not at all: without it, the staged
    // record still names the staging folder, by which the next run (the
    // helper's or a sync's) knows the build as staged; a part of it would
    // name another build and lose the staged one.
    platform::replaceFile(paths.stagingBuild, staged.build, false, nullptr);
    return false;
  }
  platform::stopPoint("helper-swapped");
  // The staged record replaces the install record right away, in one move,
  // so there is never a moment without one.
  return recordSwap(paths);
}

}  // namespace

bool checkStateFolder(const HelperArgs& args, std::string* problem) {
  const std::string folder = installPathsFor(args.installFolder).stateFolder;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 && errno == ENOENT) return true;
  platform::FolderProblem found;
  if (platform::ensureOwnFolder(folder, &found)) return true;
  if (problem) {
    *problem =
        folder + " is not this user's own folder: " + found.reason + " - the update is not applied";
    if (!found.remedy.empty()) *problem += "; " + found.remedy;
  }
  return false;
}

namespace {

// Whether the path is the folder or lies below it.
bool within(const std::string& path, const std::string& folder) {
  return path == folder || path.rfind(folder + "/", 0) == 0;
}

// Whether the error output may stay open: a terminal, a pipe or a file
// elsewhere, but no file in the folders the swap moves, which it would hold.
// The file's path comes with every link resolved, and so the folders are
// compared as written and with their links resolved too.
bool errorOutputMayStay(const HelperArgs& args) {
  char target[4096];
  const ssize_t length = ::readlink("/proc/self/fd/2", target, sizeof target - 1);
  if (length <= 0) return false;
  const std::string path(target, static_cast<std::size_t>(length));
  if (path.empty() || path.front() != '/') return true;  // "pipe:[...]", "socket:[...]"
  for (const std::string& folder :
       {args.installFolder, installPathsFor(args.installFolder).stateFolder}) {
    std::error_code ec;
    const std::string resolved = fs::weakly_canonical(folder, ec).string();
    if (within(path, folder) || (!ec && within(path, resolved))) return false;
  }
  return true;
}

}  // namespace

void letGoOfStartFolder(const HelperArgs* args) {
  // The root folder is never part of an install folder. A step that fails
  // leaves its holder in place; the swap then meets it like any other.
  [[maybe_unused]] const int moved = ::chdir("/");
  const int keptOutputs = args && errorOutputMayStay(*args) ? 2 : 1;
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    for (int fd = 0; fd <= 2; ++fd) {
      if (fd < 2 || keptOutputs < 2) ::dup2(null, fd);
    }
    if (null > 2) ::close(null);
  }
  ::close_range(3, ~0U, 0);
}

bool renameWithRetries(const std::string& from, const std::string& to, int tries,
                       std::optional<platform::InUseSet>* look) {
  std::optional<platform::InUseSet> own;
  std::optional<platform::InUseSet>& current = look ? *look : own;
  for (int attempt = 0; attempt < tries; ++attempt) {
    if (!current) current = platform::InUseSet::gather();
    if (platform::movePath(from, to, *current, nullptr)) return true;
    current.reset();
    std::this_thread::sleep_for(kRetryPause);
  }
  return false;
}

int runUpdate(const HelperArgs& args) {
  const InstallPaths paths = installPathsFor(args.installFolder);
  // A process that cannot be opened has already ended; one that outlives the
  // wait still gets the swap tried (and its files keep the folder in place).
  platform::waitForProcess(args.processId, programExitWaitMs());

  int exitCode = 1;
  {
    // The lock two syncs of the folder meet: no sync writes the staging
    // folder or the records while the swap runs, nor the swap while a sync
    // does.
    platform::FileLock lock;
    if (platform::ensureOwnFolder(paths.stateFolder, nullptr) &&
        takeSyncLock(lock, paths.syncLock) && swapStagedBuild(args.installFolder, paths))
      exitCode = 0;
  }

  // Started in the install folder, so never when that folder is missing;
  // whether it starts does not change the result, but a start that fails is
  // told on the error output, where one is left.
  platform::DetachedStart start;
  start.program = args.program;
  start.workingFolder = args.installFolder;
  std::string why;
  if (!platform::startDetached(start, nullptr, &why)) {
    std::fprintf(stderr, "quillbeck-helper: %s was not started again in %s: %s\n",
                 args.program.c_str(), args.installFolder.c_str(), why.c_str());
    std::fflush(stderr);
  }
  return exitCode;
}

}  // namespace helper
