// The swap of a staged build into its install folder: the main path, only a
// complete staged build taken, the sync lock, the retries while real
// processes hold the folders, an install folder that never goes missing (not
// even when the helper is killed), the install records, and the recovery of
// a previous build left in the old folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "checks.h"
#include "helper_harness.h"
#include "platform/file_lock.h"
#include "qbtest/file_size_limit.h"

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
                              {{kInstalledRecord, layout.stagedText()}, {kSyncLockFile, ""}}),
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
    if (qbtest::readFile(layout.installRecord()) == layout.stagedText()) {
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

// A reader of the staged record does not hold the swap up: the record moves
// with one rename right after the folders, whoever reads it.
TEST(HelperSwap, AReaderOfTheStagedRecordDoesNotHoldItBack) {
  Layout layout;
  layout.writeUpdateReady();
  Process reader({"sleep", "600"}, "", layout.stagedRecord().string());
  ASSERT_TRUE(reader.started());

  HelperResult r = runHelper(layout, argsAfterEnded(layout));
  expectOutcome(layout, r, 0, layout.swappedTree(), "next");
}

// A staged record that cannot take the install record's place (a folder
// stands there): the new build is in place and the run ends with 1; the
// staged record still names the folder now in place, and the next run,
// once the record can be written, records it.
TEST(HelperSwap, ARecordThatCannotReplaceTheInstallRecordIsMovedByTheNextRun) {
  Layout layout;
  layout.writeUpdateReady();
  fs::remove(layout.installRecord());
  qbtest::writeFile(layout.installRecord() / "in-the-way", "x");

  HelperResult r = runHelper(layout, argsAfterEnded(layout));
  expectOutcome(layout, r, 1,
                layout.expect({{"installs/game", nextBuild()}},
                              {{std::string(kInstalledRecord) + "/in-the-way", "x"},
                               {kStagedRecord, layout.stagedText()},
                               {kSyncLockFile, ""}}),
                "next");

  fs::remove_all(layout.installRecord());
  qbtest::writeFile(layout.installRecord(), installedRecordText());
  fs::remove(layout.startRecord());
  r = runHelper(layout, argsAfterEnded(layout));
  expectOutcome(layout, r, 0, layout.swappedTree(), "next");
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

// A pipe in place of the staged record or the marker is never waited on:
// the helper holds the folder's sync lock meanwhile, which would keep every
// sync out for ever. It swaps nothing and ends; once the item is put right,
// the next run swaps the build in.
TEST(HelperSwap, APipeInPlaceOfARecordIsNotWaitedOn) {
  for (const bool marker : {false, true}) {
    SCOPED_TRACE(marker ? "the marker" : "the staged record");
    Layout layout;
    layout.writeUpdateReady();
    const fs::path item = marker ? layout.stagingBuild() : layout.stagedRecord();
    const std::string kept = qbtest::readFile(item);
    fs::remove(item);
    ASSERT_EQ(::mkfifo(item.c_str(), 0644), 0);

    HelperRun run(layout, argsAfterEnded(layout));
    const bool ended = eventually([&] { return !run.running(); }, 120);
    if (!ended) run.kill();
    ASSERT_TRUE(ended) << "the helper waits on the pipe";
    const HelperResult r = run.wait();
    fs::remove(item);
    qbtest::writeFile(item, kept);
    expectOutcome(layout, r, 1, layout.updateReadyTree(), "previous");

    fs::remove(layout.startRecord());
    expectOutcome(layout, runHelper(layout, argsAfterEnded(layout)), 0, layout.swappedTree(),
                  "next");
  }
}

// A swap that a program keeps from happening puts the marker back whole or
// not at all: on a full disk it stays away, and the staged record, which
// names the staging folder, still tells the next run that the build waits
// there. (A marker cut short named no build, and the staged build was
// never swapped in.)
TEST(HelperSwap, AMarkerThatCannotBeWrittenBackLeavesTheBuildStaged) {
  Layout layout;
  layout.writeUpdateReady();
  HelperStart start;
  start.openFile = layout.outside() / "open.txt";
  qbtest::writeFile(start.openFile, "open in the helper\n");
  std::optional<HelperResult> blocked;
  {
    Process holder({"sleep", "600"}, layout.install().string());
    ASSERT_TRUE(holder.started());
    std::optional<HelperRun> run;
    {
      // Only the helper's start falls under the limit; it keeps it.
      const qbtest::FileSizeLimit full(0);
      run.emplace(layout, argsAfterEnded(layout), start);
    }
    blocked = run->wait();
  }
  EXPECT_EQ(blocked->exitCode, 1);
  EXPECT_EQ(buildIn(layout.install()), previousBuild());
  EXPECT_EQ(buildIn(layout.staging()), nextBuild());
  if (fs::exists(layout.stagingBuild())) {
    EXPECT_EQ(qbtest::readFile(layout.stagingBuild()), kNextBuildId);
  }

  fs::remove(layout.startRecord());
  const HelperResult r = runHelper(layout, argsAfterEnded(layout));
  expectOutcome(layout, r, 0, layout.swappedTree(), "next");
}

// The state folder beside the install is trusted only when it is the
// user's own and closed to others' writes, and the staging folder only when
// it is a real folder: a link put there by someone else is never swapped in.
// A state folder that an older client left open (umask 002) is closed and
// used when everything in it is the user's own; otherwise the helper says
// what is wrong and what to do, and changes nothing.
TEST(HelperSwap, AStateFolderOthersCouldHaveFilledIsNotUsed) {
  const bool superuser = ::geteuid() == 0;
  struct Case {
    const char* name;
    fs::perms stateMode;  // fs::perms::unknown: as made
    bool stagingLink;
    const char* foreignFile;  // below the state folder, given to another user; nullptr: none
    bool swapped;
  };
  const Case cases[] = {
      {"open to the group, everything in it the user's own",
       fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
           fs::perms::others_exec,
       false, nullptr, true},
      {"open to everyone, everything in it the user's own", fs::perms::all, false, nullptr, true},
      {"a staging link to a folder elsewhere", fs::perms::unknown, true, nullptr, false},
      {"open to the group, another user's file in the staging folder",
       fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
           fs::perms::others_exec,
       false, "game.staging/data/level.bin", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.foreignFile && !superuser) continue;  // only the superuser gives files away
    Layout layout;
    layout.writeUpdateReady();
    const fs::path elsewhere = layout.staging().parent_path().parent_path() / "elsewhere";
    if (c.stagingLink) {
      fs::rename(layout.staging(), elsewhere);
      fs::create_directory_symlink(elsewhere, layout.staging());
    }
    if (c.foreignFile) {
      ASSERT_EQ(::lchown((layout.state() / c.foreignFile).c_str(), 65534, 65534), 0);
    }
    if (c.stateMode != fs::perms::unknown) fs::permissions(layout.state(), c.stateMode);
    const Tree before = layout.snapshot();

    HelperResult r = runHelper(layout, argsAfterEnded(layout));
    if (c.swapped) {
      expectOutcome(layout, r, 0, layout.swappedTree(), "next");
      EXPECT_EQ(fs::status(layout.state()).permissions(),
                fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                    fs::perms::others_read | fs::perms::others_exec);
      continue;
    }
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(diffTrees(before, layout.snapshot()), "");
    expectStartedFrom(layout, "previous");
    if (c.stagingLink) {
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(fs::is_directory(elsewhere / "data"));
    } else {
      const std::string state = layout.state().string();
      EXPECT_EQ(r.err, "quillbeck-helper: " + state +
                           " is not this user's own folder: writable by its group (mode 0775), "
                           "and " +
                           c.foreignFile +
                           " in it belongs to another user - the update is not applied; remove "
                           "what is not yours from it, then run: chmod -R go-w " +
                           state + "\n");
    }
  }
}

// A file system that cannot exchange two folders (a FUSE or non-native
// one), or whose rename takes no flags at all: the builds trade places by
// two moves instead, the install aside and the staged build into its place,
// and a program in the install folder still keeps everything as it was.
TEST(HelperSwap, WhereFoldersCannotBeExchangedTheyAreMovedOneAfterTheOther) {
  struct Case {
    const char* name;
    const char* refused;  // QUILLBECK_TEST_RENAME_FLAGS
    const char* heldIn;   // below the root; nullptr: nothing held
  };
  const Case cases[] = {
      {"no exchange", "no-exchange", nullptr},
      {"no rename flags at all", "none", nullptr},
      {"no exchange, the install folder in use", "no-exchange", "installs/game/data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Layout layout;
    layout.writeUpdateReady();
    std::optional<Process> holder;
    if (c.heldIn) {
      holder.emplace(std::vector<std::string>{"sleep", "600"}, (layout.root() / c.heldIn).string());
      ASSERT_TRUE(holder->started());
    }
    HelperStart start;
    start.environment = {std::string("QUILLBECK_TEST_RENAME_FLAGS=") + c.refused};
    HelperResult r = runHelper(layout, argsAfterEnded(layout), start);
    if (c.heldIn) {
      expectOutcome(layout, r, 1, layout.updateReadyTree(), "previous");
    } else {
      expectOutcome(layout, r, 0, layout.swappedTree(), "next");
    }
  }
}

// Where the file system cannot exchange two folders, both moves are
// decided on one look at what running programs hold, taken before the
// first: while the install folder is missing between them, the helper looks
// at no process (a look takes as long as there are processes to read), so
// a program that appears meanwhile, here one working in the staged build,
// changes nothing. The helper is stopped between its moves and let go once
// the program runs.
TEST(HelperSwap, BetweenItsTwoMovesTheHelperLooksAtNothing) {
  Layout layout;
  layout.writeUpdateReady();
  HelperStart start;
  start.environment = {"QUILLBECK_TEST_PAUSE_AT=helper-moved-aside",
                       "QUILLBECK_TEST_RENAME_FLAGS=no-exchange"};
  HelperRun run(layout, argsAfterEnded(layout), start);
  const auto stopped = [&] {
    const std::string stat = qbtest::readFile("/proc/" + std::to_string(run.pid()) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && stat.compare(close + 2, 1, "T") == 0;
  };
  ASSERT_TRUE(eventually(stopped)) << "the helper did not stop between its moves";
  ASSERT_FALSE(fs::exists(layout.install()));

  const fs::path staged = layout.staging() / "data";
  Process holder({"sleep", "600"}, staged.string());
  ASSERT_TRUE(holder.started());
  const std::string cwd = "/proc/" + std::to_string(holder.pid()) + "/cwd";
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::read_symlink(cwd, ec) == staged;
  }));

  ::kill(run.pid(), SIGCONT);
  const HelperResult r = run.wait();
  expectOutcome(layout, r, 0, layout.swappedTree(), "next");
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink(cwd, ec), layout.install() / "data");
}

