// The wait for the program that used the install folder: no wait for a
// process that is gone, a wait until a running one ends, and a bounded one
// (sixty seconds unless the environment shortens it) for one that does not.
#include <gtest/gtest.h>

#include "checks.h"
#include "helper_harness.h"

namespace {
using namespace qbh;

TEST(HelperWait, AProcessIdThatNamesNoRunningProcessMeansNoWait) {
  for (const std::string& id : {std::to_string(endedProcessId()), std::string("0"),
                                std::string("-1"), std::string("not-a-number"), std::string("")}) {
    SCOPED_TRACE("process id \"" + id + "\"");
    Layout layout;
    layout.writeUpdateReady();
    HelperResult r = runHelper(layout, helperArgs(layout, id));
    EXPECT_LT(r.seconds, 30.0) << "it waited for a process that is not there";
    expectOutcome(layout, r, 0, layout.swappedTree(), "next");
  }
}

TEST(HelperWait, WaitsUntilTheProcessHasEnded) {
  Layout layout;
  layout.writeUpdateReady();
  Process program({"sleep", "600"});
  ASSERT_TRUE(program.started());
  HelperRun run(layout, helperArgs(layout, std::to_string(program.pid())));

  // While the process runs, the helper waits and leaves everything alone.
  bool untouched = true;
  eventually(
      [&] {
        untouched = untouched && run.running() &&
                    diffTrees(layout.updateReadyTree(), layout.snapshot()).empty();
        return !untouched;
      },
      1.5);
  EXPECT_TRUE(untouched);
  EXPECT_FALSE(std::filesystem::exists(layout.startRecord()));

  program.stop();
  expectOutcome(layout, run.wait(), 0, layout.swappedTree(), "next");
}

TEST(HelperWait, AfterTheWaitTheSwapIsTriedAnyway) {
  Layout layout;
  layout.writeUpdateReady();
  // The program never ends and works in its install folder, so the first
  // move fails all forty times once the wait is over.
  Process program({"sleep", "600"}, (layout.install() / "data").string());
  ASSERT_TRUE(program.started());

  HelperStart start;
  start.environment = {"QUILLBECK_HELPER_WAIT_MS=3000"};
  HelperResult r = runHelper(layout, helperArgs(layout, std::to_string(program.pid())), start);
  EXPECT_GE(r.seconds, 13.0) << "three seconds of waiting and ten of retries";
  expectOutcome(layout, r, 1, layout.updateReadyTree(), "previous");
}

TEST(HelperWait, AWaitTimeThatIsNoNumberOfMillisecondsLeavesTheUsualWait) {
  // The program does not hold the folder: a helper that stopped waiting
  // would swap at once and end.
  for (const char* value : {"0", "-5", "2s", " 2", ""}) {
    SCOPED_TRACE(std::string("QUILLBECK_HELPER_WAIT_MS=\"") + value + "\"");
    Layout layout;
    layout.writeUpdateReady();
    Process program({"sleep", "600"});
    ASSERT_TRUE(program.started());
    HelperStart start;
    start.environment = {std::string("QUILLBECK_HELPER_WAIT_MS=") + value};
    HelperRun run(layout, helperArgs(layout, std::to_string(program.pid())), start);
    EXPECT_FALSE(eventually([&] { return !run.running(); }, 3)) << "it stopped waiting";
    program.stop();
    expectOutcome(layout, run.wait(), 0, layout.swappedTree(), "next");
  }
}

}  // namespace
