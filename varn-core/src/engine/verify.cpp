// Comparing an installed folder with a channel's manifest, by size (quick) or
// by the hash of every chunk (full). Problems of listed files are results
// handed to the caller; only a manifest that cannot be used is a failure.
#include "varn/verify.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "engine/install_dir.h"
#include "engine/install_files.h"
#include "platform/open_beneath.h"
#include "varn/fileio.h"
#include "varn/hash.h"
#include "varn/manifest.h"

namespace varn {
namespace fs = std::filesystem;

namespace {

bool verifyFiles(const Manifest& manifest, const VerifyOptions& options, VerifyStats* stats,
                 std::string* err) {
  if (!checkInstallable(manifest, err)) return false;
  const std::vector<ManifestFile>& files = manifest.files;
  const std::string& folder = options.folder;
  const BadFileCallback& onBad = options.onBad;
  const VerifyProgress& progress = options.progress;
  const bool quick = options.quick;

  std::uint64_t totalSlots = 0;
  for (const auto& f : files) totalSlots += f.chunks.size();

  VerifyStats st;
  std::uint64_t slotsDone = 0;
  auto report = [&] {
    if (progress) progress(slotsDone, totalSlots, st.bytesChecked);
  };
  // Each file is looked up below the folder: a link on the way or at its
  // place counts only while it stays below the folder, so bytes outside the
  // install never pass for a file of it.
  const UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ReadBuffer bytes;
  for (const auto& f : files) {
    ++st.files;
    const UniqueFd file(root ? platform::openBeneath(root.get(), f.path) : -1);
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0) {
      slotsDone += f.chunks.size();
      report();
      ++st.missing;
      if (onBad) onBad(f.path, "missing");
      continue;
    }
    // Only a plain file has a size to compare; anything else (a folder) goes
    // on as if it matched and fails the full check.
    if (S_ISREG(status.st_mode) && static_cast<std::uint64_t>(status.st_size) != f.size) {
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
    const char* reason = nullptr;
    std::uint64_t offset = 0;
    for (const auto& c : f.chunks) {
      if (!S_ISREG(status.st_mode) || !readRange(file.get(), offset, c.size, bytes)) {
        reason = "truncated or unreadable";
        break;
      }
      if (blake3Hex(bytes.view()) != c.hash) {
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

bool verifyInstall(const Manifest& manifest, const VerifyOptions& options, VerifyStats* stats,
                   std::string* err) {
  try {
    return verifyFiles(manifest, options, stats, err);
  } catch (const std::exception& e) {
    if (err) *err = std::string("verify: ") + e.what();
    return false;
  }
}

bool verifyChannel(StorageProvider* store, const VerifyOptions& options, VerifyStats* stats,
                   std::string* err) {
  Manifest manifest;
  if (!loadManifest(store, options.channel, options.verifyKey, manifest, err)) return false;
  return verifyInstall(manifest, options, stats, err);
}

}  // namespace varn
