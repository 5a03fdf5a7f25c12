// The files of a manifest as they are installed into a folder: the checks a
// manifest passes before anything on disk is touched, and where each file goes.
#pragma once

#include <filesystem>
#include <string>

#include "varn/manifest.h"

namespace varn {

// Every path obeys isSafeManifestPath ("unsafe path in manifest: <path>").
bool checkInstallable(const Manifest& manifest, std::string* err);

// folder joined with a manifest path read as UTF-8.
std::filesystem::path installPath(const std::string& folder, const std::string& manifestPath);

}  // namespace varn
