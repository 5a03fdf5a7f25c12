// Reaching the files of an install folder without ever leaving it: every
// folder on the way to a file is opened relative to the one before it, and a
// link is never followed (a link standing where a file goes is replaced, not
// written through).
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "engine/manifest_paths.h"

namespace varn {

// True when a folder on the way from folder to manifestPath's file is a link
// (looked at, nothing is made): writing there could leave the folder.
bool linkOnTheWay(const std::string& folder, const std::string& manifestPath);

// An open descriptor, closed when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Takes a lock (LOCK_EX or LOCK_SH) on an open file or folder without
// waiting. False only when another holder has a lock that excludes it; a file
// system without such locks lets the caller go on.
bool lockWithoutWaiting(int fd, int operation);

// The extended attribute that a sync puts on each temporary file it makes:
// the manifest path of the file it is for. A later sync that finds the file
// where a build no longer has that file (a folder of an earlier build turned
// into a file) knows it by the mark as a sync's own, not a user's, and
// removes it (when the file system keeps no such attributes, no file is
// marked and every such file is the user's).
inline constexpr const char* kPartMark = "user.varn.part";

// True when name is one a sync gives the temporary file of a file while it
// writes it: "<leaf>.part" or "<leaf>.part-<n>".
bool isTemporaryName(const std::string& name);

// The temporary file of one manifest file, open for reading and writing,
// with the folder that holds both. The file is the sync's own while it is
// open: it holds an exclusive lock on it, so that no other sync resumes,
// replaces or publishes it.
// One that this sync made (createPart) goes again when it is let go while
// it is still empty and still has its name: a sync that fails before the
// first byte of a file leaves no empty temporary file behind.
struct PartFile {
  PartFile() = default;
  ~PartFile() { dropIfEmpty(); }
  PartFile(PartFile&& other) noexcept { *this = std::move(other); }
  PartFile& operator=(PartFile&& other) noexcept {
    if (this != &other) {
      dropIfEmpty();
      folder = std::move(other.folder);
      file = std::move(other.file);
      name = std::move(other.name);
      leaf = std::move(other.leaf);
      made = std::exchange(other.made, Made{});
    }
    return *this;
  }

  // Removes the file when this sync made it (createPart) and its name still
  // stands for it, whatever it holds by now.
  void dropMade() { drop(false); }

  UniqueFd folder;   // the folder of the file
  UniqueFd file;     // the temporary file, locked
  std::string name;  // its name in folder: "<leaf>.part", or "<leaf>.part-<n>"
                     // while a folder (or a listed file), a file no sync
                     // made, or another user's file in a folder where it
                     // may not be removed, has that name
  std::string leaf;  // the file's own name in folder

 private:
  friend class InstallDir;
  // What createPart made: the file's identity while it may be dropped.
  struct Made {
    bool fresh = false;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  void dropIfEmpty() { drop(true); }
  void drop(bool onlyEmpty);
  Made made;
};

class InstallDir {
 public:
  // Works below folder, the open install folder (the descriptor is copied;
  // -1 when it could not be opened). listed holds every path of the
  // manifest, whose names a temporary file never takes.
  InstallDir(int folder, std::unordered_set<std::string> listed);
  // The same with the paths of the manifest looked up where they are
  // (listed outlives this object) instead of copied.
  InstallDir(int folder, const ManifestPaths& listed);
  InstallDir(const InstallDir&) = delete;
  InstallDir& operator=(const InstallDir&) = delete;

  // What finding or creating a temporary file came to.
  enum class Part {
    kOpen,  // part holds it, open and locked
    kNone,  // none to resume (find), or it could not be made (create)
    kBusy,  // another sync holds "<leaf>.part" locked: it is writing it
  };

  // The temporary file "<leaf>.part" that an earlier sync left for
  // manifestPath, when it may be written in place: a plain file of one link
  // that carries a sync's mark (kPartMark), owned by this user, that no
  // group or other user may write and that has no set-id bit. Its bytes are
  // kept. kNone when there is none that may be resumed (nothing is made or
  // removed; createPart replaces one that a sync made, and writes beside
  // one that it did not).
  Part findPart(const std::string& manifestPath, PartFile& part) const;

  // Creates the temporary file of manifestPath afresh: the folders on the
  // way are made when missing and opened without following links. A
  // left-over file that a sync made (it carries the mark), or a link, named
  // "<leaf>.part" is removed first (never written); while a folder has that
  // name, or a file that no sync made (a person's own), or one there may not
  // be removed (another user's, in a folder where only its owner may remove
  // it), the first of "<leaf>.part-<n>" that is free, or holds a left-over
  // file a sync made, is taken. kNone with errno set when any of it fails (a
  // link or a file on the way, no room, no rights).
  Part createPart(const std::string& manifestPath, PartFile& part) const;

  // The folder that holds manifestPath's file, opened to be looked in
  // (O_PATH: a folder that may be searched but not read will do), without
  // following a link and without making anything; empty with errno set when
  // it cannot be opened (ELOOP: a link stands where a folder goes).
  UniqueFd folderOf(const std::string& manifestPath) const {
    return openParent(manifestPath, false, O_PATH);
  }

 private:
  // The folder that holds manifestPath's file, each folder on the way opened
  // with access (O_RDONLY or O_PATH); with create, missing folders are made.
  // Never follows a link.
  UniqueFd openParent(const std::string& manifestPath, bool create, int access = O_RDONLY) const;
  Part findIn(int dir, const std::string& leaf, PartFile& part) const;
  Part createIn(UniqueFd dir, const std::string& manifestPath, const std::string& leaf,
                PartFile& part) const;
  // The n-th name the temporary file may take, or "" when a listed file has it.
  std::string partName(const std::string& manifestPath, const std::string& leaf, int n) const;

  UniqueFd fd_;
  std::function<bool(std::string_view)> isListed_;
};

}  // namespace varn
