// Programs held by their process descriptor from the start.
#include "platform/process_handle.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "qbtest/qbtest.h"

namespace {

// The state letter of /proc/<pid>/stat; empty when there is no such process.
std::string stateOf(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return {};
  const auto close = line.rfind(')');
  return close == std::string::npos ? std::string() : line.substr(close + 2, 1);
}

TEST(ProcessHandle, KnowsWhileItsProgramRunsAndCollectsItsEnd) {
  std::string err;
  auto handle = platform::ProcessHandle::start({"/bin/sleep", {"600"}, "/"}, &err);
  ASSERT_TRUE(handle) << err;
  EXPECT_GT(handle->processId(), 0);
  EXPECT_TRUE(handle->isRunning());
  EXPECT_FALSE(handle->waitForExit(50));
  ASSERT_TRUE(handle->terminate());
  ASSERT_TRUE(handle->waitForExit(10000));
  EXPECT_FALSE(handle->isRunning());
  // The ended child was reaped: no zombie stays behind.
  EXPECT_EQ(stateOf(handle->processId()), "");
  EXPECT_FALSE(handle->kill());
}

TEST(ProcessHandle, ForceEndsAProgramThatIgnoresTheRequestToEnd) {
  qbtest::TempDir dir("qbhandle");
  const std::string ready = dir.str() + "/ready";
  std::string err;
  auto handle = platform::ProcessHandle::start(
      {"/bin/sh", {"-c", "trap '' TERM; : > ready; while :; do sleep 0.05; done"}, dir.str()},
      &err);
  ASSERT_TRUE(handle) << err;
  for (int i = 0; i < 2000 && !std::filesystem::exists(ready); ++i) handle->waitForExit(5);
  ASSERT_TRUE(std::filesystem::exists(ready));
  ASSERT_TRUE(handle->terminate());
  EXPECT_FALSE(handle->waitForExit(300));
  EXPECT_TRUE(handle->isRunning());
  ASSERT_TRUE(handle->kill());
  EXPECT_TRUE(handle->waitForExit(10000));
}

// The number in the file the script wrote; 0 while it is not there whole.
long idIn(const std::string& path) {
  std::ifstream in(path);
  long id = 0;
  std::string end;
  if (!(in >> id >> end) || end != "written") return 0;
  return id;
}

// Waits, as long as a loaded machine may need, until the check holds.
bool eventually(const platform::ProcessHandle& handle, const std::function<bool()>& check) {
  for (int i = 0; i < 6000; ++i) {
    if (check()) return true;
    handle.waitForExit(20);
  }
  return check();
}

bool contains(const std::vector<long>& ids, long id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// A launcher script and what it runs are one session: it outlives the
// script, ending the session reaches it, and a process that left the session
// on purpose is not part of it.
TEST(ProcessHandle, TheSessionHoldsWhatTheProgramStartedAfterItEnded) {
  qbtest::TempDir dir("qbsession");
  std::string err;
  auto handle = platform::ProcessHandle::start(
      {"/bin/sh",
       {"-c",
        "sleep 600 & echo $! written > child; "
        "setsid sleep 600 & echo $! written > escaped; "
        "(trap '' TERM; while :; do sleep 0.05; done) & echo $! written > stubborn; "
        "wait"},
       dir.str()},
      &err);
  ASSERT_TRUE(handle) << err;
  long child = 0, escaped = 0, stubborn = 0;
  ASSERT_TRUE(eventually(*handle, [&] {
    child = idIn(dir.str() + "/child");
    escaped = idIn(dir.str() + "/escaped");
    stubborn = idIn(dir.str() + "/stubborn");
    return child && escaped && stubborn;
  }));
  struct EndEscaped {
    long id;
    ~EndEscaped() { ::kill(static_cast<pid_t>(id), SIGKILL); }
  } endEscaped{escaped};
  // setsid runs the program in its place once it has left the session.
  ASSERT_TRUE(eventually(*handle, [&] { return !contains(handle->sessionProcesses(), escaped); }));
  std::vector<long> session = handle->sessionProcesses();
  EXPECT_TRUE(contains(session, handle->processId()));
  EXPECT_TRUE(contains(session, child));
  EXPECT_TRUE(contains(session, stubborn));

  // The script alone ends; what it started runs on, and is still counted.
  ASSERT_TRUE(handle->kill());
  ASSERT_TRUE(handle->waitForExit(10000));
  EXPECT_FALSE(handle->isRunning());
  EXPECT_TRUE(handle->sessionRunning());
  session = handle->sessionProcesses();
  EXPECT_FALSE(contains(session, handle->processId()));
  EXPECT_TRUE(contains(session, child));

  // Asked to end, the session keeps only the member that refuses; forced,
  // nothing of it runs. The process that left runs on.
  EXPECT_GE(handle->terminateSession(), 2);
  ASSERT_TRUE(eventually(*handle, [&] { return !contains(handle->sessionProcesses(), child); }));
  EXPECT_TRUE(contains(handle->sessionProcesses(), stubborn));
  EXPECT_GE(handle->killSession(), 1);
  ASSERT_TRUE(eventually(*handle, [&] { return !handle->sessionRunning(); }));
  EXPECT_EQ(::kill(static_cast<pid_t>(escaped), 0), 0);
  EXPECT_EQ(handle->killSession(), 0);
}

// What the session started and that left it (setsid), with what that started
// in turn, is told while it is still a child, held from then on by the
// session it was seen in, and ended through that hold.
TEST(ProcessHandle, WhatLeftTheSessionIsToldAndHeld) {
  qbtest::TempDir dir("qbdeparted");
  std::string err;
  auto handle = platform::ProcessHandle::start(
      {"/bin/sh",
       {"-c",
        "sleep 600 & echo $! written > child; "
        "setsid sh -c 'sleep 600 & echo $! written > inner; wait' & echo $! written > escaped; "
        "wait"},
       dir.str()},
      &err);
  ASSERT_TRUE(handle) << err;
  long child = 0, escaped = 0, inner = 0;
  ASSERT_TRUE(eventually(*handle, [&] {
    child = idIn(dir.str() + "/child");
    escaped = idIn(dir.str() + "/escaped");
    inner = idIn(dir.str() + "/inner");
    return child && escaped && inner;
  }));
  struct EndAll {
    std::vector<long> ids;
    ~EndAll() {
      for (long id : ids) ::kill(static_cast<pid_t>(id), SIGKILL);
    }
  } endAll{{escaped, inner}};
  ASSERT_TRUE(eventually(*handle, [&] { return !contains(handle->sessionProcesses(), escaped); }));
  const auto departed = handle->departedProcesses();
  const auto find = [&departed](long id) {
    for (const auto& [each, session] : departed) {
      if (each == id) return session;
    }
    return 0L;
  };
  // Both are in the session the escaped one leads; nothing of the session
  // itself is counted.
  EXPECT_EQ(departed.size(), 2u);
  EXPECT_EQ(find(escaped), escaped);
  EXPECT_EQ(find(inner), escaped);
  EXPECT_EQ(find(child), 0L);
  EXPECT_EQ(find(handle->processId()), 0L);

  // Held only by the session it was seen in.
  EXPECT_FALSE(platform::ProcessHandle::hold(escaped, handle->processId()));
  auto held = platform::ProcessHandle::hold(escaped, escaped);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->isRunning());
  EXPECT_TRUE(contains(held->sessionProcesses(), inner));

  // The session ends; the hold still reaches what left it.
  EXPECT_GE(handle->killSession(), 2);
  ASSERT_TRUE(eventually(*handle, [&] { return !handle->sessionRunning(); }));
  EXPECT_TRUE(handle->departedProcesses().empty());
  EXPECT_TRUE(held->isRunning());
  EXPECT_GE(held->killSession(), 2);
  EXPECT_TRUE(held->waitForExit(10000));
  ASSERT_TRUE(eventually(*handle, [&] { return !held->sessionRunning(); }));
  EXPECT_FALSE(held->isRunning());
}

TEST(ProcessHandle, ProgramsThatCannotStartSayWhy) {
  qbtest::TempDir dir("qbhandle");
  std::ofstream(dir.str() + "/plain") << "not a program";
  const struct {
    std::string program;
    std::string folder;
  } cases[] = {
      {dir.str() + "/missing", ""},
      {dir.str() + "/plain", ""},
      {dir.str(), ""},
      {"/bin/true", dir.str() + "/no-such-folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " in " + c.folder);
    std::string err;
    EXPECT_FALSE(platform::ProcessHandle::start({c.program, {}, c.folder}, &err));
    EXPECT_FALSE(err.empty());
  }
}

}  // namespace
