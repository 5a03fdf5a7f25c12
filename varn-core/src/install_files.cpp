/*
 * Turns a parsed JSON manifest into a list of install files and converts paths between manifest
 * text and the file system. Each entry's path goes through isSafeManifestPath before it is stored.
 * installPath only joins, so a path must have passed that check before it gets there.
 */
#include "install_files.h"

#include "varn/sync.h"

namespace varn {
namespace fs = std::filesystem;

namespace {

bool fail(std::string* err, const std::string& message) {
  if (err) *err = message;
  return false;
}

// Uppercase is refused because blake3Hex writes lowercase, and a hash compared as text would never
// match.
bool isLowerHex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

bool isSafeManifestPath(const std::string& path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.find('\\') != std::string::npos) return false;
  if (path.find('\0') != std::string::npos) return false;
  // a drive such as C: (also C:x, which Windows resolves against that drive)
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
    return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::string element =
        path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // A doubled or trailing slash gives an empty element: "a/" splits into "a" and "", so it fails
    // just as "a/../b" does.
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// Stops at the first bad entry; files then holds the entries before it, so use the list only on
// true.
bool readInstallFiles(const Json::Value& manifest, std::vector<InstallFile>& files,
                      std::string* err) {
  files.clear();
  if (!manifest.isObject()) return fail(err, "malformed manifest: not a JSON object");
  const Json::Value& list = manifest["files"];
  // A missing key reads as null in JsonCpp, so a manifest without "files" is a valid empty one.
  if (list.isNull()) return true;
  if (!list.isArray()) return fail(err, "malformed manifest: \"files\" is not an array");
  files.reserve(list.size());
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    const Json::Value& f = list[i];
    if (!f.isObject() || !f["path"].isString())
      return fail(err, "malformed manifest: file entry " + std::to_string(i) + " has no path");
    InstallFile file;
    file.path = f["path"].asString();
    if (!isSafeManifestPath(file.path)) return fail(err, "unsafe path in manifest: " + file.path);
    if (!f["size"].isUInt64()) return fail(err, "malformed manifest: bad size for " + file.path);
    file.size = f["size"].asUInt64();
    const Json::Value& chunks = f["chunks"];
    if (!chunks.isNull() && !chunks.isArray())
      return fail(err, "malformed manifest: bad chunk list for " + file.path);
    // Null chunks have size 0, so a file without a chunk list is kept with none.
    file.chunks.reserve(chunks.size());
    for (const Json::Value& c : chunks) {
      if (!c.isObject() || !c["h"].isString() || !isLowerHex64(c["h"].asString()) ||
          !c["n"].isUInt64())
        return fail(err, "malformed manifest: bad chunk entry in " + file.path);
      file.chunks.push_back({c["h"].asString(), c["n"].asUInt64()});
    }
    files.push_back(std::move(file));
  }
  return true;
}

fs::path installPath(const std::string& folder, const std::string& manifestPath) {
  // char8_t text makes the path read as UTF-8 on every platform, where plain char would follow the
  // system's code page on Windows.
  std::u8string rel(manifestPath.begin(), manifestPath.end());
  return fs::path(folder) / fs::path(rel);
}

// The way back from installPath's encoding: UTF-8 bytes, with '/' as separator on Windows too.
std::string displayPath(const fs::path& path) {
  std::u8string u = path.generic_u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace varn
