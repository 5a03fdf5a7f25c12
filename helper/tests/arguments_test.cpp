// The helper's arguments: too few, too many, paths written relative or with
// trailing separators, and a program or install folder that cannot be used.
// It answers each with its exit code alone.
#include <gtest/gtest.h>

#include "checks.h"
#include "helper_harness.h"

namespace {
using namespace qbh;

TEST(HelperArguments, FewerThanThreeDoNothingAtAll) {
  for (std::size_t count : {0u, 1u, 2u}) {
    SCOPED_TRACE(std::to_string(count) + " arguments");
    Layout layout;
    layout.writeUpdateReady();
    // A running process: waiting for it would take a minute.
    Process program({"sleep", "600"});
    ASSERT_TRUE(program.started());
    std::vector<std::string> args = helperArgs(layout, std::to_string(program.pid()));
    args.resize(count);

    HelperResult r = runHelper(layout, args);
    EXPECT_LT(r.seconds, 30.0);
    expectOutcome(layout, r, 1, layout.updateReadyTree(), "");
  }
}

// --help and -h print the usage on standard output and end with 0 before
// anything else happens.
TEST(HelperArguments, HelpPrintsTheUsage) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    Layout layout;
    layout.writeUpdateReady();
    HelperResult r = runHelper(layout, {flag, std::to_string(endedProcessId()),
                                        layout.install().string(), layout.program()});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out,
              "Usage: quillbeck-helper <process id> <install folder> <program>\n"
              "\n"
              "Waits for the process to end (at most 60 seconds), swaps the build that a\n"
              "sync staged for the install folder into it, and starts the program again\n"
              "in the install folder. Exit code 0 when the staged build was swapped in,\n"
              "1 otherwise.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(diffTrees(layout.updateReadyTree(), layout.snapshot()), "");
    expectNotStarted(layout);
  }
}

TEST(HelperArguments, FurtherArgumentsAreIgnored) {
  Layout layout;
  layout.writeUpdateReady();
  std::vector<std::string> args = helperArgs(layout, std::to_string(endedProcessId()));
  args.insert(args.end(), {"--extra", "more"});
  HelperResult r = runHelper(layout, args);
  // The program is started with no arguments of its own.
  expectOutcome(layout, r, 0, layout.swappedTree(), "next");
}

TEST(HelperArguments, AProgramThatCannotBeStartedLeavesTheSwapDone) {
  struct Case {
    const char* name;
    const char* program;  // inside the install folder
  };
  for (const Case& c : {Case{"a folder", "data"}, Case{"a missing file", "no-such-app"},
                        Case{"a file that may not be run", "build.txt"}}) {
    SCOPED_TRACE(c.name);
    Layout layout;
    layout.writeUpdateReady();
    HelperResult r = runHelper(layout, {std::to_string(endedProcessId()), layout.install().string(),
                                        (layout.install() / c.program).string()});
    expectOutcome(layout, r, 0, layout.swappedTree(), "");
  }
}

TEST(HelperArguments, AMissingInstallFolderIsNeitherFilledNorStartedFrom) {
  Layout layout;
  layout.writeBuild(layout.staging(), nextBuild());
  qbtest::writeFile(layout.stagedRecord(), stagedRecordText());
  qbtest::writeFile(layout.stagingBuild(), kNextBuildId);
  HelperResult r = runHelper(layout, helperArgs(layout, std::to_string(endedProcessId())));
  expectOutcome(layout, r, 1,
                layout.expect({{"installs/.quillbeck/game.staging", nextBuild()}},
                              {{"installs/.quillbeck/game.staged.json", stagedRecordText()},
                               {"installs/.quillbeck/game.staging.build", kNextBuildId},
                               {kSyncLockFile, ""}}),
                "");
}

// Paths as a user or a script may write them: relative to the folder the
// helper is started in, or with "." and repeated or trailing separators.
// Each names the same install folder and program.
TEST(HelperArguments, RelativeAndUncleanPathsNameTheSameFolder) {
  struct Case {
    const char* name;
    const char* startedIn;  // below the layout's root
    std::string install;    // "<root>" stands for the layout's root
    std::string program;
  };
  const Case cases[] = {
      {"relative", "installs", "game", "game/app"},
      {"relative with dots", "installs/game/data", "../../game/.", "./../app"},
      {"a trailing separator", "", "<root>/installs/game/", "<root>/installs/game/app"},
      {"repeated separators and a dot", "", "<root>/installs//./game//",
       "<root>/installs/game//app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Layout layout;
    layout.writeUpdateReady();
    const auto expand = [&](std::string path) {
      if (path.rfind("<root>", 0) == 0) path.replace(0, 6, layout.root().string());
      return path;
    };
    HelperStart start;
    start.workingFolder = layout.root() / c.startedIn;
    HelperResult r = runHelper(
        layout, {std::to_string(endedProcessId()), expand(c.install), expand(c.program)}, start);
    expectOutcome(layout, r, 0, layout.swappedTree(), "next");
  }
}

}  // namespace
