#include "update.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "install_paths.h"
#include "platform/in_use.h"
#include "platform/move.h"
#include "platform/process.h"

namespace helper {
namespace fs = std::filesystem;

namespace {

constexpr int kProgramExitWaitMs = 60000;
constexpr auto kRetryPause = std::chrono::milliseconds(250);
// About ten seconds for the program's files to be let go after its process
// has ended; two seconds for each move after that.
constexpr int kMoveAsideTries = 40;
constexpr int kLaterMoveTries = 8;

// true only when the path is known to exist; an unreadable state counts as
// unknown, never as absent.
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

// Steps of the swap; true when the staged build is in place and recorded.
bool swapStagedBuild(const std::string& installFolder, const InstallPaths& paths) {
  // An earlier run that stopped between its moves left the previous build
  // only in the old folder: it goes back before anything else is touched.
  if (knownToBeMissing(installFolder) && knownToExist(paths.old) &&
      !renameWithRetries(paths.old, installFolder, kLaterMoveTries))
    return false;

  if (!knownToExist(paths.staging)) return false;

  // A stale old folder is only ever the second copy of a build.
  std::error_code ec;
  if (knownToExist(installFolder)) fs::remove_all(paths.old, ec);

  if (!renameWithRetries(installFolder, paths.old, kMoveAsideTries)) return false;

  if (!renameWithRetries(paths.staging, installFolder, kLaterMoveTries)) {
    // Put the previous build back; a second round before giving up, since
    // the install folder stays missing when both fail.
    if (!renameWithRetries(paths.old, installFolder, kLaterMoveTries))
      renameWithRetries(paths.old, installFolder, kLaterMoveTries);
    return false;
  }

  fs::remove_all(paths.old, ec);
  // The staged record replaces the install record in one move, so there is
  // never a moment without one.
  return renameWithRetries(paths.stagedRecord, paths.installRecord, kLaterMoveTries);
}

}  // namespace

bool renameWithRetries(const std::string& from, const std::string& to, int tries) {
  for (int attempt = 0; attempt < tries; ++attempt) {
    if (platform::movePath(from, to, platform::InUseSet::gather(), nullptr)) return true;
    std::this_thread::sleep_for(kRetryPause);
  }
  return false;
}

int runUpdate(const HelperArgs& args) {
  const InstallPaths paths = installPathsFor(args.installFolder);
  // A process that cannot be opened has already ended; one that outlives the
  // wait still gets the swap tried (and its files keep the folder in place).
  platform::waitForProcess(args.processId, kProgramExitWaitMs);

  const int exitCode = swapStagedBuild(args.installFolder, paths) ? 0 : 1;

  // Started in the install folder, so never when that folder is missing;
  // whether it starts does not change the result.
  platform::DetachedStart start;
  start.program = args.program;
  start.workingFolder = args.installFolder;
  platform::startDetached(start, nullptr, nullptr);
  return exitCode;
}

}  // namespace helper
