// The swap of a staged build into its install folder: the main path, only a
// complete staged build taken, the sync lock, the retries while real
// processes hold the folders, an install folder that never goes missing (not
// even when the helper is killed), the install records, and the recovery of
// a previous build left in the old folder.
#include <gtest/gtest.h>

#include <functional>

#include "checks.h"
#include "helper_harness.h"
#include "platform/file_lock.h"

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
  expectOutcome(layout, r, 0,
                layout.expect({{"installs/game", installed}},
                              {{kInstalledRecord, stagedRecordText()}, {kSyncLockFile, ""}}),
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
    std::map<std::string, std::string> records = {{kInstalledRecord, installedRecordText()},
                                                  {kSyncLockFile, ""}};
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
  // Held for as long as the helper runs: the two folders cannot be exchanged
  // (forty tries), and nothing changes.
  for (const char* held : {"installs/game/data", "installs/.quillbeck/game.staging/data"}) {
    SCOPED_TRACE(held);
    Layout layout;
    layout.writeUpdateReady();
    Process holder({"sleep", "600"}, (layout.root() / held).string());
    ASSERT_TRUE(holder.started());

    HelperResult r = runHelper(layout, argsAfterEnded(layout));
    EXPECT_GE(r.seconds, 10.0) << "every attempt is followed by a quarter second";
    expectOutcome(layout, r, 1, layout.updateReadyTree(), "previous");
  }
}

// A watcher that looks at the install folder without pausing, for as long
// as the helper swaps, and notes it if the folder is ever missing.
TEST(HelperSwap, TheInstallFolderIsNeverMissingWhileTheBuildsAreSwapped) {
  Layout layout;
  layout.writeUpdateReady();
  const fs::path missing = layout.outside() / "missing.txt";
  const fs::path watching = layout.outside() / "watching.txt";
  Process watcher(
      {"sh", "-c", "echo > \"$3\"; while [ -d \"$1\" ]; do :; done; echo missing > \"$2\"", "sh",
       layout.install().string(), missing.string(), watching.string()},
      layout.outside().string());
  ASSERT_TRUE(watcher.started());
  ASSERT_TRUE(eventually([&] { return fs::exists(watching); }));

  HelperResult r = runHelper(layout, argsAfterEnded(layout));
  expectOutcome(layout, r, 0, layout.swappedTree(), "next");
  EXPECT_FALSE(fs::exists(missing)) << "the install folder was missing during the swap";
}

// The helper killed at several points of its swap, each a few times: every
// time an install folder holds one whole build, and the install record never
// names the next build while the previous one is in place. A run after the
// kill leaves the same.
TEST(HelperSwap, AHelperKilledDuringTheSwapAlwaysLeavesAnInstall) {
  struct Point {
    const char* name;
    std::function<bool(const Layout&)> reached;
  };
  const auto holds = [](const fs::path& folder, const char* build) {
    std::error_code ec;
    return fs::is_regular_file(folder / "build.txt", ec) &&
           qbtest::readFile(folder / "build.txt") == std::string(build) + "\n";
  };
  const Point points[] = {
      {"at once", [](const Layout&) { return true; }},
      {"once the staging marker is gone",
       [](const Layout& l) { return !fs::exists(l.stagingBuild()); }},
      {"once the install folder is missing",
       [](const Layout& l) { return !fs::exists(l.install()); }},
      {"once the next build is in place",
       [&](const Layout& l) { return holds(l.install(), "next"); }},
      {"once the staged record is gone",
       [](const Layout& l) { return !fs::exists(l.stagedRecord()); }},
  };
  const auto expectWholeInstall = [](const Layout& layout) {
    const Build installed = buildIn(layout.install());
    const bool previous = installed == previousBuild();
    const bool next = installed == nextBuild();
    EXPECT_TRUE(previous || next) << "the install folder holds no whole build";
    if (qbtest::readFile(layout.installRecord()) == stagedRecordText()) {
      EXPECT_TRUE(next) << "the install record names a build that is not in place";
    }
  };
  for (const Point& point : points) {
    for (int round = 1; round <= 3; ++round) {
      SCOPED_TRACE(std::string(point.name) + ", round " + std::to_string(round));
      Layout layout;
      layout.writeUpdateReady();
      {
        HelperRun run(layout, argsAfterEnded(layout));
        while (run.running() && !point.reached(layout)) {
        }
        run.kill();
      }
      expectWholeInstall(layout);
      // Whatever the kill left, the next run ends with a whole install too.
      HelperResult again = runHelper(layout, argsAfterEnded(layout));
      EXPECT_TRUE(again.exitCode == 0 || again.exitCode == 1);
      expectWholeInstall(layout);
    }
  }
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
      qbtest::writeFile(layout.stagingBuild(), kNextBuildId);
    }
    HelperResult r = runHelper(layout, argsAfterEnded(layout));
    const Tree expected =
        c.staged ? layout.swappedTree()
                 : layout.expect({{"installs/game", previousBuild()}},
                                 {{kInstalledRecord, installedRecordText()}, {kSyncLockFile, ""}});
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
  Layout layout;
  layout.writeUpdateReady();
  Process reader({"sleep", "600"}, "", layout.stagedRecord().string());
  ASSERT_TRUE(reader.started());

  HelperResult r = runHelper(layout, argsAfterEnded(layout));
  // The new build is in place; the install record still names the previous
  // one, so the next sync fetches the build again.
  expectOutcome(
      layout, r, 1,
      layout.expect({{"installs/game", nextBuild()}}, {{kInstalledRecord, installedRecordText()},
                                                       {kStagedRecord, stagedRecordText()},
                                                       {kSyncLockFile, ""}}),
      "next");
}

