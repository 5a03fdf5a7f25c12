#include "platform/in_use.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace platform {
namespace fs = std::filesystem;

namespace {

bool isNumber(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// Target of a /proc link, without the " (deleted)" mark of removed files.
bool readLink(const std::string& link, std::string& out) {
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return false;
  out.assign(buf, static_cast<size_t>(n));
  if (out.empty() || out[0] != '/') return false;  // sockets, pipes, anon inodes
  return true;
}

std::string absoluteLexical(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) p = fs::absolute(path).lexically_normal();
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

InUseSet InUseSet::gather(bool ignoreOwnOpenFiles) {
  InUseSet set;
  DIR* proc = ::opendir("/proc");
  if (!proc) return set;
  const std::string self = std::to_string(::getpid());
  while (dirent* e = ::readdir(proc)) {
    if (!isNumber(e->d_name)) continue;
    std::string base = std::string("/proc/") + e->d_name;
    std::string target;
    if (readLink(base + "/exe", target)) set.paths_.push_back(target);
    if (readLink(base + "/cwd", target)) set.paths_.push_back(target);
    const bool skipFds = ignoreOwnOpenFiles && self == e->d_name;
    if (DIR* fds = skipFds ? nullptr : ::opendir((base + "/fd").c_str())) {
      while (dirent* f = ::readdir(fds)) {
        if (!isNumber(f->d_name)) continue;
        if (readLink(base + "/fd/" + f->d_name, target)) set.paths_.push_back(target);
      }
      ::closedir(fds);
    }
    std::ifstream maps(base + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
      auto slash = line.find('/');
      if (slash != std::string::npos) set.paths_.push_back(line.substr(slash));
    }
  }
  ::closedir(proc);
  for (auto& p : set.paths_) {
    // A removed file that is still open keeps its name blocked, as a file
    // pending deletion does on Windows.
    static const std::string deleted = " (deleted)";
    if (p.size() > deleted.size() &&
        p.compare(p.size() - deleted.size(), deleted.size(), deleted) == 0)
      p.resize(p.size() - deleted.size());
  }
  std::sort(set.paths_.begin(), set.paths_.end());
  set.paths_.erase(std::unique(set.paths_.begin(), set.paths_.end()), set.paths_.end());
  return set;
}

bool InUseSet::fileInUse(const std::string& path) const {
  return std::binary_search(paths_.begin(), paths_.end(), absoluteLexical(path));
}

bool InUseSet::folderInUse(const std::string& folder) const {
  std::string dir = absoluteLexical(folder);
  auto it = std::lower_bound(paths_.begin(), paths_.end(), dir);
  if (it == paths_.end()) return false;
  if (*it == dir) return true;
  // the first path at or after dir + "/" is the only candidate below it
  std::string prefix = dir == "/" ? dir : dir + "/";
  it = std::lower_bound(paths_.begin(), paths_.end(), prefix);
  return it != paths_.end() && it->compare(0, prefix.size(), prefix) == 0;
}

const char* inUseMessage() {
  return "The process cannot access the file because it is being used by another process.";
}

bool replaceFile(const std::string& from, const std::string& to, const InUseSet& inUse,
                 std::string* err) {
  if (inUse.fileInUse(to) || inUse.fileInUse(from)) {
    if (err) *err = inUseMessage();
    return false;
  }
  if (::rename(from.c_str(), to.c_str()) != 0) {
    if (err) *err = std::strerror(errno);
    return false;
  }
  return true;
}

bool replaceFileAt(int folder, const std::string& fromName, const std::string& toName,
                   const std::string& fromPath, const std::string& toPath, const InUseSet& inUse,
                   std::string* err) {
  if (inUse.fileInUse(toPath) || inUse.fileInUse(fromPath)) {
    if (err) *err = inUseMessage();
    return false;
  }
  if (::renameat2(folder, fromName.c_str(), folder, toName.c_str(), 0) != 0) {
    if (err) *err = std::strerror(errno);
    return false;
  }
  return true;
}

bool moveFolder(const std::string& from, const std::string& to, const InUseSet& inUse,
                std::string* err) {
  if (inUse.folderInUse(from)) {
    if (err) *err = inUseMessage();
    return false;
  }
  // Never lands on anything at to, not even an empty folder.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    const int code = errno;
    if (err) {
      *err = std::strerror(code);
      if (code == EEXIST) *err += " (a folder is never moved onto something that exists)";
    }
    return false;
  }
  return true;
}

}  // namespace platform
