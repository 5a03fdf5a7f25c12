// Processes a test starts: every one of them dies with the test program,
// whether it ends normally, aborts or is killed, so no server or holder
// outlives the run that started it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qbtest {

// One descriptor of a started program: a file opened by path (with the given
// open flags; a created file gets mode 0644), or else a copy of descriptor
// `from` as it stands in the child at that point (the entries are applied in
// order, so {2, "", 0, 1} after an entry for 1 sends both to one file).
struct ChildFd {
  int fd = 0;
  std::string path;
  int flags = 0;
  int from = -1;
};

struct ChildOptions {
  std::string cwd;                              // empty: the test's
  std::vector<ChildFd> fds;                     // the rest are inherited
  std::optional<std::vector<std::string>> env;  // "NAME=value" entries; none: the test's
};

// Starts argv (argv[0] is looked up on PATH when it has no "/") as a child
// that the kernel kills when the thread that started it ends. Returns its
// process id, or -1 with *error set when it could not be started.
pid_t startChild(const std::vector<std::string>& argv, const ChildOptions& options = {},
                 std::string* error = nullptr);

// For code that runs in a new child between fork and exec (a QProcess's
// child modifier, say): asks the kernel to kill this process when its parent
// goes, and ends it at once when the parent, given by its id, has already
// gone. Async-signal-safe.
void dieWithParent(pid_t parent);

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

// Whether the process holds a socket that listens on the TCP port (IPv4 or
// IPv6). A server started on a port picked beforehand can lose the port to
// another program; a connection that succeeds may then reach that program.
bool listensOn(pid_t pid, int port);

// Whether the process has ended, reaped or not.
bool hasEnded(pid_t pid);

// A server started on a loopback port that nothing listened on a moment
// ago, with the command line argvFor(port). Another program may take the
// port meanwhile; the server then ends, and another port is tried. Returned
// once it listens on the port itself, with the port in *port; null when
// eight tries failed or a server neither listened nor ended within 120 s.
std::unique_ptr<BackgroundProcess> startOnFreePort(
    const std::function<std::vector<std::string>(int port)>& argvFor, int* port);

}  // namespace qbtest
