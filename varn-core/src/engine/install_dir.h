// Reaching the files of an install folder without ever leaving it: every
// folder on the way to a file is opened relative to the one before it, and a
// link is never followed (a link standing where a file goes is replaced, not
// written through).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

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

// The temporary file of one manifest file, open for reading and writing,
// with the folder that holds both.
struct PartFile {
  UniqueFd folder;   // the folder of the file
  UniqueFd file;     // the temporary file
  std::string name;  // its name in folder: "<leaf>.part", or "<leaf>.part-<n>"
                     // while a folder (or a listed file) has that name
  std::string leaf;  // the file's own name in folder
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

  // The temporary file "<leaf>.part" that an earlier sync left for
  // manifestPath, when it is a plain file of one link that can be written in
  // place: its bytes are kept. False when there is none (nothing is made or
  // removed).
  bool findPart(const std::string& manifestPath, PartFile& part) const;

  // Creates the temporary file of manifestPath afresh: the folders on the
  // way are made when missing and opened without following links. A
  // left-over file or link named "<leaf>.part" is removed first; while a
  // folder has that name, the first of "<leaf>.part-<n>" that does not exist
  // is created. False when any of it fails (a link or a file on the way, no
  // room, no rights).
  bool createPart(const std::string& manifestPath, PartFile& part) const;

  // The folder that holds manifestPath's file, opened without following a
  // link and without making anything; empty with errno set when it cannot be
  // opened (ELOOP: a link stands where a folder goes).
  UniqueFd folderOf(const std::string& manifestPath) const {
    return openParent(manifestPath, false);
  }

 private:
  // The folder that holds manifestPath's file; with create, missing folders
  // are made. Never follows a link.
  UniqueFd openParent(const std::string& manifestPath, bool create) const;
  // findPart (create false) or createPart (create true).
  bool openPart(const std::string& manifestPath, bool create, PartFile& part) const;
  // The n-th name the temporary file may take, or "" when a listed file has it.
  std::string partName(const std::string& manifestPath, const std::string& leaf, int n) const;

  UniqueFd fd_;
  std::function<bool(std::string_view)> isListed_;
};

}  // namespace varn
