#include "platform/process_handle.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "proc_stat.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace platform {

namespace {

// Called directly: glibc 2.36's <sys/pidfd.h> lacks C++ linkage.
int openPidfd(long pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

std::shared_ptr<ProcessHandle> ProcessHandle::start(const DetachedStart& start, std::string* err) {
  long pid = 0;
  if (!startDetached(start, &pid, err)) return nullptr;
  // The new process is our child and nobody has reaped it, so the id still
  // names it even when it has ended already.
  const int fd = openPidfd(pid);
  if (fd < 0) {
    if (err) *err = std::string("cannot hold the started process: ") + std::strerror(errno);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
    return nullptr;
  }
  return std::shared_ptr<ProcessHandle>(new ProcessHandle(pid, fd));
}

std::shared_ptr<ProcessHandle> ProcessHandle::hold(long pid, long session) {
  const int fd = openPidfd(pid);
  if (fd < 0) return nullptr;
  // The descriptor holds whatever process bears the id now: it is the one
  // seen only while that process is still in the session it was seen in.
  ProcStat stat;
  if (!readProcStat(pid, &stat) || stat.session != session || stat.state == 'Z' ||
      stat.state == 'X') {
    ::close(fd);
    return nullptr;
  }
  return std::shared_ptr<ProcessHandle>(new ProcessHandle(pid, fd));
}

ProcessHandle::~ProcessHandle() {
  reap();
  ::close(fd_);
}

bool ProcessHandle::waitForExit(int timeoutMs) const {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    const int n = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
    if (n > 0) {
      reap();
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || left <= 0) return false;
  }
}

bool ProcessHandle::isRunning() const { return !waitForExit(0); }

bool ProcessHandle::terminate() const { return sendSignal(SIGTERM); }

bool ProcessHandle::kill() const { return sendSignal(SIGKILL); }

bool ProcessHandle::sendSignal(int signal) const {
  return ::syscall(SYS_pidfd_send_signal, fd_, signal, nullptr, 0) == 0;
}

std::vector<long> ProcessHandle::sessionProcesses() const {
  const bool programRuns = isRunning();  // an ended program is collected here
  std::vector<long> members;
  for (long id : listedProcesses()) {
    ProcStat stat;
    if (!readProcStat(id, &stat) || stat.session != pid_) continue;
    if (stat.state == 'Z' || stat.state == 'X') continue;
    members.push_back(id);
  }
  // Once the program has ended and been collected, the system keeps its id
  // only while its session has members; a process that bears the id again
  // leads a session that is not ours.
  if (!programRuns && ::access(("/proc/" + std::to_string(pid_)).c_str(), F_OK) == 0) return {};
  return members;
}

std::vector<std::pair<long, long>> ProcessHandle::departedProcesses() const {
  if (sessionProcesses().empty()) return {};
  std::unordered_map<long, ProcStat> running;
  for (long id : listedProcesses()) {
    ProcStat stat;
    if (!readProcStat(id, &stat) || stat.state == 'Z' || stat.state == 'X') continue;
    running.emplace(id, stat);
  }
  // The family: the session's processes, then whatever one of the family
  // started, until nothing more is added.
  std::unordered_set<long> family;
  for (const auto& [id, stat] : running) {
    if (stat.session == pid_) family.insert(id);
  }
  std::vector<std::pair<long, long>> departed;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [id, stat] : running) {
      if (family.count(id) || !family.count(stat.parent)) continue;
      family.insert(id);
      departed.emplace_back(id, stat.session);
      grew = true;
    }
  }
  return departed;
}

int ProcessHandle::terminateSession() const { return signalSession(SIGTERM); }

int ProcessHandle::killSession() const { return signalSession(SIGKILL); }

int ProcessHandle::signalSession(int signal) const {
  int reached = 0;
  for (long id : sessionProcesses()) {
    if (id == pid_) {
      reached += sendSignal(signal) ? 1 : 0;
      continue;
    }
    const int fd = openPidfd(id);
    if (fd < 0) continue;  // ended meanwhile
    // The descriptor holds whatever process bears the id now: it is the
    // member only while that process is still in the session.
    ProcStat stat;
    if (readProcStat(id, &stat) && stat.session == pid_ &&
        ::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0) == 0) {
      ++reached;
    }
    ::close(fd);
  }
  return reached;
}

// Collects the exit status of an ended child; does nothing while it runs or
// when it is no child of ours.
void ProcessHandle::reap() const {
  siginfo_t info{};
  ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd_), &info, WEXITED | WNOHANG);
}

}  // namespace platform
