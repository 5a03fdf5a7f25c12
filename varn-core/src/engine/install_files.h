// The files of a manifest as they are installed into a folder: the checks a
// manifest passes before anything on disk is touched, and where each file goes.
#pragma once

#include <filesystem>
#include <string>

#include "varn/manifest.h"

namespace varn {

// The largest chunk a manifest may list (the chunker's maximum).
constexpr std::uint64_t kMaxChunkBytes = 16ull << 20;

// What sync and verification need of a manifest before they look at a file:
// every path obeys isSafeManifestPath ("unsafe path in manifest: <path>") and
// fitsInstallLimits ("path too long in manifest: <path>");
// no path is listed twice ("duplicate path in manifest: <path>"), lies in a
// folder named like a listed file ("paths in manifest collide: <file> is a
// file, and <path> lies in a folder of that name"), or equals
// another path + ".part", the temporary name of that file ("path in manifest
// collides with the temporary file of another: <path>"); no chunk is larger
// than kMaxChunkBytes ("chunk too large in manifest: <path>"); and the chunk
// sizes of every file add up to its size ("size mismatch for <path>"). Every
// path in a message is shown by escapedText.
bool checkInstallable(const Manifest& manifest, std::string* err);

// folder joined with a manifest path read as UTF-8.
std::filesystem::path installPath(const std::string& folder, const std::string& manifestPath);

}  // namespace varn
