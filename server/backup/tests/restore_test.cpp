// Restores that stop half-way (the store fails, a chunk was changed on its
// way, the disk is full, the restore is killed) leave no half data directory
// that a server would start on: what they wrote is removed, or it is left
// marked, the server refuses it and the next restore takes it over. Run as
// separate programs, the way quillbeckd's command line runs them, against
// the S3-compatible test server and a stand-in in front of it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "backup_test_support.h"
#include "bucket_proxy.h"
#include "json_text.h"
#include "platform/file_lock.h"
#include "qbtest/process.h"
#include "server_harness.h"
#include "store/documents.h"

namespace {

namespace fs = std::filesystem;

using backuptest::runCommand;

// A data directory backed up once into a fresh bucket.
struct Backed {
  qbtest::TempDir root{"restore-stops"};
  fs::path data = root / "data";
  varn::S3Config bucket = backuptest::freshBucket("restore-stops");
  std::string snapshot;
  fs::path key = root / "quillbeckd-backup.key";

  Backed() {
    backuptest::fillDataDir(data);
    // Files of one chunk each, so that a restore makes many requests.
    for (int i = 0; i < 10; ++i)
      qbtest::writeFile(data / ("builds/b1/files/asset" + std::to_string(i) + ".bin"),
                        qbtest::randomBytes(150000, 100 + i));
    qbtest::RunResult r = runCommand({"backup", "init", "--data-dir", data.string(), "--endpoint",
                                      bucket.endpoint, "--bucket", bucket.bucket, "--access-key",
                                      bucket.accessKey, "--secret-key", bucket.secretKey});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    r = runCommand({"backup", "--data-dir", data.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    snapshot = r.out.substr(7, 20);  // "backup snap-YYYYMMDD-HHMMSS: ..."
  }

  // A copy of the backup settings that reaches the bucket through endpoint.
  fs::path settingsVia(const std::string& endpoint, const std::string& name) {
    Json::Value doc;
    EXPECT_TRUE(server::loadJsonDocument(data / "backup.json", doc));
    doc["endpoint"] = endpoint;
    const fs::path path = root / name / "backup.json";
    fs::create_directories(path.parent_path());
    EXPECT_TRUE(server::writeJsonDocument(path, doc, server::kSecretFileMode));
    return path;
  }

  std::vector<std::string> restoreArgs(const fs::path& target, const fs::path& settings) const {
    return {qbserver::programPath(), "restore", snapshot,     "--data-dir",
            target.string(),         "--key",   key.string(), "--from",
            settings.string()};
  }
  qbtest::RunResult restore(const fs::path& target, const fs::path& settings) const {
    return qbtest::run(restoreArgs(target, settings));
  }
  qbtest::RunResult restore(const fs::path& target) const {
    return restore(target, data / "backup.json");
  }

  // What a restore brings back: everything but the record of the run, which
  // the run writes after its snapshot, and the lock file of the documents,
  // which no snapshot holds.
  std::map<std::string, std::string> expected() const {
    return backuptest::filesOf(data, {"backup-state.json", ".documents.lock"});
  }
};

// Starts quillbeckd on the data directory, bound to an address this machine
// does not have: a server that gets past its checks of the data directory
// fails to listen instead of serving.
qbtest::RunResult startServer(const fs::path& dataDir) {
  return runCommand({"--data-dir", dataDir.string(), "--bind", "203.0.113.1", "--port", "1"});
}

bool refusedAsUnfinished(const qbtest::RunResult& r) {
  return r.exitCode == 1 && r.err.find("unfinished restore") != std::string::npos;
}

// Every path under a folder, to see that nothing changed.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    paths.push_back(entry.path().string());
  std::sort(paths.begin(), paths.end());
  return paths;
}

// What a restore wrote into target: the server's lock file, which a restore
// in place takes as a server would (and leaves, as a server does), aside.
std::map<std::string, std::string> restoredFiles(const fs::path& target) {
  return backuptest::filesOf(target, {".server.lock"});
}

struct Target {
  const char* name;
  bool exists;  // made empty beforehand
};
constexpr Target kTargets[] = {{"a data dir that does not exist yet", false},
                               {"an empty folder", true}};

fs::path stagingOf(const fs::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".restoring");
}

TEST(StoppedRestore, AFailedRestoreLeavesNothingOfItself) {
  Backed b;
  struct Fault {
    const char* name;
    backuptest::BucketProxy::Options proxy;
    const char* reason;
  };
  backuptest::BucketProxy::Options failing, tampering;
  failing.failChunksAfter = 3;
  tampering.tamperChunk = 2;
  const Fault faults[] = {{"the store fails after three chunks", failing, "HTTP 500"},
                          {"a chunk changed on its way", tampering, "decryption failed"}};
  int n = 0;
  for (const Fault& f : faults) {
    for (const Target& t : kTargets) {
      SCOPED_TRACE(std::string(f.name) + ", into " + t.name);
      backuptest::BucketProxy proxy(b.bucket.endpoint, f.proxy);
      const fs::path target = b.root / ("target-" + std::to_string(++n));
      if (t.exists) fs::create_directories(target);
      qbtest::RunResult r = b.restore(target, b.settingsVia(proxy.base(), "proxy"));
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.rfind("restore failed: ", 0), 0u) << r.err;
      EXPECT_NE(r.err.find(f.reason), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("; nothing of it was kept\n"), std::string::npos) << r.err;
      EXPECT_EQ(fs::exists(target), t.exists);
      if (t.exists) {
        // nothing but the server's lock file, which the restore held
        EXPECT_EQ(listing(target), std::vector<std::string>{(target / ".server.lock").string()});
      }
      EXPECT_FALSE(fs::exists(stagingOf(target)));

      // The next restore finds the data directory as it was before.
      r = b.restore(target);
      ASSERT_EQ(r.exitCode, 0) << r.err;
      EXPECT_TRUE(restoredFiles(target) == b.expected());
      EXPECT_EQ(backuptest::loosePrivacy(target), "");
      EXPECT_FALSE(refusedAsUnfinished(startServer(target)));
    }
  }
}

