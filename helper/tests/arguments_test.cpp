// The helper's arguments: too few, too many, paths written relative or with
// trailing separators, and a program or install folder that cannot be used.
// It answers each with its exit code alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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
              "in the install folder (a relative <program> is a path in the install\n"
              "folder). Exit code 0 when the staged build was swapped in, 1 otherwise.\n");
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

// A program that cannot be started again leaves the swap done, and says so
// on the error output the helper was given (a file outside the folders it
// moves); the install folder missing starts nothing either.
TEST(HelperArguments, AProgramThatCannotBeStartedLeavesTheSwapDoneAndIsTold) {
  struct Case {
    const char* name;
    const char* program;  // inside the install folder
    const char* reason;
  };
  for (const Case& c : {Case{"a folder", "data", "Permission denied"},
                        Case{"a missing file", "no-such-app", "No such file or directory"},
                        Case{"a file that may not be run", "build.txt", "Permission denied"}}) {
    SCOPED_TRACE(c.name);
    Layout layout;
    layout.writeUpdateReady();
    const std::string program = (layout.install() / c.program).string();
    HelperResult r =
        runHelper(layout, {std::to_string(endedProcessId()), layout.install().string(), program});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quillbeck-helper: " + program + " was not started again in " +
                         layout.install().string() + ": " + c.reason + "\n");
    EXPECT_EQ(diffTrees(layout.swappedTree(), layout.snapshot()), "");
    expectNotStarted(layout);
  }
}

// An error output whose reader has gone (a closed pipe): telling it that the
// restart failed fails, and the helper still ends with the swap's outcome.
TEST(HelperArguments, AnErrorOutputWhoseReaderIsGoneLeavesTheOutcomeTrue) {
  Layout layout;
  layout.writeUpdateReady();
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[0]);
  HelperStart start;
  start.errorDescriptor = ends[1];
  HelperResult r = runHelper(
      layout, {std::to_string(endedProcessId()), layout.install().string(), "no-such-app"}, start);
  ::close(ends[1]);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(diffTrees(layout.swappedTree(), layout.snapshot()), "");
  expectNotStarted(layout);
}

TEST(HelperArguments, AMissingInstallFolderIsNeitherFilledNorStartedFrom) {
  Layout layout;
  layout.writeBuild(layout.staging(), nextBuild());
  qbtest::writeFile(layout.stagedRecord(), stagedRecordText());
  qbtest::writeFile(layout.stagingBuild(), kNextBuildId);
  HelperResult r = runHelper(layout, helperArgs(layout, std::to_string(endedProcessId())));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "quillbeck-helper: " + layout.program() + " was not started again in " +
                       layout.install().string() + ": No such file or directory\n");
  EXPECT_EQ(diffTrees(layout.expect({{"installs/.quillbeck/game.staging", nextBuild()}},
                                    {{"installs/.quillbeck/game.staged.json", stagedRecordText()},
                                     {"installs/.quillbeck/game.staging.build", kNextBuildId},
                                     {kSyncLockFile, ""}}),
                      layout.snapshot()),
            "");
  expectNotStarted(layout);
}

// An error output that is a file in the install folder (or in its state
// folder) is let go of with the rest, so that it holds nothing of the
// folders the swap moves: the swap is done, and nothing is written there.
// So too where the folder is named through a link, as the file's own path
// never is.
TEST(HelperArguments, AnErrorOutputInTheInstallFolderIsLetGo) {
  struct Case {
    const char* name;
    const char* through;  // a link to the folder of the install folder; "": none
    const char* file;     // the error output, below the folder of the install folder
  };
  for (const Case& c :
       {Case{"in the install folder", "", "game/data/helper.err"},
        Case{"in the state folder", "", ".quillbeck/helper.err"},
        Case{"in the install folder, named through a link", "linked", "game/data/helper.err"},
        Case{"in the state folder, named through a link", "linked", ".quillbeck/helper.err"}}) {
    SCOPED_TRACE(c.name);
    Layout layout;
    layout.writeUpdateReady();
    fs::path install = layout.install();
    if (*c.through) {
      fs::create_directory_symlink(layout.install().parent_path(), layout.root() / c.through);
      install = layout.root() / c.through / "game";
    }
    const fs::path inside = layout.install().parent_path() / c.file;
    HelperStart start;
    start.errorFile = inside;
    HelperResult r = runHelper(
        layout, {std::to_string(endedProcessId()), install.string(), "no-such-app"}, start);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(buildIn(layout.install()) == nextBuild()) << "the next build is not in place";
    // Nothing was written into the file: a file of the previous build went
    // aside with it, and the new build has none.
    EXPECT_TRUE(!fs::exists(inside) || fs::file_size(inside) == 0);
  }
}

// Paths as a user or a script may write them: the install folder relative
// to the folder the helper is started in, the program relative to the
// install folder it is started in, or either with "." and repeated or
// trailing separators. Each names the same install folder and program.
TEST(HelperArguments, RelativeAndUncleanPathsNameTheSameFolder) {
  struct Case {
    const char* name;
    const char* startedIn;  // below the layout's root
    std::string install;    // "<root>" stands for the layout's root
    std::string program;
  };
  const Case cases[] = {
      {"relative", "installs", "game", "app"},
      {"relative with dots", "installs/game/data", "../../game/.", "./data/../app"},
      {"relative, started elsewhere", "", "installs/game", "app"},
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
