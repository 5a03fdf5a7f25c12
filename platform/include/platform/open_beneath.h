// Opening a file of a folder without ever leaving the folder.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

namespace platform {

// Opens a file below folder (an open folder) for reading: a link is followed
// only while it stays below folder (never an absolute one, never out through
// ".."), so nothing outside folder is reached. Never waits on a pipe. -1 with
// errno set when it cannot be opened.
int openBeneath(int folder, const std::string& relativePath);

// Removes the entry name of folder (an open folder) and, when it is a folder,
// everything in it. Every folder is opened from the one that holds it without
// following a link, so a link inside is removed itself and nothing outside
// is touched. One folder is open at a time, whatever the depth of the tree.
// False with the system's text in err at the first failure.
bool removeTreeAt(int folder, const std::string& name, std::string* err);

// What a walk of a tree is told, entry by entry. Each callback gets the open
// folder that holds the entry and the entry's name in it; returning false
// stops the walk.
struct TreeVisitor {
  // every entry that is not a folder, with what lstat says of it
  std::function<bool(int dir, const std::string& name, const struct stat& st)> entry;
  // every folder once its entries were visited (name's own folder last, in
  // folder); may be empty
  std::function<bool(int dir, const std::string& name)> leave;
};

enum class TreeWalk { kDone, kStopped, kFailed };

// Visits the folder name of folder (an open folder) and everything below
// it, the way removeTreeAt goes through a tree: no link is followed, one
// folder is open at a time, and going back up checks that the folder above
// is the one that was left. A name that is not a folder is visited as an
// entry. kFailed with the system's text in err at the first failure.
TreeWalk walkTreeAt(int folder, const std::string& name, const TreeVisitor& visit,
                    std::string* err);

}  // namespace platform