// A restore killed in the middle leaves its files with the mark of an
// unfinished restore, all of them private: the server refuses to start on
// them, and the next restore takes them over and finishes.
TEST(StoppedRestore, AKilledRestoreStopsTheServerAndTheNextRestoreFinishes) {
  Backed b;
  int n = 0;
  for (const Target& t : kTargets) {
    SCOPED_TRACE(std::string("into ") + t.name);
    backuptest::BucketProxy::Options holding;
    holding.holdChunk = 4;
    backuptest::BucketProxy proxy(b.bucket.endpoint, holding);
    const fs::path target = b.root / ("killed-" + std::to_string(++n));
    const fs::path staging = stagingOf(target);
    if (t.exists) fs::create_directories(target);
    std::string error;
    const pid_t pid =
        qbtest::startChild(b.restoreArgs(target, b.settingsVia(proxy.base(), "held")), {}, &error);
    ASSERT_GT(pid, 0) << error;
    ASSERT_TRUE(proxy.waitUntilHolding());
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    proxy.release();

    const fs::path left = t.exists ? target : staging;
    ASSERT_TRUE(fs::exists(left));
    EXPECT_FALSE(fs::is_empty(left));
    EXPECT_EQ(fs::exists(target), t.exists);
    // Private from the first byte: backup.json holds the bucket's secret.
    EXPECT_EQ(backuptest::loosePrivacy(left), "");

    const std::vector<std::string> before = listing(left);
    qbtest::RunResult r = startServer(target);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    if (t.exists) {
      EXPECT_EQ(r.err, "data dir " + target.string() + " holds an unfinished restore of " +
                           b.snapshot +
                           " - run the restore again to finish it, or remove the folder to start "
                           "afresh\n");
    } else {
      EXPECT_EQ(r.err, "an unfinished restore of " + b.snapshot + " into data dir " +
                           target.string() + " left " + staging.string() +
                           " - run the restore again to finish it, or remove " + staging.string() +
                           " to start afresh\n");
    }
    EXPECT_EQ(listing(left), before);  // the server wrote nothing
    EXPECT_EQ(fs::exists(target), t.exists);

    r = b.restore(target);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(restoredFiles(target) == b.expected());
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_EQ(backuptest::loosePrivacy(target), "");
    EXPECT_FALSE(refusedAsUnfinished(startServer(target)));
  }
}

