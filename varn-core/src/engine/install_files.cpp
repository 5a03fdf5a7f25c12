#include "engine/install_files.h"

#include <unordered_set>

#include "varn/escaped_text.h"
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
  std::unordered_set<std::string> paths;
  for (const ManifestFile& f : manifest.files) {
    if (!isSafeManifestPath(f.path))
      return fail(err, "unsafe path in manifest: " + escapedText(f.path));
    if (!fitsInstallLimits(f.path))
      return fail(err, "path too long in manifest: " + escapedText(f.path));
    if (!paths.insert(f.path).second)
      return fail(err, "duplicate path in manifest: " + escapedText(f.path));
  }
  // A file and a folder cannot share a name: "a" and "a/b" are refused
  // together, naming both, before either is written.
  for (const ManifestFile& f : manifest.files) {
    for (std::size_t slash = f.path.find('/'); slash != std::string::npos;
         slash = f.path.find('/', slash + 1)) {
      const std::string folder = f.path.substr(0, slash);
      if (paths.count(folder))
        return fail(err, "paths in manifest collide: " + escapedText(folder) + " is a file, and " +
                             escapedText(f.path) + " lies in a folder of that name");
    }
  }
  for (const ManifestFile& f : manifest.files) {
    // writing "x" goes through "x.part": a listed "x.part" would be lost
    if (f.path.size() > 5 && f.path.compare(f.path.size() - 5, 5, ".part") == 0 &&
        paths.count(f.path.substr(0, f.path.size() - 5)))
      return fail(err, "path in manifest collides with the temporary file of another: " +
                           escapedText(f.path));
    std::uint64_t sum = 0;
    for (const ManifestChunk& c : f.chunks) {
      if (c.size > kMaxChunkBytes)
        return fail(err, "chunk too large in manifest: " + escapedText(f.path));
      sum += c.size;  // no overflow: at most 2^64 / 2^24 chunks could reach it
    }
    if (sum != f.size) return fail(err, "size mismatch for " + escapedText(f.path));
  }
  return true;
}

fs::path installPath(const std::string& folder, const std::string& manifestPath) {
  std::u8string rel(manifestPath.begin(), manifestPath.end());
  return fs::path(folder) / fs::path(rel);
}

}  // namespace varn
