// Moving a file or a folder the way Windows moves one when it is asked to
// replace an existing file and allowed to copy between volumes.
#pragma once

#include <string>

#include "platform/in_use.h"

namespace platform {

// Moves from to to.
// - A file replaces a file at to; between volumes it is copied and the
//   original removed. A file that either path names and that is in use
//   according to inUse is left alone.
// - A folder is renamed and never lands on anything that exists at to (not
//   even an empty folder); it is not moved while anything inside it is in
//   use, nor between volumes.
// false with the system's text in err when nothing was moved.
bool movePath(const std::string& from, const std::string& to, const InUseSet& inUse,
              std::string* err);

// Exchanges two folders in one step: each name names one of them at every
// moment, so a program stopped in the middle leaves both in place. Neither
// is exchanged while anything inside it is in use, as neither could be
// moved then; both must be folders (not links). false with the system's
// text in err when nothing changed.
bool exchangeFolders(const std::string& first, const std::string& second, const InUseSet& inUse,
                     std::string* err);

}  // namespace platform
