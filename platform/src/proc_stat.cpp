/*
 * Reads facts about processes from /proc: the ids listed, fields of the stat line and a name. A
 * process can end between the listing and a later read, so readProcStat can fail for a listed id
 * and processName can return an empty text.
 */
#include "proc_stat.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace platform {

bool readProcStat(long pid, ProcStat* out) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(file, line)) return false;
  // The name in parentheses may hold blanks and parentheses of its own: the
  // fields go on after the last closing one.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return false;
  // From "7 (a) b) S 1 7 7" this leaves " S 1 7 7": state S, parent 1, then group 7, read only to
  // reach session 7.
  std::istringstream fields(line.substr(close + 1));
  long group = 0;
  fields >> out->state >> out->parent >> group >> out->session;
  return static_cast<bool>(fields);
}

std::vector<long> listedProcesses() {
  std::vector<long> ids;
  DIR* proc = ::opendir("/proc");
  if (!proc) return ids;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long id = std::strtol(e->d_name, &end, 10);
    // The whole name must be a positive number: "self" gives 0, and "12x" stops before its end.
    if (id > 0 && end && *end == '\0') ids.push_back(id);
  }
  ::closedir(proc);
  return ids;
}

void dropDeletedMark(std::string& path) {
  static const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() &&
      path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
    path.resize(path.size() - deleted.size());
  }
}

std::string processName(long pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  char buf[4096];
  const ssize_t n = ::readlink((base + "/exe").c_str(), buf, sizeof buf - 1);
  if (n > 0) {
    std::string path(buf, static_cast<size_t>(n));
    dropDeletedMark(path);
    const auto slash = path.rfind('/');
    if (slash != std::string::npos && slash + 1 < path.size()) return path.substr(slash + 1);
  }
  // Reached when the exe link cannot be read, as for a kernel thread, which has no executable.
  std::ifstream comm(base + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

}  // namespace platform
