// Reaching the files of an install folder without ever leaving it: every
// folder on the way to a file is opened relative to the one before it, and a
// link is never followed (a link standing where a file goes is replaced, not
// written through).
#pragma once

#include <cstdio>
#include <string>

namespace varn {

// True when a folder on the way from folder to manifestPath's file is a link
// (looked at, nothing is made): writing there could leave the folder.
bool linkOnTheWay(const std::string& folder, const std::string& manifestPath);

class InstallDir {
 public:
  // Opens the install folder (made by the caller); a link the caller named as
  // the folder itself is the caller's choice and is followed.
  explicit InstallDir(const std::string& folder);
  ~InstallDir();
  InstallDir(const InstallDir&) = delete;
  InstallDir& operator=(const InstallDir&) = delete;

  // Creates "<manifestPath>.part" afresh for writing: the folders on the way
  // are made when missing and opened without following links, and a
  // left-over file or link of that name is removed first. Null when any of
  // it fails (a link or a file on the way, no room, no rights).
  std::FILE* createPart(const std::string& manifestPath) const;

 private:
  int fd_ = -1;
};

}  // namespace varn
