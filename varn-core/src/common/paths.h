// Paths as the engine shows them.
#pragma once

#include <filesystem>
#include <string>

namespace varn {

// A path as UTF-8 text with "/" between elements (a "\" also becomes "/"):
// the form of paths in messages and of relative paths in manifests.
std::string displayPath(const std::filesystem::path& path);

}  // namespace varn