// A restore killed while it writes its marker (between the marker's
// temporary file and its rename into place) leaves that temporary file
// alone in the folder it writes: the next restore takes it for its own
// leftover and finishes.
TEST(StoppedRestore, ARestoreKilledWhileItWritesItsMarkerIsTakenOverByTheNext) {
  Backed b;
  int n = 0;
  for (const Target& t : kTargets) {
    SCOPED_TRACE(std::string("into ") + t.name);
    const fs::path target = b.root / ("marker-" + std::to_string(++n));
    if (t.exists) fs::create_directories(target);
    // strace ends the restore with SIGKILL at its first rename: the marker's.
    std::vector<std::string> argv = {"strace",
                                     "-f",
                                     "-qq",
                                     "-o",
                                     "/dev/null",
                                     "-e",
                                     "trace=rename,renameat,renameat2",
                                     "-e",
                                     "inject=rename,renameat,renameat2:signal=SIGKILL:when=1",
                                     "--"};
    const std::vector<std::string> restore = b.restoreArgs(target, b.data / "backup.json");
    argv.insert(argv.end(), restore.begin(), restore.end());
    qbtest::RunResult killed = qbtest::run(argv);
    if (killed.err.find("PTRACE") != std::string::npos || killed.exitCode == 127)
      GTEST_SKIP() << "strace cannot trace here: " << killed.err;
    EXPECT_NE(killed.exitCode, 0);

    const fs::path left = t.exists ? target : stagingOf(target);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(left))
      if (entry.path().filename() != ".server.lock") names.push_back(entry.path().filename());
    ASSERT_EQ(names.size(), 1u) << listing(left).size();
    EXPECT_TRUE(server::isTempFileName(names[0])) << names[0];

    qbtest::RunResult r = b.restore(target);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(restoredFiles(target) == b.expected());
    EXPECT_FALSE(fs::exists(stagingOf(target)));
    EXPECT_FALSE(refusedAsUnfinished(startServer(target)));
  }
}

// A restore stopped before its end (in the middle of its files, or between
// putting its folder in place and removing its mark) leaves a data
// directory that only the restore may use: every offline command but the
// restore is turned away with the same words as the server and writes
// nothing, so no snapshot is made of half a data directory and nothing
// written there is lost when the restore runs again.
TEST(StoppedRestore, OfflineCommandsTurnAwayAnUnfinishedRestore) {
  Backed b;
  struct Stop {
    const char* name;
    const char* syscalls;
    const char* injection;
    bool atTheMark;  // strace watches only the marker's path in the data dir
  };
  const Stop stops[] = {
      {"in the middle of its files", "trace=rename,renameat,renameat2",
       "inject=rename,renameat,renameat2:signal=SIGKILL:when=3", false},
      {"between its last two moves", "trace=unlink,unlinkat",
       "inject=unlink,unlinkat:signal=SIGKILL", true},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"backup"},
      {"backup", "schedule", "03:00"},
      {"backup", "prune", "--keep", "1"},
      {"user", "create", "eve"},
      {"token", "create", "eve-laptop", "--user", "eve"},
      {"invite", "create", "eve"},
      {"user", "list"},
  };
  int n = 0;
  for (const Stop& stop : stops) {
    for (const Target& t : kTargets) {
      SCOPED_TRACE(std::string("stopped ") + stop.name + ", into " + t.name);
      const fs::path target = b.root / ("stopped-" + std::to_string(++n));
      if (t.exists) fs::create_directories(target);
      std::vector<std::string> argv = {"strace", "-f", "-qq", "-o", "/dev/null"};
      if (stop.atTheMark) {
        argv.insert(argv.end(), {"-P", (target / ".restore-unfinished.json").string()});
      }
      argv.insert(argv.end(), {"-e", stop.syscalls, "-e", stop.injection, "--"});
      const std::vector<std::string> restore = b.restoreArgs(target, b.data / "backup.json");
      argv.insert(argv.end(), restore.begin(), restore.end());
      const qbtest::RunResult killed = qbtest::run(argv);
      if (killed.err.find("PTRACE") != std::string::npos || killed.exitCode == 127)
        GTEST_SKIP() << "strace cannot trace here: " << killed.err;
      ASSERT_NE(killed.exitCode, 0) << killed.out;
      const bool inPlace = fs::exists(target);
      const fs::path left = inPlace ? target : stagingOf(target);
      ASSERT_TRUE(fs::exists(left / ".restore-unfinished.json"));

      const std::vector<std::string> before = listing(left);
      for (const std::vector<std::string>& words : commands) {
        SCOPED_TRACE(words[0] + (words.size() > 1 ? " " + words[1] : ""));
        std::vector<std::string> args = words;
        args.insert(args.end(), {"--data-dir", target.string()});
        const qbtest::RunResult r = runCommand(args);
        EXPECT_TRUE(refusedAsUnfinished(r)) << r.exitCode << " " << r.out << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(listing(left), before);
        EXPECT_EQ(fs::exists(target), inPlace);
      }

      // The restore run again finishes, and the commands work there.
      qbtest::RunResult r = b.restore(target);
      ASSERT_EQ(r.exitCode, 0) << r.err;
      EXPECT_TRUE(restoredFiles(target) == b.expected());
      r = runCommand({"user", "create", "eve", "--data-dir", target.string()});
      EXPECT_EQ(r.exitCode, 0) << r.err;
    }
  }
}