// What a sync leaves while it downloads (or after it stopped half-way) is
// never swapped in: the staged record must exist and name the build whose
// files the staging folder holds. The working build stays, the program
// starts from it.
TEST(HelperSwap, OnlyACompleteStagedBuildIsSwappedIn) {
  struct Case {
    const char* name;
    const char* stagedRecord;  // nullptr: none
    const char* marker;        // nullptr: none
  };
  const std::string otherBuild =
      "{\n    \"build\" : \"b-other\",\n    \"channel\" : \"main\",\n"
      "    \"schema_version\" : 1,\n    \"total_size\" : 5\n}\n";
  const Case cases[] = {
      {"a half-filled staging folder without a record", nullptr, kNextBuildId},
      {"a record of another build", otherBuild.c_str(), kNextBuildId},
      {"a record, and a staging folder of another build", stagedRecordText().c_str(), "b-newer"},
      {"a record, and no marker of the staging folder's build", stagedRecordText().c_str(),
       nullptr},
      {"a record that names no build", "{\"schema_version\": 1}", kNextBuildId},
      {"a record that is no JSON", "b-next", kNextBuildId},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Layout layout;
    layout.writeUpdateReady();
    // Half of the files, the last one cut short.
    fs::remove_all(layout.staging() / "data/deep");
    qbtest::writeFile(layout.staging() / "data/level.bin", "cut sh");
    fs::remove(layout.stagedRecord());
    if (c.stagedRecord) qbtest::writeFile(layout.stagedRecord(), c.stagedRecord);
    fs::remove(layout.stagingBuild());
    if (c.marker) qbtest::writeFile(layout.stagingBuild(), c.marker);
    const Tree before = layout.snapshot();

    HelperResult r = runHelper(layout, argsAfterEnded(layout));
    expectOutcome(layout, r, 1, before, "previous");
  }
}

// The state folder beside the install is trusted only when it is the
// user's own and closed to others' writes, and the staging folder only when
// it is a real folder: a link put there by someone else is never swapped in.
TEST(HelperSwap, AStateFolderOthersCouldHaveFilledIsNotUsed) {
  struct Case {
    const char* name;
    bool openToAll;
    bool stagingLink;
  };
  const Case cases[] = {
      {"a state folder open to everyone", true, false},
      {"a staging link to a folder elsewhere", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Layout layout;
    layout.writeUpdateReady();
    const fs::path elsewhere = layout.staging().parent_path().parent_path() / "elsewhere";
    if (c.stagingLink) {
      fs::rename(layout.staging(), elsewhere);
      fs::create_directory_symlink(elsewhere, layout.staging());
    }
    if (c.openToAll) fs::permissions(layout.staging().parent_path(), fs::perms::all);
    const Tree before = layout.snapshot();

    HelperResult r = runHelper(layout, argsAfterEnded(layout));
    expectOutcome(layout, r, 1, before, "previous");
    if (c.stagingLink) {
      EXPECT_TRUE(fs::is_directory(elsewhere / "data"));
    }
  }
}

// A sync of the folder holds its lock: the helper waits for it (as long as
// it waits for the program's files), and swaps nothing while it stays taken.
TEST(HelperSwap, NothingIsSwappedWhileASyncHoldsTheFolder) {
  Layout layout;
  layout.writeUpdateReady();
  platform::FileLock sync;
  std::string error;
  ASSERT_TRUE(sync.lock(layout.syncLock().string(), error)) << error;

  HelperResult r = runHelper(layout, argsAfterEnded(layout));
  EXPECT_GE(r.seconds, 10.0);
  expectOutcome(layout, r, 1, layout.updateReadyTree(), "previous");
}

// While the helper swaps, quillbeck sync meets the same lock as a second
// sync of the folder would, and leaves the folders alone.
TEST(HelperSwap, ASyncDuringTheSwapSaysTheFolderIsBeingWritten) {
  Layout layout;
  layout.writeUpdateReady();
  // The staging folder stays in use: the helper keeps trying (and holding
  // the lock) for ten seconds.
  Process holder({"sleep", "600"}, layout.staging().string());
  ASSERT_TRUE(holder.started());
  const qbtest::TempDir config("qbhelper-cfg");
  qbtest::writeFile(config / "config.json",
                    "{\"schema_version\": 2, \"subscriptions\": [{\"name\": \"game\", "
                    "\"server\": \"http://127.0.0.1:1\", \"channel\": \"main\", \"dir\": \"" +
                        layout.install().string() + "\"}]}");
  HelperRun run(layout, argsAfterEnded(layout));
  // The helper holds the lock once a lock of the test's own is refused.
  ASSERT_TRUE(eventually([&] {
    platform::FileLock probe;
    std::string error;
    bool busy = false;
    return !probe.tryLock(layout.syncLock().string(), error, busy) && busy;
  }));
  const qbtest::RunResult sync =
      qbtest::run({qbtest::inBuild(QBH_CLI_PATH), "sync"},
                  {{"QUILLBECK_CONFIG_DIR", config.str()}, {"QUILLBECK_TOKEN", ""}});
  EXPECT_EQ(sync.exitCode, 2);
  EXPECT_EQ(sync.err, "'game': another sync is writing into " + layout.install().string() + "\n");
  HelperResult r = run.wait();
  expectOutcome(layout, r, 1, layout.updateReadyTree(), "previous");
}

}  // namespace
