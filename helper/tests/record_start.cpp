// A stand-in for the program that quillbeck-helper starts again: it writes
// where it was started, with which arguments, from which build, with which
// descriptors and in which session, into the file named by
// QB_HELPER_TEST_RECORD, and ends.
#include <dirent.h>
#include <stdio.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

std::string linkTarget(const std::string& link) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "?";
}

}  // namespace

int main(int argc, char** argv) {
  const char* record = std::getenv("QB_HELPER_TEST_RECORD");
  if (!record || !*record) return 2;

  std::ostringstream out;
  char cwd[PATH_MAX];
  out << "cwd " << (::getcwd(cwd, sizeof cwd) ? cwd : "?") << "\n";
  for (int i = 0; i < argc; ++i) out << "arg " << argv[i] << "\n";
  std::string build;
  std::getline(std::ifstream("build.txt"), build);
  out << "build " << build << "\n";

  // The descriptors it was given, before it opens anything itself (the
  // listing's own descriptor left out).
  std::map<int, std::string> fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      int fd = std::atoi(e->d_name);
      if (fd != ::dirfd(dir)) fds[fd] = linkTarget(std::string("/proc/self/fd/") + e->d_name);
    }
    ::closedir(dir);
  }
  for (const auto& [fd, target] : fds) out << "fd " << fd << " " << target << "\n";
  out << "session " << (::getsid(0) == ::getpid() ? "own" : "inherited") << "\n";
  out << "pid " << ::getpid() << "\n";

  const std::string part = std::string(record) + ".part";
  {
    std::ofstream file(part, std::ios::binary | std::ios::trunc);
    file << out.str();
    if (!file) return 3;
  }
  return std::rename(part.c_str(), record) == 0 ? 0 : 3;
}
