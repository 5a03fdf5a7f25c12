#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

extern char** environ;

namespace platform {

WaitResult waitForProcess(long processId, int timeoutMs) {
  if (processId <= 0 || processId > INT_MAX) return WaitResult::NotFound;
  // Called directly: glibc 2.36's <sys/pidfd.h> lacks C++ linkage.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(processId), 0));
  if (fd < 0) return WaitResult::NotFound;
  // The descriptor turns readable when the process ends; a signal that
  // interrupts the poll only shortens the time left.
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  WaitResult result = WaitResult::TimedOut;
  for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) {
      result = WaitResult::Ended;
      break;
    }
    if (n < 0 && errno != EINTR) break;
  }
  ::close(fd);
  return result;
}

bool startDetached(const DetachedStart& start, long* processId, std::string* err) {
  if (processId) *processId = 0;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(start.program.c_str()));
  for (const auto& a : start.arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!start.workingFolder.empty())
    posix_spawn_file_actions_addchdir_np(&actions, start.workingFolder.c_str());
  // Its own session, every signal at its default action and none blocked,
  // whatever the caller had set.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, start.program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    if (err) *err = std::strerror(rc);
    return false;
  }
  if (processId) *processId = pid;
  return true;
}

long currentProcessId() { return static_cast<long>(::getpid()); }

void endWithParent(long parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The parent may have gone before the request was made: then nothing
  // would send the signal.
  if (static_cast<long>(::getppid()) != parent) ::_exit(143);
}

}  // namespace platform
