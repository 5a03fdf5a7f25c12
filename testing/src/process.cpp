/*
 * Starts programs tied to the life of the test and watches them through /proc. startChild does the
 * fork and exec and learns over a pipe whether the exec worked; BackgroundProcess owns the
 * resulting id until wait() or stop() reaps it. startOnFreePort builds on both: it polls listensOn
 * and hasEnded to see whether the server itself, and not another program, took the port. A child
 * not yet reaped keeps its /proc entry, which is why hasEnded counts a zombie as ended.
 */
#include "qbtest/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "qbtest/qbtest.h"

extern char** environ;

namespace qbtest {

namespace {

// The file that execve runs for argv[0]: itself when it names a path, else
// the first executable match on PATH.
std::string programFile(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = dirs.find(':', start);
    std::string dir =
        dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty entry means the current folder, as in a shell: "/bin::/usr/bin" tries /bin, then
    // ".", then /usr/bin.
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (end == std::string::npos) return "";
    start = end + 1;
  }
}

// In the child: reports errno through the pipe and ends.
[[noreturn]] void childFailed(int report) {
  // Taken before write(), which may change errno.
  const int code = errno;
  [[maybe_unused]] ssize_t n = ::write(report, &code, sizeof code);
  ::_exit(127);
}

}  // namespace

void dieWithParent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have gone before the request was made.
  if (::getppid() != parent) ::_exit(127);
}

pid_t startChild(const std::vector<std::string>& argv, const ChildOptions& options,
                 std::string* error) {
  if (argv.empty()) {
    if (error) *error = "nothing to start";
    return -1;
  }
  // Everything the child needs is made before the fork: after it, only
  // async-signal-safe calls are allowed.
  const std::string file = programFile(argv[0]);
  if (file.empty()) {
    if (error) *error = argv[0] + ": " + std::strerror(ENOENT);
    return -1;
  }
  // execve wants pointers to writable text, so they point into this copy, which must not change
  // once cargv is filled.
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (std::string& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> envText;
  std::vector<char*> cenv;
  if (options.env) {
    envText = *options.env;
    for (std::string& e : envText) cenv.push_back(e.data());
    cenv.push_back(nullptr);
  }
  char** envp = options.env ? cenv.data() : environ;

  // Both ends close on exec, so a successful execve gives the parent end of file (n is 0), while a
  // failed step sends its errno value. The read below thus waits until the child has executed the
  // program, failed or died.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    if (error) *error = std::string("pipe: ") + std::strerror(errno);
    return -1;
  }
  // Out of the way of the descriptors the child sets up.
  const int high = ::fcntl(report[1], F_DUPFD_CLOEXEC, 100);
  if (high >= 0) {
    ::close(report[1]);
    report[1] = high;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    if (error) *error = std::string("fork: ") + std::strerror(errno);
    ::close(report[0]);
    ::close(report[1]);
    return -1;
  }
  if (pid == 0) {
    ::close(report[0]);
    dieWithParent(parent);
    for (const ChildFd& spec : options.fds) {
      int source = spec.from;
      if (!spec.path.empty()) {
        source = ::open(spec.path.c_str(), spec.flags | O_CLOEXEC, 0644);
        if (source < 0) childFailed(report[1]);
      }
      // dup2 onto the same number does nothing and would leave close-on-exec set, so the flag is
      // cleared instead; otherwise the program would start without the descriptor. This happens
      // when open() returns the very number wanted, such as 0 when the test has its standard input
      // closed.
      if (source == spec.fd) {
        if (::fcntl(source, F_SETFD, 0) != 0) childFailed(report[1]);
      } else {
        if (::dup2(source, spec.fd) < 0) childFailed(report[1]);
        if (!spec.path.empty()) ::close(source);
      }
    }
    // Comes after the descriptors, so that their relative paths are resolved against the test's
    // folder and not against cwd.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) childFailed(report[1]);
    ::execve(file.c_str(), cargv.data(), envp);
    childFailed(report[1]);
  }
  ::close(report[1]);
  int code = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n > 0) {  // the set-up or the exec failed
    ::waitpid(pid, nullptr, 0);
    if (error) *error = argv[0] + ": " + std::strerror(code);
    return -1;
  }
  return pid;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::string& cwd,
                                     const std::string& stdinFile) {
  if (argv.empty()) return;
  ChildOptions options;
  options.cwd = cwd;
  options.fds = {{0, stdinFile.empty() ? "/dev/null" : stdinFile, O_RDONLY}};
  pid_ = startChild(argv, options);
}

BackgroundProcess::~BackgroundProcess() { stop(); }

int BackgroundProcess::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Once reaped, the number may go to another process, so it is forgotten: a later stop() or the
  // destructor then does nothing.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BackgroundProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  wait();
}

long endedProcessId() {
  BackgroundProcess done({"true"});
  // Read before wait(), which sets it to -1.
  long pid = done.pid();
  done.wait();
  return pid;
}

bool listensOn(pid_t pid, int port) {
  // The listening sockets of the port, by their inode.
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const std::size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;
      // The port stands in hexadecimal after the colon: ":1F90" is port 8080.
      if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) inodes.insert(inode);
    }
  }
  if (inodes.empty()) return false;
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fdDir.c_str());
  if (!dir) return false;
  bool found = false;
  while (dirent* entry = ::readdir(dir)) {
    char target[64];
    const std::string link = fdDir + "/" + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string text(target, static_cast<std::size_t>(n));
    // The link reads "socket:[12345]": 8 characters before the inode and one after it, so 14 - 9 =
    // 5 characters are kept.
    if (text.rfind("socket:[", 0) == 0 && inodes.count(text.substr(8, text.size() - 9))) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

bool hasEnded(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The state follows the command name, which ends with the last ")".
  const std::size_t end = stat.rfind(')');
  // In "42 (a) b) S 1" the last ")" is followed by a blank and then the state, S. No text at all
  // means that the process is gone and reaped.
  return end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] == 'Z' ||
         stat[end + 2] == 'X';
}

std::unique_ptr<BackgroundProcess> startOnFreePort(
    const std::function<std::vector<std::string>(int port)>& argvFor, int* port) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    *port = closedLoopbackPort();
    auto server = std::make_unique<BackgroundProcess>(argvFor(*port));
    if (!server->started()) return nullptr;
    // Until it listens or ends; the bound is for a server that does neither.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!listensOn(server->pid(), *port)) {
      if (hasEnded(server->pid()) || std::chrono::steady_clock::now() > deadline) break;
      ::usleep(10000);
    }
    // The loop also ends by its break, so this asks again. A server that does not listen goes out
    // of scope here, which kills and reaps it before the next port is tried.
    if (listensOn(server->pid(), *port)) return server;
  }
  return nullptr;
}

}  // namespace qbtest