// Under a file size limit that the operator set (with its signal left as
// it is), a restore whose file would grow past it fails that write, says
// so and removes what it wrote, rather than ending half-way.
TEST(StoppedRestore, AFileSizeLimitEndsItWithTheReason) {
  Backed b;
  for (const Target& t : kTargets) {
    SCOPED_TRACE(std::string("into ") + t.name);
    const fs::path target = b.root / (t.exists ? "limited-empty" : "limited-missing");
    if (t.exists) fs::create_directories(target);
    std::vector<std::string> argv = {"prlimit", "--fsize=100000", "--"};
    const std::vector<std::string> restore = b.restoreArgs(target, b.data / "backup.json");
    argv.insert(argv.end(), restore.begin(), restore.end());
    const qbtest::RunResult r = qbtest::run(argv);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.rfind("restore failed: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(": File too large - "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("; nothing of it was kept\n"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(stagingOf(target)));
    if (t.exists) {
      EXPECT_EQ(listing(target), std::vector<std::string>{(target / ".server.lock").string()});
    } else {
      EXPECT_FALSE(fs::exists(target));
    }
  }
}

// A restore into an empty folder holds the server's lock there from before
// its marker, whether or not a server has used the folder: a server started
// at any moment of the restore is turned away by the lock itself, as by a
// running server, and touches nothing.
TEST(StoppedRestore, ARestoreInPlaceHoldsTheServersLockFromItsStart) {
  Backed b;
  backuptest::BucketProxy::Options holding;
  holding.holdChunk = 2;
  backuptest::BucketProxy proxy(b.bucket.endpoint, holding);
  const fs::path target = b.root / "in-place";
  fs::create_directories(target);
  const fs::path logs = b.root / "in-place-logs";
  fs::create_directories(logs);
  const std::vector<std::string> args = b.restoreArgs(target, b.settingsVia(proxy.base(), "held"));
  std::vector<std::string> argv = {"sh", "-c", "exec \"$@\" >\"$0/out\" 2>\"$0/err\"",
                                   logs.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string error;
  const pid_t pid = qbtest::startChild(argv, {}, &error);
  ASSERT_GT(pid, 0) << error;
  ASSERT_TRUE(proxy.waitUntilHolding());

  platform::FileLock probe;
  bool busy = false;
  EXPECT_FALSE(probe.tryLock((target / ".server.lock").string(), error, busy));
  EXPECT_TRUE(busy) << error;
  // The server meets the marker or the lock, whichever it looks at first.
  qbtest::RunResult r = startServer(target);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(refusedAsUnfinished(r) ||
              r.err == "another quillbeckd serves " + target.string() + "\n")
      << r.err;

  proxy.release();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << qbtest::readFile(logs / "err");
  EXPECT_TRUE(restoredFiles(target) == b.expected());
  EXPECT_FALSE(refusedAsUnfinished(startServer(target)));
}

// Two restores into one data directory at once: the second is turned away
// at once and touches nothing, the first ends whole.
TEST(StoppedRestore, ASecondRestoreBesideARunningOneIsTurnedAway) {
  Backed b;
  int n = 0;
  for (const Target& t : kTargets) {
    SCOPED_TRACE(std::string("into ") + t.name);
    backuptest::BucketProxy::Options holding;
    holding.holdChunk = 2;
    backuptest::BucketProxy proxy(b.bucket.endpoint, holding);
    const fs::path target = b.root / ("both-" + std::to_string(++n));
    if (t.exists) fs::create_directories(target);
    const fs::path logs = b.root / ("both-logs-" + std::to_string(n));
    fs::create_directories(logs);
    const std::vector<std::string> first =
        b.restoreArgs(target, b.settingsVia(proxy.base(), "held"));
    // The first restore runs in a shell that keeps its output.
    std::string error;
    const pid_t pid = qbtest::startChild(
        {"sh", "-c", "exec \"$@\" >\"$0/out\" 2>\"$0/err\"", logs.string(), first[0], first[1],
         first[2], first[3], first[4], first[5], first[6], first[7], first[8]},
        {}, &error);
    ASSERT_GT(pid, 0) << error;
    ASSERT_TRUE(proxy.waitUntilHolding());

    qbtest::RunResult r = b.restore(target);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "restore: another restore or a backup is using " +
                         (t.exists ? target : stagingOf(target)).string() + "\n");

    proxy.release();
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << qbtest::readFile(logs / "err");
    EXPECT_TRUE(restoredFiles(target) == b.expected());
    EXPECT_FALSE(fs::exists(stagingOf(target)));
  }
}

// A full disk ends the restore with the system's reason, and nothing of it
// stays on the disk it filled.
TEST(StoppedRestore, AFullDiskEndsItWithTheReason) {
  Backed b;
  const fs::path mount = b.root / "small-fs";
  fs::create_directories(mount);
  auto mounted = qbtest::run({"mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", mount.string()});
  if (mounted.exitCode != 0) GTEST_SKIP() << "no tmpfs can be mounted here: " << mounted.err;
  qbtest::RunResult r = b.restore(mount / "data");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.rfind("restore failed: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(": No space left on device - "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" bytes of free room; what was written of it is removed; nothing of it "
                       "was kept\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(fs::is_empty(mount));
  EXPECT_EQ(qbtest::run({"umount", mount.string()}).exitCode, 0);
}

// An empty folder that cannot be written (a read-only mount): the restore
// cannot make the server's lock file there and says so, with the system's
// reason, instead of sending the operator to stop a server.
TEST(StoppedRestore, AFolderThatCannotBeWrittenIsNamedWithTheReason) {
  Backed b;
  const fs::path mount = b.root / "read-only";
  fs::create_directories(mount);
  auto mounted = qbtest::run({"mount", "-t", "tmpfs", "-o", "size=1m,ro", "tmpfs", mount.string()});
  if (mounted.exitCode != 0) GTEST_SKIP() << "no tmpfs can be mounted here: " << mounted.err;
  qbtest::RunResult r = b.restore(mount);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "restore failed: cannot lock " + (mount / ".server.lock").string() +
                       ": Read-only file system\n");
  EXPECT_TRUE(fs::is_empty(mount));
  EXPECT_EQ(qbtest::run({"umount", mount.string()}).exitCode, 0);
}

// A snapshot name that the bucket does not hold is called that, with what
// the bucket holds and under which prefix; nothing is made.
TEST(RestoreMessages, ASnapshotTheBucketDoesNotHoldIsNamedSo) {
  Backed b;
  const fs::path target = b.root / "restored";
  const std::string missing = "snap-20990101-000000";
  qbtest::RunResult r = runCommand({"restore", missing, "--data-dir", target.string(), "--key",
                                    b.key.string(), "--from", (b.data / "backup.json").string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "restore failed: there is no snapshot " + missing + " in bucket '" +
                       b.bucket.bucket +
                       "' under 'backups/' - it holds 1 snapshot(s), the newest " + b.snapshot +
                       " under 'backups/'\n");
  EXPECT_FALSE(fs::exists(target));
  // and that is what the listing shows.
  r = runCommand({"backup", "list", "--data-dir", b.data.string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("  " + b.snapshot + "  "), std::string::npos) << r.out;

  // Given by options, the bucket is named the same way.
  r = runCommand({"restore", missing, "--data-dir", target.string(), "--key", b.key.string(),
                  "--endpoint", b.bucket.endpoint, "--bucket", b.bucket.bucket, "--access-key",
                  b.bucket.accessKey, "--secret-key", b.bucket.secretKey, "--prefix", "old/"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "restore failed: there is no snapshot " + missing + " in bucket '" +
                       b.bucket.bucket +
                       "' under 'old/' - the bucket holds its backups under the prefix "
                       "'backups/': 1 snapshot(s), the newest " +
                       b.snapshot + " - restore with --prefix backups/\n");
  EXPECT_FALSE(fs::exists(target));
}

// A restore that looks under another prefix than the bucket's backups says
// where they are and how to restore them; followed as printed, with the
// settings file (--from) or with the bucket given by options, the advice
// restores the snapshot.
TEST(RestoreMessages, TheAdviceOnWhereTheSnapshotsAreLeadsToThem) {
  Backed b;
  // Settings of a set-up that kept its snapshots elsewhere (an older
  // set-up, or a copy edited by hand).
  Json::Value doc;
  ASSERT_TRUE(server::loadJsonDocument(b.data / "backup.json", doc));
  doc["prefix"] = "old/";
  const fs::path elsewhere = b.root / "elsewhere" / "backup.json";
  fs::create_directories(elsewhere.parent_path());
  ASSERT_TRUE(server::writeJsonDocument(elsewhere, doc, server::kSecretFileMode));
  const std::vector<std::string> byOptions = {
      "--endpoint",   b.bucket.endpoint,  "--bucket",     b.bucket.bucket,
      "--access-key", b.bucket.accessKey, "--secret-key", b.bucket.secretKey};
  struct Road {
    std::string name;
    std::vector<std::string> bucket;  // how the bucket is given
    std::string looked;               // where the first try looked
  };
  const std::vector<Road> roads = {
      {"--from", {"--from", elsewhere.string()}, "old/"},
      {"options", byOptions, ""},
  };
  int n = 0;
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const fs::path target = b.root / ("restored-" + std::to_string(++n));
    std::vector<std::string> args = {"restore",       b.snapshot, "--data-dir",
                                     target.string(), "--key",    b.key.string()};
    args.insert(args.end(), road.bucket.begin(), road.bucket.end());
    qbtest::RunResult r = runCommand(args);
    EXPECT_EQ(r.exitCode, 1);
    const std::string advice = " - restore with --prefix backups/\n";
    EXPECT_EQ(r.err, "restore failed: there is no snapshot " + b.snapshot + " in bucket '" +
                         b.bucket.bucket + "'" +
                         (road.looked.empty() ? "" : " under '" + road.looked + "'") +
                         " - the bucket holds its backups under the prefix 'backups/': 1 "
                         "snapshot(s), the newest " +
                         b.snapshot + advice);
    EXPECT_FALSE(fs::exists(target));
    // As the advice says.
    args.insert(args.end(), {"--prefix", "backups/"});
    r = runCommand(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(restoredFiles(target) == b.expected());
  }
}

// A restore makes durable what it wrote, each file and folder, and never
// waits for the whole file system: other programs' unwritten data elsewhere
// on the disk is none of its business.
TEST(RestoreMessages, ARestoreFlushesWhatItWroteAndNothingElse) {
  Backed b;
  const fs::path target = b.root / "restored";
  const fs::path trace = b.root / "restore.trace";
  std::vector<std::string> args = {
      "strace", "-f", "-y", "-qq", "-o", trace.string(), "-e", "trace=syncfs,sync,fsync,fdatasync"};
  const std::vector<std::string> restore = b.restoreArgs(target, b.data / "backup.json");
  args.insert(args.end(), restore.begin(), restore.end());
  const qbtest::RunResult r = qbtest::run(args);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string calls = qbtest::readFile(trace);
  EXPECT_EQ(calls.find("syncfs("), std::string::npos) << calls;
  EXPECT_EQ(calls.find(" sync("), std::string::npos) << calls;
  // Each file and folder of the restore was flushed, where it was written
  // (the staging folder beside the data directory) or where it stands now.
  std::set<std::string> flushed;
  std::istringstream lines(calls);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t open = line.find('<');
    const std::size_t close = line.find(">)");
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::string path = line.substr(open + 1, close - open - 1);
    for (const fs::path& root : {stagingOf(target), target}) {
      if (path.rfind(root.string(), 0) == 0) path = "." + path.substr(root.string().size());
    }
    flushed.insert(path);
  }
  for (const auto& [rel, content] : b.expected()) {
    EXPECT_EQ(flushed.count("./" + rel), 1u) << rel << " was not flushed";
    for (fs::path folder = fs::path(rel).parent_path(); !folder.empty();
         folder = folder.parent_path()) {
      EXPECT_EQ(flushed.count("./" + folder.string()), 1u) << folder << " was not flushed";
    }
  }
  EXPECT_EQ(flushed.count("."), 1u);
}

// The summary of a restore counts the bytes of the files it brought back,
// says so, and is the measure the snapshot list gives.
TEST(RestoreMessages, TheSummaryCountsTheFilesBytesAsTheListDoes) {
  Backed b;
  const fs::path target = b.root / "restored";
  qbtest::RunResult r = b.restore(target);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::size_t bytes = 0;
  for (const auto& [path, content] : b.expected()) bytes += content.size();
  const std::string counts =
      std::to_string(b.expected().size()) + " file(s), " + std::to_string(bytes);
  EXPECT_EQ(r.out, "restored " + b.snapshot + " -> " + target.string() + ": " + counts +
                       " bytes in files (verified)\nCheck backup.json's key_file path on this "
                       "machine before the next backup.\n");
  r = runCommand({"backup", "list", "--data-dir", b.data.string()});
  EXPECT_NE(r.out.find("  " + b.snapshot + "  " + counts + " bytes\n"), std::string::npos) << r.out;
}

}  // namespace

namespace {

// A server that stopped leaves its lock file in its data directory: a folder
// holding nothing else takes a restore like an empty one. While a server
// runs there, the restore is turned away with the reason and touches
// nothing.
TEST(RestoreTargets, AStoppedServersLockFileIsNoObstacleARunningServerIs) {
  Backed b;
  const fs::path stopped = b.root / "stopped";
  fs::create_directories(stopped);
  // A server ran there and stopped; the operator emptied the folder with
  // "rm -r stopped/*", which leaves the server's hidden lock files.
  const auto emptyAsByShell = [](const fs::path& dir) {
    EXPECT_EQ(startServer(dir).exitCode, 1);
    EXPECT_EQ(qbtest::run({"sh", "-c", "rm -r \"$0\"/*", dir.string()}).exitCode, 0);
    EXPECT_EQ(listing(dir), (std::vector<std::string>{(dir / ".documents.lock").string(),
                                                      (dir / ".server.lock").string()}));
  };
  emptyAsByShell(stopped);
  qbtest::RunResult r = b.restore(stopped);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::map<std::string, std::string> restored =
      backuptest::filesOf(stopped, {".server.lock", ".documents.lock"});
  EXPECT_TRUE(restored == b.expected());
  EXPECT_FALSE(refusedAsUnfinished(startServer(stopped)));

  // The lock file alone, held by a live process (here this test, as a
  // server that has written nothing yet), and a running server's folder.
  const fs::path held = b.root / "held";
  fs::create_directories(held);
  emptyAsByShell(held);
  platform::FileLock holder;
  std::string error;
  bool busy = false;
  ASSERT_TRUE(holder.tryLock((held / ".server.lock").string(), error, busy)) << error;
  qbserver::Server running;
  for (const fs::path& served : {held, fs::path(running.dataDir())}) {
    SCOPED_TRACE(served.string());
    const std::vector<std::string> before = listing(served);
    r = b.restore(served);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "restore: another quillbeckd serves " + served.string() +
                         " - stop it before restoring into " + served.string() + "\n");
    EXPECT_EQ(listing(served), before);
  }
  EXPECT_TRUE(running.running());
}

}  // namespace
