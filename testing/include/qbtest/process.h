// A process that a test starts and lets run beside it: something to wait
// for, or a holder of a working folder or an open file.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qbtest {

class BackgroundProcess {
 public:
  // argv[0] is looked up on PATH when it has no "/". cwd: its working folder
  // (empty: the test's); stdinFile: opened as its standard input (empty:
  // the null device).
  explicit BackgroundProcess(const std::vector<std::string>& argv, const std::string& cwd = "",
                             const std::string& stdinFile = "");
  ~BackgroundProcess();  // stops it
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  int wait();   // until it ends by itself; its exit code, -1 when it was killed
  void stop();  // kills and reaps it

 private:
  pid_t pid_ = -1;
};

// The id of a process that has ended and been reaped.
long endedProcessId();

}  // namespace qbtest
