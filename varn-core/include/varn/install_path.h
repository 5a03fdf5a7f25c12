// The rule every manifest path obeys before anything is installed under it.
#pragma once

#include <string>

namespace varn {

// True when a manifest path is relative and stays inside the destination: not
// empty, no backslash, no NUL, no leading "/", no drive, no empty, "." or ".."
// element.
bool isSafeManifestPath(const std::string& path);

}  // namespace varn
