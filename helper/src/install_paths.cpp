/*
 * Builds the paths from the text alone without reading the disk, so links stay unresolved and
 * nothing has to exist yet.
 */
#include "install_paths.h"

#include <filesystem>

namespace helper {

InstallPaths installPathsFor(const std::string& installFolder) {
  namespace fs = std::filesystem;
  // The text must not end in a separator: "/a/b/" would give an empty leaf and place the state
  // folder inside "/a/b".
  const fs::path folder(installFolder);
  const fs::path state = folder.parent_path() / ".quillbeck";
  const std::string leaf = folder.filename().string();
  InstallPaths paths;
  paths.stateFolder = state.string();
  paths.staging = (state / (leaf + ".staging")).string();
  paths.stagingBuild = (state / (leaf + ".staging.build")).string();
  paths.old = (state / (leaf + ".old")).string();
  paths.stagedRecord = (state / (leaf + ".staged.json")).string();
  paths.installRecord = (state / (leaf + ".installed.json")).string();
  paths.syncLock = (state / (leaf + ".sync.lock")).string();
  return paths;
}

}  // namespace helper
