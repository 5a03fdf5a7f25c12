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

#include "platform/test_stop.h"
#include "proc_stat.h"
#include "rename_flags.h"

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
  dropDeletedMark(out);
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

// Appends what the process holds: its executable, its working folder, its
// open files (unless skipOpenFiles) and its mapped files. A removed file that
// is still open keeps its name blocked, as a file pending deletion does on
// Windows.
void readHeldPaths(long pid, bool skipOpenFiles, std::vector<std::string>& out) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::string target;
  if (readLink(base + "/exe", target)) out.push_back(target);
  if (readLink(base + "/cwd", target)) out.push_back(target);
  if (DIR* fds = skipOpenFiles ? nullptr : ::opendir((base + "/fd").c_str())) {
    while (dirent* f = ::readdir(fds)) {
      if (!isNumber(f->d_name)) continue;
      if (readLink(base + "/fd/" + f->d_name, target)) out.push_back(target);
    }
    ::closedir(fds);
  }
  std::ifstream maps(base + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash);
    dropDeletedMark(path);
    out.push_back(std::move(path));
  }
}

// Whether path is dir or lies below it; dir is absolute without a trailing
// "/".
bool isAtOrBelow(const std::string& path, const std::string& dir) {
  if (path == dir) return true;
  const std::string prefix = dir == "/" ? dir : dir + "/";
  return path.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

InUseSet InUseSet::gather(bool ignoreOwnOpenFiles) {
  InUseSet set;
  const long self = ::getpid();
  // Reading every process takes a while; one that starts meanwhile is in
  // the next listing, which is taken again until it names no process that
  // was not read (or kMaxListings were taken): what the look misses is only
  // what starts after its last listing, not after its first.
  constexpr int kMaxListings = 32;
  std::vector<long> seen;  // sorted
  std::vector<long> listed = listedProcesses();
  pausePoint("in-use-listed");
  for (int listing = 1; !listed.empty(); ++listing) {
    for (long pid : listed) readHeldPaths(pid, ignoreOwnOpenFiles && pid == self, set.paths_);
    seen.insert(seen.end(), listed.begin(), listed.end());
    std::sort(seen.begin(), seen.end());
    if (listing == kMaxListings) break;
    listed = listedProcesses();
    listed.erase(std::remove_if(listed.begin(), listed.end(),
                                [&seen](long pid) {
                                  return std::binary_search(seen.begin(), seen.end(), pid);
                                }),
                 listed.end());
  }
  std::sort(set.paths_.begin(), set.paths_.end());
  set.paths_.erase(std::unique(set.paths_.begin(), set.paths_.end()), set.paths_.end());
  return set;
}

std::vector<FolderHolder> processesUsing(const std::string& folder) {
  std::vector<FolderHolder> found;
  const std::string dir = absoluteLexical(folder);
  for (long pid : listedProcesses()) {
    std::vector<std::string> held;
    readHeldPaths(pid, false, held);
    if (std::none_of(held.begin(), held.end(),
                     [&dir](const std::string& path) { return isAtOrBelow(path, dir); })) {
      continue;
    }
    ProcStat stat;
    if (!readProcStat(pid, &stat)) continue;  // ended meanwhile
    found.push_back({pid, stat.parent, processName(pid)});
  }
  std::sort(found.begin(), found.end(),
            [](const FolderHolder& a, const FolderHolder& b) { return a.id < b.id; });
  return found;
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
  return it != paths_.end() && isAtOrBelow(*it, dir);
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
  if (const int code = renameNoReplace(from, to); code != 0) {
    if (err) {
      *err = std::strerror(code);
      if (code == EEXIST) *err += " (a folder is never moved onto something that exists)";
    }
    return false;
  }
  return true;
}

}  // namespace platform
