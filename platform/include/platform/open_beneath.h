// Opening a file of a folder without ever leaving the folder.
#pragma once

#include <string>

namespace platform {

// Opens a file below folder (an open folder) for reading: a link is followed
// only while it stays below folder (never an absolute one, never out through
// ".."), so nothing outside folder is reached. Never waits on a pipe. -1 with
// errno set when it cannot be opened.
int openBeneath(int folder, const std::string& relativePath);

}  // namespace platform
