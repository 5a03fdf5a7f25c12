// The file list of a loaded manifest, checked before anything on disk is
// touched: every member has its expected type and every path stays inside
// the folder it is installed into.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace varn {

struct InstallChunk {
  std::string hash;
  std::uint64_t size = 0;
};

struct InstallFile {
  std::string path;  // as in the manifest: UTF-8, "/" between elements
  std::uint64_t size = 0;
  std::vector<InstallChunk> chunks;
};

// Reads "files" (a manifest without it lists nothing). Fails with
// "unsafe path in manifest: <path>" or "malformed manifest: ..." .
bool readInstallFiles(const Json::Value& manifest, std::vector<InstallFile>& files,
                      std::string* err);

// folder joined with a manifest path read as UTF-8.
std::filesystem::path installPath(const std::string& folder, const std::string& manifestPath);

// A path as UTF-8 text with "/" separators, for messages.
std::string displayPath(const std::filesystem::path& path);

}  // namespace varn
