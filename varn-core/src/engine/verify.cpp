// Comparing an installed folder with a channel's manifest, by size (quick) or
// by the hash of every chunk (full). Problems of listed files are results
// handed to the caller; only a manifest that cannot be used is a failure.
#include "varn/verify.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "engine/install_dir.h"
#include "engine/install_files.h"
#include "varn/fileio.h"
#include "varn/hash.h"
#include "varn/manifest.h"

namespace varn {

namespace {

constexpr const char* kUnreadable = "truncated or unreadable";

// Errors that say nothing is at a place (or a file stands where a folder
// goes, or a link does).
bool isNotThere(int code) { return code == ENOENT || code == ENOTDIR || code == ELOOP; }

// A plain file of folder opened for reading, never through a link.
int openFileAt(int folder, const std::string& name) {
  return ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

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
  // Each file is looked at below the folder without following a link: a
  // link on the way or at its place is no file of the install, so bytes
  // outside it never pass for one. Only "not there" counts as missing; a
  // status or a file that cannot be read is reported as unreadable.
  // The folders on the way are only looked in: one that may be searched but
  // not read (mode 0711) still leads to the files in it.
  const UniqueFd rootFd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const int rootError = rootFd ? 0 : errno;
  const InstallDir root(rootFd.get(), {});
  ReadBuffer bytes;
  for (const auto& f : files) {
    ++st.files;
    const char* reason = nullptr;
    struct stat status {};
    const UniqueFd parent = rootFd ? root.folderOf(f.path) : UniqueFd();
    const int parentError = rootFd ? errno : rootError;
    const std::string leaf = f.path.substr(f.path.rfind('/') + 1);
    if (!parent) {
      reason = isNotThere(parentError) ? "missing" : kUnreadable;
    } else if (::fstatat(parent.get(), leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      reason = isNotThere(errno) ? "missing" : kUnreadable;
    } else if (S_ISLNK(status.st_mode)) {
      reason = "missing";
    } else if (S_ISREG(status.st_mode) && static_cast<std::uint64_t>(status.st_size) != f.size) {
      // only a plain file has a size to compare; anything else (a folder)
      // goes on as if it matched and fails the full check
      reason = "size mismatch";
    }
    if (reason) {
      slotsDone += f.chunks.size();
      report();
      if (std::string_view(reason) == "missing") {
        ++st.missing;
      } else {
        ++st.corrupt;
      }
      if (onBad) onBad(f.path, reason);
      continue;
    }
    if (quick) {
      slotsDone += f.chunks.size();
      report();
      ++st.ok;
      continue;
    }
    const UniqueFd file(S_ISREG(status.st_mode) ? openFileAt(parent.get(), leaf) : -1);
    std::uint64_t offset = 0;
    for (const auto& c : f.chunks) {
      if (!file || !readRange(file.get(), offset, c.size, bytes)) {
        reason = kUnreadable;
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
