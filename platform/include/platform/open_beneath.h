// Opening a file of a folder without ever leaving the folder.
#pragma once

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

}  // namespace platform
