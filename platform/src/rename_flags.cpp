#include "rename_flags.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

// What the test variable refuses, when it is set.
bool refusedByTest(unsigned flags) {
  const char* setting = std::getenv("QUILLBECK_TEST_RENAME_FLAGS");
  if (!setting || flags == 0) return false;
  if (std::strcmp(setting, "none") == 0) return true;
  return std::strcmp(setting, "no-exchange") == 0 && (flags & RENAME_EXCHANGE) != 0;
}

}  // namespace

int renameWithFlags(const std::string& from, const std::string& to, unsigned flags) {
  if (refusedByTest(flags)) return EINVAL;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0) return 0;
  return errno;
}

bool flagsUnsupported(int code) { return code == EINVAL || code == ENOSYS || code == EOPNOTSUPP; }

int renameNoReplace(const std::string& from, const std::string& to) {
  const int code = renameWithFlags(from, to, RENAME_NOREPLACE);
  if (!flagsUnsupported(code)) return code;
  // Without the flag, a folder would replace an empty folder at to: the
  // plain rename is made only where nothing stands.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace platform
