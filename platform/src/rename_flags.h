// The renames with flags that the moves of this layer make, as the file
// system offers them.
#pragma once

#include <string>

namespace platform {

// renameat2 of from to to with flags (RENAME_NOREPLACE, RENAME_EXCHANGE):
// 0, or the system's error code. A file system whose rename takes no flags
// (a FUSE or non-native one, an older kernel) answers EINVAL (or ENOSYS,
// EOPNOTSUPP) before it touches either name.
//
// Tests stand in for such a file system with QUILLBECK_TEST_RENAME_FLAGS:
// "none" refuses every flag, "no-exchange" only the exchange. The variable
// is read only when it is set; otherwise the call goes to the system as is.
int renameWithFlags(const std::string& from, const std::string& to, unsigned flags);

// Whether the error code says the file system takes no such flag.
bool flagsUnsupported(int code);

// Renames from to to unless something stands at to: with RENAME_NOREPLACE
// where the file system takes it, else with a plain rename once nothing is
// found at to. 0, or the system's error code (EEXIST when something is
// there).
int renameNoReplace(const std::string& from, const std::string& to);

}  // namespace platform
