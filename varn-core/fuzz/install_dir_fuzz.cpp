// The install folder: manifest paths that pass the install rules are written
// as a sync writes them (a temporary file of the sync's own, resumed only
// when it may be, moved over its name) into a real folder where links,
// folders and left-over temporary files may stand in the way. Whatever the
// paths and whatever stands there, nothing outside the folder is touched, a
// temporary file is refused to a second writer while the first holds it,
// and what was written verifies.
//
// Input: a byte that says what stands in the way, a byte that picks the path
// it stands in the way of, then up to 16 paths, one a line.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "engine/install_dir.h"
#include "engine/install_files.h"
#include "varn/hash.h"
#include "varn/manifest.h"
#include "varn/verify.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMostPaths = 16;
constexpr const char* kSentinel = "left alone";

// What may stand in the way of the picked path before the writing starts.
enum Hazard : std::uint8_t {
  kLinkedFolder = 1,  // its first folder is a link to the outside folder
  kFolderAtPart = 2,  // a folder has its temporary name
  kPlantedPart = 4,   // a left-over temporary file that others may write
  kOwnPart = 8,       // a left-over temporary file of this user's, private
  kLinkAtPart = 16,   // its temporary name is a link to a file outside
};

struct Workspace {
  fs::path root;
  fs::path install;
  fs::path outside;
  Workspace() {
    std::string tmpl = (fs::temp_directory_path() / "varn-fuzz-install-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    install = root / "install";
    outside = root / "outside";
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void writeText(const fs::path& path, const std::string& text, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return;  // a planted hazard that does not fit is left out
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  ::fchmod(fd, mode);
  ::close(fd);
}

std::string readText(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "<unreadable>";
  std::string text;
  char block[4096];
  for (ssize_t n; (n = ::read(fd, block, sizeof block)) > 0;)
    text.append(block, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

void plant(const Workspace& w, const std::string& path, std::uint8_t hazards) {
  std::error_code ec;
  const fs::path target = varn::installPath(w.install.string(), path);
  fs::path part = target;
  part += ".part";
  const std::size_t slash = path.find('/');
  if ((hazards & kLinkedFolder) && slash != std::string::npos) {
    fs::create_symlink(w.outside, w.install / path.substr(0, slash), ec);
    return;  // nothing below a link is planted
  }
  fs::create_directories(target.parent_path(), ec);
  if (hazards & kFolderAtPart) fs::create_directories(part / "inside", ec);
  if (hazards & kPlantedPart) writeText(part, "planted by another", 0666);
  if (hazards & kOwnPart) writeText(part, path.substr(0, path.size() / 2), 0600);
  if (hazards & kLinkAtPart) fs::create_symlink(w.outside / "keep", part, ec);
}

// Writes content as a sync writes a file; true when it is in place.
bool writeAsSync(const varn::InstallDir& dir, const std::string& path, const std::string& content) {
  using Part = varn::InstallDir::Part;
  varn::PartFile part;
  Part got = dir.findPart(path, part);
  if (got == Part::kBusy) std::abort();  // nothing else holds a temporary file here
  if (got == Part::kOpen) {
    // Only a file of this user's own that nobody else may write is resumed.
    struct stat st {};
    if (::fstat(part.file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH | S_ISUID | S_ISGID)) != 0)
      std::abort();
  } else {
    got = dir.createPart(path, part);
  }
  if (got == Part::kBusy) std::abort();
  if (got != Part::kOpen) return false;
  const std::string leaf = path.substr(path.rfind('/') + 1);
  if (part.leaf != leaf || part.name.rfind(leaf + ".part", 0) != 0 ||
      !varn::isTemporaryName(part.name))
    std::abort();
  // While it is held, no other writer gets it, found or made afresh.
  varn::PartFile other;
  if (dir.findPart(path, other) == Part::kOpen) std::abort();
  if (part.name == leaf + ".part" && dir.createPart(path, other) != Part::kBusy) std::abort();
  if (::ftruncate(part.file.get(), 0) != 0 ||
      ::pwrite(part.file.get(), content.data(), content.size(), 0) !=
          static_cast<ssize_t>(content.size()))
    std::abort();
  return ::renameat(part.folder.get(), part.name.c_str(), part.folder.get(), part.leaf.c_str()) ==
         0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Workspace w;
  if (size < 2) return 0;
  const std::uint8_t hazards = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);

  varn::Manifest manifest;
  for (std::size_t start = 0; start <= text.size() && manifest.files.size() < kMostPaths;) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    varn::ManifestFile f;
    f.path = text.substr(start, end - start);
    f.size = f.path.size();
    f.chunks.push_back({varn::blake3Hex(f.path), f.size});
    manifest.files.push_back(std::move(f));
    start = end + 1;
  }
  if (!varn::checkInstallable(manifest, nullptr)) return 0;

  std::error_code ec;
  fs::remove_all(w.install, ec);
  fs::remove_all(w.outside, ec);
  fs::create_directories(w.install);
  fs::create_directories(w.outside);
  writeText(w.outside / "keep", kSentinel, 0644);
  plant(w, manifest.files[data[1] % manifest.files.size()].path, hazards);

  std::unordered_set<std::string> listed;
  for (const auto& f : manifest.files) listed.insert(f.path);
  const int rootFd = ::open(w.install.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) std::abort();
  std::uint64_t written = 0;
  {
    const varn::InstallDir dir(rootFd, std::move(listed));
    for (const auto& f : manifest.files)
      if (writeAsSync(dir, f.path, f.path)) ++written;
  }
  ::close(rootFd);

  // Nothing outside the install folder was touched.
  std::size_t outsideEntries = 0;
  for (const auto& entry : fs::directory_iterator(w.outside)) {
    (void)entry;
    ++outsideEntries;
  }
  if (outsideEntries != 1 || readText(w.outside / "keep") != kSentinel) std::abort();

  // Every file written holds its bytes where the manifest puts it.
  varn::VerifyOptions options;
  options.folder = w.install.string();
  varn::VerifyStats stats;
  if (!varn::verifyInstall(manifest, options, &stats, nullptr)) std::abort();
  if (stats.ok != written || stats.files != manifest.files.size()) std::abort();
  return 0;
}