// The helper stopped between any two of its moves (with the exchange, and
// with two moves where the file system cannot exchange): the install folder
// holds one whole build (between two moves, the old folder does), and the
// next run of the helper, or the next sync of the folder, finishes the swap
// and records the build that is in place. A run that finds the swap
// recorded already has nothing staged left to swap (1).
TEST(HelperSwap, AHelperStoppedBetweenTwoMovesIsFinishedByTheNextRun) {
  struct Case {
    const char* stopAt;
    const char* refused;  // QUILLBECK_TEST_RENAME_FLAGS; "" for none
  };
  const Case cases[] = {
      {"helper-unmarked", ""},           {"helper-swapped", ""},
      {"helper-recorded", ""},           {"helper-moved-aside", "no-exchange"},
      {"helper-swapped", "no-exchange"}, {"helper-recorded", "no-exchange"},
  };
  for (const bool bySync : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.stopAt) + (*c.refused ? " without the exchange" : "") +
                   (bySync ? ", finished by a sync" : ", finished by the helper"));
      Layout layout;
      layout.writeUpdateReady();
      HelperStart start;
      start.environment = {std::string("QUILLBECK_TEST_STOP_AT=") + c.stopAt};
      if (*c.refused)
        start.environment.push_back(std::string("QUILLBECK_TEST_RENAME_FLAGS=") + c.refused);
      const HelperResult stopped = runHelper(layout, argsAfterEnded(layout), start);
      ASSERT_EQ(stopped.exitCode, -1) << "the helper did not stop at " << c.stopAt;
      const bool betweenMoves = std::string(c.stopAt) == "helper-moved-aside";
      const Build installed = buildIn(betweenMoves ? layout.old() : layout.install());
      EXPECT_TRUE(installed == previousBuild() || installed == nextBuild())
          << "the install folder holds no whole build";
      if (qbtest::readFile(layout.installRecord()) == layout.stagedText()) {
        EXPECT_EQ(installed, nextBuild())
            << "the install record names a build that is not in place";
      }

      if (!bySync) {
        const HelperResult r = runHelper(layout, argsAfterEnded(layout));
        const bool recorded = std::string(c.stopAt) == "helper-recorded";
        expectOutcome(layout, r, recorded ? 1 : 0, layout.swappedTree(), "next");
        continue;
      }
      // The sync finishes what it finds before it asks the (unreachable)
      // server anything.
      const qbtest::TempDir config("qbhelper-cfg");
      qbtest::writeFile(config / "config.json",
                        "{\"schema_version\": 2, \"subscriptions\": [{\"name\": \"game\", "
                        "\"server\": \"http://127.0.0.1:1\", \"channel\": \"main\", \"dir\": \"" +
                            layout.install().string() + "\"}]}");
      const qbtest::RunResult sync =
          qbtest::run({qbtest::inBuild(QBH_CLI_PATH), "sync"},
                      {{"QUILLBECK_CONFIG_DIR", config.str()}, {"QUILLBECK_TOKEN", ""}});
      EXPECT_EQ(sync.exitCode, 2) << sync.out << sync.err;
      Tree expected = layout.swappedTree();
      if (std::string(c.stopAt) == "helper-unmarked" || betweenMoves) {
        // Not swapped yet: the sync stages the build again, for the next
        // sync (or helper) to swap in.
        expected = layout.updateReadyTree();
      }
      EXPECT_EQ(diffTrees(expected, layout.snapshot()), "");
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
