#include "platform/own_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace platform {

namespace {

namespace fs = std::filesystem;

constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;

bool fail(FolderProblem* problem, std::string reason, std::string remedy) {
  if (problem) *problem = {std::move(reason), std::move(remedy)};
  return false;
}

std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// "writable by its group (mode 0775)" and the like.
std::string writableText(mode_t mode) {
  const char* who = (mode & S_IWGRP) && (mode & S_IWOTH) ? "its group and others"
                    : (mode & S_IWGRP)                   ? "its group"
                                                         : "others";
  return std::string("writable by ") + who + " (mode " + modeText(mode) + ")";
}

// Takes the write bits of group and others from the path (not a link).
bool closeToOthers(const std::string& path, mode_t mode, std::string& why) {
  if ((mode & kOthersWrite) == 0) return true;
  if (::fchmodat(AT_FDCWD, path.c_str(), mode & 07777 & ~kOthersWrite, 0) == 0) return true;
  why = "the mode of " + path + " could not be changed: " + std::strerror(errno);
  return false;
}

}  // namespace

bool ensureOwnFolder(const std::string& folder, FolderProblem* problem) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fail(problem, std::strerror(errno), "");
  if (S_ISLNK(st.st_mode)) return fail(problem, "it is a link", "remove the link");
  if (!S_ISDIR(st.st_mode)) return fail(problem, "it is not a folder", "remove it");
  const uid_t user = ::geteuid();
  if (st.st_uid != user) {
    return fail(problem, "it belongs to another user",
                "its owner can remove it, or choose a folder of your own");
  }
  if ((st.st_mode & kOthersWrite) == 0) return true;

  const std::string writable = writableText(st.st_mode);
  const std::string closeIt = "run: chmod -R go-w " + folder;
  // Closed from the top down, each folder before anything in it is looked
  // at, so that what is found below can no longer change behind the look.
  // When something turns out not to be the user's, every mode goes back to
  // what it was: a folder closed while another user's file lies in it would
  // pass this check the next time.
  struct Closed {
    std::string path;
    mode_t mode;
  };
  std::vector<Closed> closed;
  const auto refuse = [&](std::string reason, std::string remedy) {
    for (auto it = closed.rbegin(); it != closed.rend(); ++it)
      ::fchmodat(AT_FDCWD, it->path.c_str(), it->mode & 07777, 0);
    return fail(problem, std::move(reason), std::move(remedy));
  };
  const auto closeEntry = [&](const std::string& path, mode_t mode, std::string& why) {
    if ((mode & kOthersWrite) == 0 || S_ISLNK(mode)) return true;
    if (!closeToOthers(path, mode, why)) return false;
    closed.push_back({path, mode});
    return true;
  };
  std::string why;
  if (!closeEntry(folder, st.st_mode, why)) return refuse(writable + ", and " + why, closeIt);
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    struct stat entry {};
    if (::lstat(path.c_str(), &entry) != 0) {
      return refuse(writable + ", and " + path + " cannot be read: " + std::strerror(errno),
                    closeIt);
    }
    if (entry.st_uid != user) {
      const std::string inside = fs::path(path).lexically_relative(folder).string();
      return refuse(writable + ", and " + inside + " in it belongs to another user",
                    "remove what is not yours from it, then " + closeIt);
    }
    if (!closeEntry(path, entry.st_mode, why)) return refuse(writable + ", and " + why, closeIt);
  }
  if (ec) return refuse(writable + ", and it cannot be read: " + ec.message(), closeIt);
  return true;
}

}  // namespace platform
