// Paths as the engine shows them.
#pragma once

#include <filesystem>
#include <string>

namespace varn {

// A path as UTF-8 text with "/" between elements (a "\" also becomes "/"):
// the form of paths in messages.
std::string displayPath(const std::filesystem::path& path);

// A relative path as a manifest lists it: UTF-8 text with "/" between
// elements, every name as it is (a "\" in a name stays, so that publishing
// can refuse it instead of making it a folder).
std::string manifestPathText(const std::filesystem::path& path);

}  // namespace varn
