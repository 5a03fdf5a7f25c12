// A program started by this process, held by a process descriptor (pidfd)
// from the moment it starts. The descriptor names that one process for as
// long as it is open, so asking whether it runs, signalling it or ending it
// can never reach another process that later got the same id.
//
// The program leads a session of its own, and whatever it starts stays in
// that session unless it leaves it on purpose: a launcher script and the
// program it runs are one session, and ending "the program" means ending the
// session.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace platform {

class ProcessHandle {
 public:
  ~ProcessHandle();
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  // Starts the program as startDetached does and keeps its descriptor. Null
  // with the reason in err when it could not be started or held.
  static std::shared_ptr<ProcessHandle> start(const DetachedStart& start, std::string* err);
  // Holds a running process that is no child of ours (one that the
  // program's session started, departedProcesses); it is never reaped here.
  // Null when it has ended or left the session it was in (session: the
  // session it was seen in).
  static std::shared_ptr<ProcessHandle> hold(long pid, long session);

  long processId() const { return pid_; }
  // False once the process has ended; an ended child is reaped here, so no
  // finished program lingers.
  bool isRunning() const;
  // Waits until the process has ended, at most timeoutMs; true when it has.
  bool waitForExit(int timeoutMs) const;
  // Sends SIGTERM or SIGKILL through the descriptor; false when the process
  // has already ended.
  bool terminate() const;
  bool kill() const;

  // The ids of the running processes of the program's session: the program
  // while it runs, and what it started, also once the program itself has
  // ended. Ended processes that wait to be collected are not counted.
  std::vector<long> sessionProcesses() const;
  bool sessionRunning() const { return !sessionProcesses().empty(); }
  // What the session's processes started and that left the session (a
  // launcher script that runs its program with setsid), with what those
  // started in turn: (id, session) of each running one. They can be told
  // only while they are still children of the session's processes or of one
  // another; whoever keeps them must hold them then (hold).
  std::vector<std::pair<long, long>> departedProcesses() const;
  // Send SIGTERM or SIGKILL to every process of the session; the number of
  // processes reached.
  int terminateSession() const;
  int killSession() const;

 private:
  ProcessHandle(long pid, int fd) : pid_(pid), fd_(fd) {}
  bool sendSignal(int signal) const;
  int signalSession(int signal) const;
  void reap() const;

  long pid_;
  int fd_;
};

}  // namespace platform
