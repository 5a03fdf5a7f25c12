// Comparing an installed folder with a channel's manifest, by size (quick) or
// by the hash of every chunk (full). Problems of listed files are results
// handed to the caller; only a manifest that cannot be used is a failure.
#include "varn/verify.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "install_files.h"
#include "varn/fileio.h"
#include "varn/hash.h"
#include "varn/manifest.h"

namespace varn {
namespace fs = std::filesystem;

namespace {

// Walks the manifest's files in order and counts each as ok, missing or corrupt, in a local
// VerifyStats that is copied out only when the walk completes. verifyChannel loads the manifest
// and passes it to verifyInstall, which calls this and turns exceptions into an err text. A bad
// file goes to onBad and the walk continues, so true means that the check ran, not that the files
// match. Files on disk that the manifest does not list are not looked at.
bool verifyFiles(const std::string& folder, const Json::Value& manifest,
                 const BadFileCallback& onBad, VerifyStats* stats, std::string* err,
                 const VerifyProgress& progress, bool quick) {
  std::vector<InstallFile> files;
  if (!readInstallFiles(manifest, files, err)) return false;

  // Counts chunk entries, repeats included, before any file is touched, so that progress has a
  // fixed total.
  std::uint64_t totalSlots = 0;
  for (const auto& f : files) totalSlots += f.chunks.size();

  VerifyStats st;
  std::uint64_t slotsDone = 0;
  auto report = [&] {
    if (progress) progress(slotsDone, totalSlots, st.bytesChecked);
  };
  std::string bytes;
  for (const auto& f : files) {
    ++st.files;
    const fs::path place = installPath(folder, f.path);
    std::error_code ec;
    fs::file_status status = fs::status(place, ec);
    if (ec || !fs::exists(status)) {
      // A file settled without hashing has its chunks counted at once: three chunks move progress
      // by three.
      slotsDone += f.chunks.size();
      report();
      ++st.missing;
      if (onBad) onBad(f.path, "missing");
      continue;
    }
    std::uintmax_t size = fs::file_size(place, ec);
    if (!ec && size != f.size) {
      slotsDone += f.chunks.size();
      report();
      ++st.corrupt;
      if (onBad) onBad(f.path, "size mismatch");
      continue;
    }
    if (quick) {
      slotsDone += f.chunks.size();
      report();
      ++st.ok;
      continue;
    }
    const std::string placeText = place.string();
    const char* reason = nullptr;
    std::uint64_t offset = 0;
    // Chunks lie back to back in list order, so sizes 4 and 6 are read at offsets 0 and 4. The
    // first bad chunk settles the file; one without chunks passes on its size.
    for (const auto& c : f.chunks) {
      bytes.clear();
      if (!readFileRange(placeText, offset, c.size, bytes)) {
        reason = "truncated or unreadable";
        break;
      }
      if (blake3Hex(bytes) != c.hash) {
        reason = "chunk hash mismatch";
        break;
      }
      st.bytesChecked += static_cast<std::int64_t>(c.size);
      ++st.chunksChecked;
      ++slotsDone;
      report();
      offset += c.size;
    }
    if (reason) {
      ++st.corrupt;
      if (onBad) onBad(f.path, reason);
    } else {
      ++st.ok;
    }
  }
  if (stats) *stats = st;
  return true;
}

}  // namespace

bool verifyInstall(const std::string& folder, const Json::Value& manifest,
                   const BadFileCallback& onBad, VerifyStats* stats, std::string* err,
                   const VerifyProgress& progress, bool quick) {
  try {
    return verifyFiles(folder, manifest, onBad, stats, err, progress, quick);
  } catch (const std::exception& e) {
    if (err) *err = std::string("verify: ") + e.what();
    return false;
  }
}

bool verifyChannel(StorageProvider* store, const std::string& channel, const std::string& folder,
                   const std::string& verifyKey, const std::string& manifestUrl,
                   const std::string& signatureUrl, const BadFileCallback& onBad,
                   VerifyStats* stats, std::string* err, const VerifyProgress& progress,
                   bool quick) {
  Json::Value manifest;
  // The folder is not read until the manifest has loaded.
  if (!loadManifest(store, channel, manifestUrl, verifyKey, signatureUrl, manifest, err))
    return false;
  return verifyInstall(folder, manifest, onBad, stats, err, progress, quick);
}

}  // namespace varn
