// The rule every manifest path obeys before anything is installed under it.
#pragma once

#include <string>

namespace varn {

// True when a manifest path is relative and stays inside the destination: not
// empty, no backslash, no NUL, no leading "/", no drive, no empty, "." or ".."
// element.
bool isSafeManifestPath(const std::string& path);

// True when a manifest path fits what a file system takes below an install
// folder: every element a file name of at most 255 bytes, the file's own name
// with ".part" after it too, and the whole path with the longest temporary
// name ("-99" after that) shorter than 4096 bytes, so that one call reaches
// it below the folder. Sync and verification refuse a manifest with a path
// beyond it, and the local index passes such files over.
bool fitsInstallLimits(const std::string& path);

}  // namespace varn
