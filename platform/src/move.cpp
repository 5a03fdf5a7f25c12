#include "platform/move.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "rename_flags.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

bool fail(std::string* err, const char* text) {
  if (err) *err = text;
  return false;
}

// Copies a file to another volume: into a temporary name beside to first, so
// that to is replaced whole or not at all, then the original goes.
bool copyAcross(const std::string& from, const std::string& to, std::string* err) {
  const std::string part = to + ".moving";
  std::error_code ec;
  if (!fs::copy_file(from, part, fs::copy_options::overwrite_existing, ec)) {
    fs::remove(part, ec);
    return fail(err, ec ? std::strerror(ec.value()) : "copy failed");
  }
  if (::rename(part.c_str(), to.c_str()) != 0) {
    int e = errno;
    fs::remove(part, ec);
    return fail(err, std::strerror(e));
  }
  if (::unlink(from.c_str()) != 0) return fail(err, std::strerror(errno));
  return true;
}

}  // namespace

bool movePath(const std::string& from, const std::string& to, const InUseSet& inUse,
              std::string* err) {
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return fail(err, std::strerror(errno));

  if (S_ISDIR(st.st_mode)) {
    if (inUse.folderInUse(from)) return fail(err, inUseMessage());
    if (const int code = renameNoReplace(from, to); code != 0)
      return fail(err, std::strerror(code));
    return true;
  }

  if (inUse.fileInUse(from) || inUse.fileInUse(to)) return fail(err, inUseMessage());
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  if (errno != EXDEV) return fail(err, std::strerror(errno));
  return copyAcross(from, to, err);
}

bool exchangeFolders(const std::string& first, const std::string& second, const InUseSet& inUse,
                     std::string* err, bool* unsupported) {
  if (unsupported) *unsupported = false;
  for (const std::string* folder : {&first, &second}) {
    struct stat st;
    if (::lstat(folder->c_str(), &st) != 0) return fail(err, std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return fail(err, std::strerror(ENOTDIR));
    if (inUse.folderInUse(*folder)) return fail(err, inUseMessage());
  }
  if (const int code = renameWithFlags(first, second, RENAME_EXCHANGE); code != 0) {
    // A file system without the exchange (or a kernel without the call)
    // answers so before it touches either folder.
    if (unsupported) *unsupported = flagsUnsupported(code);
    return fail(err, std::strerror(code));
  }
  return true;
}

}  // namespace platform
