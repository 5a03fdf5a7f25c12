// A folder that only the current user may change.
#pragma once

#include <string>

namespace platform {

// What keeps a folder from being the user's own, and what the user can do.
struct FolderProblem {
  std::string reason;  // "writable by its group (mode 0775), and x in it belongs to another user"
  std::string remedy;  // "remove what is not yours from it, then run: chmod -R go-w <folder>"
};

// Whether the folder is the current user's own: a real folder (not a link)
// that the user owns and that neither group nor others may write into.
//
// A folder the user owns that group or others may write into (one made
// under a umask of 002, say) is closed instead: group and others lose their
// write bits on it and on everything below it (links are left as they
// are), from the top down, and the result is true when everything in it is
// the user's own, so that nobody else can have put anything there.
//
// false, with problem filled in, when the folder is not and cannot be made
// the user's own; every mode is then as it was.
bool ensureOwnFolder(const std::string& folder, FolderProblem* problem);

}  // namespace platform
