// The swap of a staged build into its install folder: the main path, the
// retries while real processes hold the folders, the roll-back, the install
// records, and the recovery of a previous build left in the old folder.
#include <gtest/gtest.h>

#include "checks.h"
#include "helper_harness.h"

namespace {
using namespace qbh;

std::vector<std::string> argsAfterEnded(const Layout& layout) {
  return helperArgs(layout, std::to_string(endedProcessId()));
}

const char* const kInstalledRecord = "installs/.quillbeck/game.installed.json";
const char* const kStagedRecord = "installs/.quillbeck/game.staged.json";

TEST(HelperSwap, SwapsTheStagedBuildInRecordsItAndStartsTheProgram) {
  Layout layout;
  layout.writeUpdateReady();
  HelperResult r = runHelper(layout, argsAfterEnded(layout));
  expectOutcome(layout, r, 0, layout.swappedTree(), "next");
}

TEST(HelperSwap, SwapsWhateverPlaceInTheInstallFolderItIsStartedFrom) {
  struct Case {
    const char* name;
    const char* workingFolder;  // below the root; "" for a folder outside
    const char* openFile;       // below the root; "" for a file outside
  };
  for (const Case& c : {Case{"working in the install folder", "installs/game", ""},
                        Case{"working deep in the install folder", "installs/game/data/deep", ""},
                        Case{"holding a file of the install folder", "", "installs/game/build.txt"},
                        Case{"working in the staging folder", "installs/.quillbeck/game.staging",
                             "installs/.quillbeck/game.staging/data/level.bin"}}) {
    SCOPED_TRACE(c.name);
    Layout layout;
    layout.writeUpdateReady();
    HelperStart start;
    if (*c.workingFolder) start.workingFolder = layout.root() / c.workingFolder;
    if (*c.openFile) start.openFile = layout.root() / c.openFile;
    HelperResult r = runHelper(layout, argsAfterEnded(layout), start);
    expectOutcome(layout, r, 0, layout.swappedTree(), "next");
  }
}

TEST(HelperSwap, TheProgramsOfTheStagedBuildCanBeRunOnceItIsInPlace) {
  Layout layout;
  layout.writeUpdateReady();
  // Written as a sync writes them: no execute bit anywhere.
  Build extra = {{"start.sh", "#!/bin/sh\nexec ./bin/Game.x86_64 \"$@\"\n"},
                 {"bin/Game.x86_64", qbtest::readFile(layout.staging() / "app")},
                 {"notes.txt", "#not a script\n"},
                 {"data/run.sh", "echo no interpreter line\n"}};
  for (const auto& [rel, content] : extra) qbtest::writeFile(layout.staging() / rel, content);
  fs::permissions(layout.staging() / "app",
                  fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::remove);
  fs::permissions(layout.staging() / "start.sh", fs::perms::others_read, fs::perm_options::remove);

  HelperResult r = runHelper(layout, argsAfterEnded(layout));
  Build installed = nextBuild();
  installed.insert(extra.begin(), extra.end());
  expectOutcome(
      layout, r, 0,
      layout.expect({{"installs/game", installed}}, {{kInstalledRecord, stagedRecordText()}}),
      "next");

  struct Case {
    const char* file;
    bool program;
  };
  for (const Case& c : {Case{"app", true}, Case{"start.sh", true}, Case{"bin/Game.x86_64", true},
                        Case{"notes.txt", false}, Case{"data/run.sh", false}}) {
    SCOPED_TRACE(c.file);
    const fs::perms mode = fs::status(layout.install() / c.file).permissions();
    const auto has = [&](fs::perms bit) { return (mode & bit) != fs::perms::none; };
    EXPECT_EQ(has(fs::perms::owner_exec), c.program);
    // Others run a program where they may read it.
    EXPECT_EQ(has(fs::perms::group_exec), c.program && has(fs::perms::group_read));
    EXPECT_EQ(has(fs::perms::others_exec), c.program && has(fs::perms::others_read));
  }
}

TEST(HelperSwap, AStaleOldFolderIsRemovedBeforeTheSwap) {
  Layout layout;
  layout.writeUpdateReady();
  layout.writeBuild(layout.old(),
                    {{"leftover.bin", "from a run that stopped\n"}, {"data/level.bin", "stale"}});
  HelperResult r = runHelper(layout, argsAfterEnded(layout));
  expectOutcome(layout, r, 0, layout.swappedTree(), "next");
}

TEST(HelperSwap, WithoutAStagingFolderNothingChangesAndTheProgramStarts) {
  struct Case {
    const char* name;
    bool stagedRecord;
  };
  for (const Case& c : {Case{"nothing staged", false}, Case{"a record without its folder", true}}) {
    SCOPED_TRACE(c.name);
    Layout layout;
    layout.writeBuild(layout.install(), previousBuild());
    qbtest::writeFile(layout.installRecord(), installedRecordText());
    std::map<std::string, std::string> records = {{kInstalledRecord, installedRecordText()}};
    if (c.stagedRecord) {
      qbtest::writeFile(layout.stagedRecord(), stagedRecordText());
      records[kStagedRecord] = stagedRecordText();
    }
    HelperResult r = runHelper(layout, argsAfterEnded(layout));
    expectOutcome(layout, r, 1, layout.expect({{"installs/game", previousBuild()}}, records),
                  "previous");
  }
}

TEST(HelperSwap, WaitsThroughTheRetriesWhileAProcessWorksInTheFolder) {
  Layout layout;
  layout.writeUpdateReady();
  // Works inside the install folder for three seconds, then notes where its
  // working folder is: had the folder moved meanwhile, that would show.
  const std::string heldIn = (layout.outside() / "held-in.txt").string();
  Process holder({"sh", "-c", "sleep 3; pwd -P > \"$1\"", "sh", heldIn},
                 (layout.install() / "data/deep").string());
  ASSERT_TRUE(holder.started());

  HelperResult r = runHelper(layout, argsAfterEnded(layout));
  EXPECT_EQ(holder.wait(), 0);
  EXPECT_EQ(qbtest::readFile(heldIn), (layout.install() / "data/deep").string() + "\n");
  expectOutcome(layout, r, 0, layout.swappedTree(), "next");
}

TEST(HelperSwap, AFolderThatStaysInUseLeavesThePreviousBuildInPlace) {
  // Held for as long as the helper runs: the install folder cannot be moved
  // aside (forty tries), or the staged build cannot be moved in (eight
  // tries) and the previous build goes back.
  struct Case {
    const char* name;
    std::string heldFolder;
    double minSeconds;
  };
  for (const Case& c : {Case{"the install folder", "installs/game/data", 10.0},
                        Case{"the staging folder", "installs/.quillbeck/game.staging/data", 2.0}}) {
    SCOPED_TRACE(c.name);
    Layout layout;
    layout.writeUpdateReady();
    Process holder({"sleep", "600"}, (layout.root() / c.heldFolder).string());
    ASSERT_TRUE(holder.started());

    HelperResult r = runHelper(layout, argsAfterEnded(layout));
    EXPECT_GE(r.seconds, c.minSeconds) << "every attempt is followed by a quarter second";
    expectOutcome(layout, r, 1, layout.updateReadyTree(), "previous");
  }
}

// A process that steps into the previous build as soon as it has been moved
// aside (it watches without pausing, so it is there long before the first
// attempt to move the build back) and stays for holdSeconds.
std::vector<std::string> holdOldFolderOnceMoved(const Layout& layout,
                                                const std::string& holdSeconds) {
  return {"sh",
          "-c",
          "while [ -e \"$1\" ]; do :; done; cd \"$2/data\" && exec sleep \"$3\"",
          "sh",
          layout.install().string(),
          layout.old().string(),
          holdSeconds};
}

TEST(HelperSwap, TriesAgainToPutThePreviousBuildBack) {
  Layout layout;
  layout.writeUpdateReady();
  Process stagingHolder({"sleep", "600"}, (layout.staging() / "data").string());
  // Holds the old folder through the first eight attempts to move it back
  // (two seconds after the two seconds of failed moves in), not the second.
  Process oldHolder(holdOldFolderOnceMoved(layout, "5"), layout.outside().string());
  ASSERT_TRUE(stagingHolder.started() && oldHolder.started());

  HelperResult r = runHelper(layout, argsAfterEnded(layout));
  EXPECT_EQ(oldHolder.wait(), 0);
  expectOutcome(layout, r, 1, layout.updateReadyTree(), "previous");
}

TEST(HelperSwap, StartsNothingWhileThePreviousBuildCannotBePutBackAndRecoversNextTime) {
  Layout layout;
  layout.writeUpdateReady();
  {
    Process stagingHolder({"sleep", "600"}, (layout.staging() / "data").string());
    Process oldHolder(holdOldFolderOnceMoved(layout, "600"), layout.outside().string());
    ASSERT_TRUE(stagingHolder.started() && oldHolder.started());

    HelperResult r = runHelper(layout, argsAfterEnded(layout));
    expectOutcome(layout, r, 1,
                  layout.expect({{"installs/.quillbeck/game.old", previousBuild()},
                                 {"installs/.quillbeck/game.staging", nextBuild()}},
                                {{kInstalledRecord, installedRecordText()},
                                 {kStagedRecord, stagedRecordText()}}),
                  "");
  }
  // Once nothing holds the folders, the next run puts the previous build back
  // and swaps the staged one in.
  HelperResult r = runHelper(layout, argsAfterEnded(layout));
  expectOutcome(layout, r, 0, layout.swappedTree(), "next");
}

TEST(HelperSwap, APreviousBuildLeftOnlyInTheOldFolderIsPutBackFirst) {
  struct Case {
    const char* name;
    bool staged;
    int exitCode;
    const char* startedBuild;
  };
  for (const Case& c : {Case{"with a staged build", true, 0, "next"},
                        Case{"with nothing staged", false, 1, "previous"}}) {
    SCOPED_TRACE(c.name);
    Layout layout;
    layout.writeBuild(layout.old(), previousBuild());
    qbtest::writeFile(layout.installRecord(), installedRecordText());
    if (c.staged) {
      layout.writeBuild(layout.staging(), nextBuild());
      qbtest::writeFile(layout.stagedRecord(), stagedRecordText());
    }
    HelperResult r = runHelper(layout, argsAfterEnded(layout));
    const Tree expected = c.staged ? layout.swappedTree()
                                   : layout.expect({{"installs/game", previousBuild()}},
                                                   {{kInstalledRecord, installedRecordText()}});
    expectOutcome(layout, r, c.exitCode, expected, c.startedBuild);
  }
}

TEST(HelperSwap, TheStagedRecordIsRetriedWhileItIsOpen) {
  Layout layout;
  layout.writeUpdateReady();
  // Keeps the staged record open for a second, well within the eight tries.
  Process reader({"sleep", "1"}, "", layout.stagedRecord().string());
  ASSERT_TRUE(reader.started());

  HelperResult r = runHelper(layout, argsAfterEnded(layout));
  EXPECT_EQ(reader.wait(), 0);
  expectOutcome(layout, r, 0, layout.swappedTree(), "next");
}

TEST(HelperSwap, ARecordThatCannotReplaceTheInstallRecordEndsWithOne) {
  struct Case {
    const char* name;
    bool stagedRecord;
  };
  for (const Case& c :
       {Case{"the staged record stays open", true}, Case{"there is no staged record", false}}) {
    SCOPED_TRACE(c.name);
    Layout layout;
    layout.writeUpdateReady();
    std::map<std::string, std::string> records = {{kInstalledRecord, installedRecordText()}};
    std::optional<Process> reader;
    if (c.stagedRecord) {
      reader.emplace(std::vector<std::string>{"sleep", "600"}, "", layout.stagedRecord().string());
      ASSERT_TRUE(reader->started());
      records[kStagedRecord] = stagedRecordText();
    } else {
      std::filesystem::remove(layout.stagedRecord());
    }

    HelperResult r = runHelper(layout, argsAfterEnded(layout));
    // The new build is in place; the install record still names the previous
    // one, so the next sync fetches the build again.
    expectOutcome(layout, r, 1, layout.expect({{"installs/game", nextBuild()}}, records), "next");
  }
}

}  // namespace
