#include "update.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "install_paths.h"
#include "platform/in_use.h"
#include "platform/move.h"
#include "platform/process.h"
#include "platform/program_files.h"

namespace helper {
namespace fs = std::filesystem;

namespace {

constexpr int kProgramExitWaitMs = 60000;
// Shortens the wait for the program to end: milliseconds in decimal digits,
// from 1 to the usual sixty seconds; anything else leaves the usual wait.
constexpr char kWaitEnv[] = "QUILLBECK_HELPER_WAIT_MS";
constexpr auto kRetryPause = std::chrono::milliseconds(250);
// About ten seconds for the program's files to be let go after its process
// has ended; two seconds for each move after that.
constexpr int kMoveAsideTries = 40;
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

// Steps of the swap; true when the staged build is in place and recorded.
bool swapStagedBuild(const std::string& installFolder, const InstallPaths& paths) {
  // An earlier run that stopped between its moves left the previous build
  // only in the old folder: it goes back before anything else is touched.
  if (knownToBeMissing(installFolder) && knownToExist(paths.old) &&
      !renameWithRetries(paths.old, installFolder, kLaterMoveTries))
    return false;

  if (!knownToExist(paths.staging)) return false;
  markPrograms(paths.staging);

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

void letGoOfStartFolder() {
  // The root folder is never part of an install folder. A step that fails
  // leaves its holder in place; the swap then meets it like any other.
  [[maybe_unused]] const int moved = ::chdir("/");
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    if (null > 2) ::close(null);
  }
  ::close_range(3, ~0U, 0);
}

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
  platform::waitForProcess(args.processId, programExitWaitMs());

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
