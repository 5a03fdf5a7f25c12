// Other processes: waiting for one to end and starting one detached.
#pragma once

#include <string>
#include <vector>

namespace platform {

enum class WaitResult {
  Ended,     // the process ended (before the call or during the wait)
  NotFound,  // no process with that id could be opened: nothing to wait for
  TimedOut,  // still running when the time was up
};

// Waits until the process with the id has ended, at most timeoutMs
// milliseconds. The process need not be a child of the caller. Ids of zero
// or below open no process.
WaitResult waitForProcess(long processId, int timeoutMs);

struct DetachedStart {
  std::string program;                 // full path; not looked up on PATH
  std::vector<std::string> arguments;  // after the program itself
  std::string workingFolder;           // empty: the caller's
};

// Starts a program in a session of its own, with the caller's environment,
// standard input and output on the null device and no other descriptor of
// the caller. It stays the caller's child: a caller that outlives it reaps
// it, and once the caller has ended the system does. processId gets its id;
// false with the system's text in err when it could not be started (a
// missing program or working folder, a program that may not be run).
bool startDetached(const DetachedStart& start, long* processId, std::string* err);

// The caller's id, as a child made by it later gives it to endWithParent.
long currentProcessId();

// Called in a child between fork and exec (only async-signal-safe calls):
// the child is sent SIGTERM when the thread of parent that started it ends,
// a kill -9 included, so that it never outlives the program that owns it. A
// parent that ended before the request was made ends the child at once.
void endWithParent(long parent);

}  // namespace platform
