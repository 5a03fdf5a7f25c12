/*
 * Rejects a manifest at its first unsafe path, and joins paths to the install folder.
 */
#include "build/install_files.h"

#include "varn/install_path.h"

namespace varn {
namespace fs = std::filesystem;

namespace {

bool fail(std::string* err, const std::string& message) {
  if (err) *err = message;
  return false;
}

}  // namespace

bool checkInstallable(const Manifest& manifest, std::string* err) {
  for (const ManifestFile& f : manifest.files)
    if (!isSafeManifestPath(f.path)) return fail(err, "unsafe path in manifest: " + f.path);
  return true;
}

fs::path installPath(const std::string& folder, const std::string& manifestPath) {
  // The char8_t string makes fs::path read UTF-8. An absolute path would replace folder in the
  // join, so checkInstallable must come first.
  std::u8string rel(manifestPath.begin(), manifestPath.end());
  return fs::path(folder) / fs::path(rel);
}

}  // namespace varn
