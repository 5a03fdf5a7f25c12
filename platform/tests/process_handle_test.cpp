// Programs held by their process descriptor from the start.
#include "platform/process_handle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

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
