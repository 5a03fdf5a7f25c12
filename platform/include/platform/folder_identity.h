// What names a folder itself, whatever it is called.
#pragma once

#include <string>

namespace platform {

// The folder's identity on its volume: the same text for as long as the
// folder exists, wherever it is moved or renamed on that volume, and
// another for any other folder (its device and file number, with its birth
// time where the file system keeps one, so that a number used again later
// is not taken for it). Empty when the path is not a real folder (a link
// to one is not).
std::string folderIdentity(const std::string& path);

}  // namespace platform
