// Where the install state of an install folder lives: the ".quillbeck"
// folder beside it, with entries named after the install folder's leaf.
#pragma once

#include <string>

namespace helper {

struct InstallPaths {
  std::string stateFolder;    // <parent>/.quillbeck
  std::string staging;        // <leaf>.staging: the next build
  std::string stagingBuild;   // <leaf>.staging.build: the build whose files are in staging
  std::string old;            // <leaf>.old: the previous build during a swap
  std::string stagedRecord;   // <leaf>.staged.json: the record of the staged build
  std::string installRecord;  // <leaf>.installed.json: the record of the installed build
  std::string syncLock;       // <leaf>.sync.lock: held by whoever writes these
};

InstallPaths installPathsFor(const std::string& installFolder);

}  // namespace helper
