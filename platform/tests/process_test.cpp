// Waiting for other processes and starting programs detached.
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "qbtest/process.h"
#include "qbtest/qbtest.h"

namespace {
namespace fs = std::filesystem;
using platform::WaitResult;

// The steady clock never steps back, so setting the system time cannot upset the limits checked
// below.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(WaitForProcess, IdsThatOpenNoProcessAreNotWaitedFor) {
  // An id that has ended, then 0 and -1, which calls such as kill take to mean groups of
  // processes. The last, 1L << 40, does not fit a 32-bit id: cut to its low 32 bits it would turn
  // into 0.
  for (long id : {qbtest::endedProcessId(), 0L, -1L, 1L << 40}) {
    SCOPED_TRACE(id);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::waitForProcess(id, 60000), WaitResult::NotFound);
    // Half the 60-second limit: far below a full wait, yet generous for a loaded machine.
    EXPECT_LT(secondsSince(start), 30.0);
  }
}

TEST(WaitForProcess, EndsWithTheProcessOrWhenTheTimeIsUp) {
  qbtest::BackgroundProcess brief({"sleep", "0.5"});
  ASSERT_TRUE(brief.started());
  EXPECT_EQ(platform::waitForProcess(brief.pid(), 60000), WaitResult::Ended);
  // Ended but not yet reaped by its parent: nothing more to wait for.
  EXPECT_EQ(platform::waitForProcess(brief.pid(), 60000), WaitResult::Ended);
  // Reaping frees the id for reuse, so it comes only after both waits on it.
  EXPECT_EQ(brief.wait(), 0);

  qbtest::BackgroundProcess endless({"sleep", "600"});
  ASSERT_TRUE(endless.started());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(platform::waitForProcess(endless.pid(), 300), WaitResult::TimedOut);
  // The limit of 300 is in milliseconds, so a return before 0.3 seconds would mean the wait gave
  // up early.
  EXPECT_GE(secondsSince(start), 0.3);
}

TEST(StartDetached, RunsInItsFolderAndSessionWithNothingInherited) {
  qbtest::TempDir dir;
  fs::create_directories(dir / "work");
  const std::string record = (dir / "record.txt").string();
  // Notes its folder, arguments, environment, session and the descriptors
  // it was given (the listing's own left out).
  const std::string script =
      "import os, sys\n"
      "fds = sorted(int(f) for f in os.listdir('/proc/self/fd'))\n"
      "given = [f'{f} {os.readlink(f\"/proc/self/fd/{f}\")}' for f in fds\n"
      "         if os.path.exists(f'/proc/self/fd/{f}')]\n"
      "session = 'own-session' if os.getsid(0) == os.getpid() else 'inherited-session'\n"
      "text = '\\n'.join([os.getcwd(), ' '.join(sys.argv[1:]), os.environ['QB_DETACHED_MARK'],\n"
      "                   session] + given) + '\\n'\n"
      "open(sys.argv[1] + '.part', 'w').write(text)\n"
      "os.rename(sys.argv[1] + '.part', sys.argv[1])\n";
  // The script writes to a .part file and renames it at the end, so a record that exists is
  // complete.
  platform::DetachedStart start;
  start.program = "/usr/bin/python3";
  start.arguments = {"-c", script, record, "second word"};
  start.workingFolder = (dir / "work").string();
  ::setenv("QB_DETACHED_MARK", "inherited environment", 1);
  // A descriptor of the caller that a child would inherit by default.
  const int open = ::open(dir.str().c_str(), O_RDONLY);
  // The descriptor must lie beyond the three standard ones; at 0 to 2 it could not be told apart
  // from the child's own streams.
  ASSERT_GE(open, 3);
  long pid = 0;
  std::string err;
  ASSERT_TRUE(platform::startDetached(start, &pid, &err)) << err;
  EXPECT_GT(pid, 0);

  // The ended child keeps its id until the caller reaps it, so this wait has to come before
  // waitpid.
  ASSERT_TRUE(platform::waitForProcess(pid, 20000) == WaitResult::Ended);
  ::waitpid(static_cast<pid_t>(pid), nullptr, 0);  // the caller outlives it
  ::close(open);
  ASSERT_TRUE(fs::exists(record));
  // One line each for folder, arguments, environment mark and session, then one per descriptor.
  // Had the folder opened above been inherited, a fourth descriptor line would follow.
  EXPECT_EQ(qbtest::readFile(record), (dir / "work").string() + "\n" + record +
                                          " second word\ninherited environment\nown-session\n"
                                          "0 /dev/null\n1 /dev/null\n2 /dev/null\n");
}

TEST(StartDetached, WhatCannotBeStartedIsReported) {
  qbtest::TempDir dir;
  qbtest::writeFile(dir / "plain.txt", "not a program");
  struct Case {
    std::string program, folder, error;
  };
  // A folder and a file without execute permission are both denied. In the last case the program
  // exists, so the error can only be about the working folder.
  for (const Case& c :
       {Case{(dir / "missing").string(), "", "No such file or directory"},
        Case{dir.str(), "", "Permission denied"},
        Case{(dir / "plain.txt").string(), "", "Permission denied"},
        Case{"/bin/true", (dir / "no-folder").string(), "No such file or directory"}}) {
    SCOPED_TRACE(c.program + " in " + c.folder);
    platform::DetachedStart start;
    start.program = c.program;
    start.workingFolder = c.folder;
    // Starts at a value other than 0, so the check below proves that a failed start clears it.
    long pid = 123;
    std::string err;
    EXPECT_FALSE(platform::startDetached(start, &pid, &err));
    EXPECT_EQ(pid, 0);
    EXPECT_EQ(err, c.error);
  }
}

}  // namespace
