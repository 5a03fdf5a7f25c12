// Backup runs against the S3-compatible test server: where a snapshot's
// objects lie and that they are sealed (read back with boto3), requested
// and scheduled runs, the one-run-at-a-time rule across threads and
// processes, pruning, the listing route and the record of the last run.
#include "backup_runs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/stat.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "backup_routes.h"
#include "backup_settings.h"
#include "backup_test_support.h"
#include "bucket_proxy.h"
#include "platform/priority.h"
#include "storage_routes.h"
#include "store/data_paths.h"
#include "store/documents.h"
#include "store/text_rules.h"
#include "varn/core.h"
#include "varn/manifest.h"
#include "varn_engine.h"

namespace {

namespace fs = std::filesystem;

using backuptest::adminCall;
using backuptest::bodyOf;
using backuptest::credentialsBody;
using backuptest::memberCall;
using std::chrono::seconds;

const bool kInit = (varn::coreInit(), true);

// A run is waited for until it ends, however loaded the machine: the test
// program's own limit is the bound.
constexpr auto kRunEnds = std::chrono::hours(1);

// A data directory with build storage in a fresh bucket and backups set up
// through the route, shared (under "backups/" of that bucket) or separate.
struct Server {
  qbtest::TempDir data{"backup-data"};
  varn::S3Config bucket = backuptest::freshBucket("runs");
  server::DocumentStore docs;
  server::BackupService backups{data.path(), docs};
  std::string key;  // hex

  explicit Server(bool shared = true) {
    backuptest::fillDataDir(data.path());
    EXPECT_EQ(
        server::handleSetStorage(docs, data.path(), adminCall(credentialsBody(bucket))).status,
        200);
    std::string body = R"({"mode":"shared"})";
    if (!shared) {
      Json::Value b = backuptest::credentialsJson(backuptest::freshBucket("sep"));
      b["mode"] = "separate";
      body = b.toStyledString();
    }
    server::Response r = server::handleInitBackup(backups, adminCall(body));
    EXPECT_EQ(r.status, 200) << r.body;
    key = bodyOf(r)["key"].asString();
  }

  std::unique_ptr<varn::StorageProvider> store() {
    server::BackupSettings s;
    EXPECT_TRUE(server::loadBackupSettings(data.path(), s, nullptr));
    std::string err;
    return server::openBackupStore(s.s3, key, err, s.prefix);
  }

  // One run under the lock, with a chosen snapshot name.
  bool run(const std::string& name, std::string* errOut = nullptr) {
    server::RunLock lock;
    std::string err;
    EXPECT_TRUE(lock.acquire(data.path(), err)) << err;
    server::BackupRunResult result;
    bool ok = server::runBackup(data.path(), lock, name, result, err);
    if (errOut) *errOut = err;
    return ok;
  }

  Json::Value listing() {
    server::Response r = server::handleListBackups(backups, adminCall());
    EXPECT_EQ(r.status, 200) << r.body;
    return bodyOf(r);
  }
};

std::vector<std::string> snapshotNames(const Json::Value& listing) {
  std::vector<std::string> names;
  for (const Json::Value& s : listing["snapshots"]) names.push_back(s["name"].asString());
  return names;
}

// Starts workers on threads that wait until released, so that a run holds
// the lock for as long as a test needs it.
struct HeldStarter {
  std::mutex mutex;
  std::condition_variable released;
  bool open = false;
  std::vector<std::thread> threads;

  server::BackupService::ThreadStarter starter() {
    return [this](std::function<void()> work) {
      threads.emplace_back([this, work = std::move(work)] {
        std::unique_lock<std::mutex> hold(mutex);
        released.wait(hold, [this] { return open; });
        hold.unlock();
        work();
      });
      return true;
    };
  }
  void release() {
    {
      std::lock_guard<std::mutex> hold(mutex);
      open = true;
    }
    released.notify_all();
  }
  ~HeldStarter() {
    release();
    for (std::thread& t : threads) t.join();
  }
};

TEST(BackupRun, SharedSnapshotIsSealedUnderBackupsAndRestoresByteForByte) {
  Server s;
  // Build objects that the backup must leave alone.
  auto plain = server::engine::bucketStore(s.bucket);
  std::string err;
  ASSERT_TRUE(plain->put("channels/main/manifest.json", "{\"build\":1}", &err)) << err;
  ASSERT_TRUE(plain->put("chunks/ab/abcdef", "build chunk", &err)) << err;
  const std::vector<std::string> buildKeys = backuptest::botoKeys(s.bucket.bucket);

  qbtest::TempDir copy("backup-copy");
  ASSERT_EQ(qbtest::run({"cp", "-a", s.data.str() + "/.", copy.str()}).exitCode, 0);

  server::Response started = server::handleStartBackup(s.backups, adminCall());
  ASSERT_EQ(started.status, 202) << started.body;
  const Json::Value answer = bodyOf(started);
  const std::string name = answer["snapshot"].asString();
  EXPECT_TRUE(answer["started"].asBool());
  EXPECT_TRUE(server::isSnapshotName(name)) << name;
  ASSERT_TRUE(s.backups.waitUntilIdle(kRunEnds));

  server::BackupState state;
  ASSERT_TRUE(server::loadBackupState(s.data.path(), state));
  EXPECT_TRUE(state.ok) << state.error;
  EXPECT_EQ(state.snapshot, name);
  EXPECT_EQ(state.error, "");

  // boto3's view: the build objects unchanged, every other object a sealed
  // backup object under "backups/".
  // One boto3 process reads them all: a process per object costs minutes on
  // a loaded machine.
  std::vector<std::string> backupKeys;
  for (const auto& [k, start] : backuptest::botoStarts(s.bucket.bucket)) {
    if (std::find(buildKeys.begin(), buildKeys.end(), k) != buildKeys.end()) continue;
    backupKeys.push_back(k);
    EXPECT_TRUE(k.rfind("backups/channels/", 0) == 0 || k.rfind("backups/chunks/", 0) == 0) << k;
    EXPECT_EQ(start.rfind("VARNENC1", 0), 0u) << k;
  }
  EXPECT_NE(std::find(backupKeys.begin(), backupKeys.end(),
                      "backups/channels/" + name + "/manifest.json"),
            backupKeys.end());
  EXPECT_GE(backupKeys.size(), 2u);
  EXPECT_EQ(backuptest::botoGet(s.bucket.bucket, "chunks/ab/abcdef"), "build chunk");
  EXPECT_EQ(backuptest::botoGet(s.bucket.bucket, "channels/main/manifest.json"), "{\"build\":1}");

  // No backup object opens with another key.
  std::string otherKey;
  ASSERT_TRUE(server::engine::parseKey(std::string(64, '7'), otherKey, err));
  auto wrong = server::engine::sealedStore(s.bucket, otherKey, "backups/");
  std::vector<varn::ObjectInfo> listed;
  ASSERT_TRUE(wrong->list("", listed, &err)) << err;
  ASSERT_EQ(listed.size(), backupKeys.size());
  for (const varn::ObjectInfo& info : listed) {
    std::string bytes;
    EXPECT_FALSE(wrong->get(info.key, bytes, &err)) << info.key;
    EXPECT_NE(err.find("decryption failed (wrong key, or the object is corrupt)"),
              std::string::npos)
        << err;
  }

  // Restore with the key file into a new folder gives the tree back.
  qbtest::TempDir target("backup-restore");
  const fs::path restored = target / "data";
  qbtest::RunResult r = backuptest::runCommand({"restore", name, "--data-dir", restored.string(),
                                                "--key", (s.data / "backup.key").string(), "--from",
                                                (s.data / "backup.json").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("restored " + name + " -> " + restored.string() + ": "), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Check backup.json's key_file path on this machine before the next "
                       "backup.\n"),
            std::string::npos);
  qbtest::RunResult diff = backuptest::diffTrees(copy.path(), restored);
  EXPECT_EQ(diff.exitCode, 0) << diff.out << diff.err;
  EXPECT_EQ(backuptest::fileMode(restored), 0700);

  // With a wrong key the restore is refused and says why.
  qbtest::TempDir refused("backup-refused");
  r = backuptest::runCommand({"restore", name, "--data-dir", (refused / "data").string(), "--key",
                              std::string(64, '7'), "--endpoint", s.bucket.endpoint, "--bucket",
                              s.bucket.bucket, "--access-key", "a", "--secret-key", "b", "--prefix",
                              "backups/"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.rfind("restore failed: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("decryption failed (wrong key, or the object is corrupt)"),
            std::string::npos)
      << r.err;
}

TEST(BackupRun, OneRunAtATimeAcrossRequestsTheTickAndOfflineCommands) {
  Server s(false);
  HeldStarter held;
  s.backups.setThreadStarter(held.starter());

  server::Response first = server::handleStartBackup(s.backups, adminCall());
  ASSERT_EQ(first.status, 202) << first.body;
  EXPECT_TRUE(s.backups.running());
  EXPECT_TRUE(s.listing()["running"].asBool());

  // Concurrent requests while the run holds the data directory.
  std::vector<server::Response> answers(4);
  std::vector<std::thread> callers;
  for (auto& a : answers) {
    callers.emplace_back([&s, &a] { a = server::handleStartBackup(s.backups, adminCall()); });
  }
  for (std::thread& t : callers) t.join();
  for (const server::Response& a : answers) {
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(bodyOf(a)["error"].asString(), "a backup is already running");
  }

  // Another process finds the lock held.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"backup"}, std::vector<std::string>{"backup", "prune"}}) {
    std::vector<std::string> args = words;
    args.insert(args.end(), {"--data-dir", s.data.str(), "--keep", "1"});
    qbtest::RunResult r = backuptest::runCommand(args);
    EXPECT_EQ(r.exitCode, 1) << words.size();
    EXPECT_NE(r.err.find("a backup is already running"), std::string::npos) << r.err;
  }

  held.release();
  ASSERT_TRUE(s.backups.waitUntilIdle(kRunEnds));
  EXPECT_FALSE(s.backups.running());
  server::BackupState state;
  ASSERT_TRUE(server::loadBackupState(s.data.path(), state));
  EXPECT_TRUE(state.ok) << state.error;
  EXPECT_EQ(state.snapshot, bodyOf(first)["snapshot"].asString());

  // Once it ended, a new request is accepted.
  s.backups.setClock([] { return std::time_t(1900000000); });
  server::Response next = server::handleStartBackup(s.backups, adminCall());
  EXPECT_EQ(next.status, 202) << next.body;
  EXPECT_EQ(bodyOf(next)["snapshot"].asString(), "snap-20300317-174640");
  ASSERT_TRUE(s.backups.waitUntilIdle(kRunEnds));
}

TEST(BackupRun, AnOfflineHolderOfTheLockTurnsRequestsAway) {
  Server s;
  // util-linux flock holds the data directory as another process.
  qbtest::TempDir tmp("backup-flock");
  const std::string fifo = (tmp / "held").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread holder([&] {
    qbtest::run({"flock", "--exclusive", s.data.str(), "sh", "-c",
                 "echo held > " + fifo + "; read line < " + fifo});
  });
  // The holder writes to the fifo once it has the lock.
  std::string line = qbtest::readFile(fifo);
  EXPECT_EQ(line, "held\n");

  server::Response r = server::handleStartBackup(s.backups, adminCall());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(bodyOf(r)["error"].asString(), "a backup is already running");
  EXPECT_FALSE(s.backups.running());

  ASSERT_EQ(server::handleSetBackupSchedule(s.backups, adminCall(R"({"daily_at":"03:00"})")).status,
            200);
  std::tm local{};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 8;
  local.tm_mday = 4;
  local.tm_hour = 3;
  local.tm_isdst = -1;
  const std::time_t at3 = std::mktime(&local);
  s.backups.setClock([at3] { return at3; });
  s.backups.tick();
  EXPECT_FALSE(s.backups.running());
  EXPECT_FALSE(fs::exists(s.data / "backup-state.json"));

  qbtest::writeFile(fifo, "done\n");
  holder.join();

  // The skipped minute was not counted as the day's run.
  s.backups.tick();
  ASSERT_TRUE(s.backups.waitUntilIdle(kRunEnds));
  server::BackupState state;
  ASSERT_TRUE(server::loadBackupState(s.data.path(), state));
  EXPECT_TRUE(state.ok) << state.error;
  EXPECT_EQ(state.snapshot, server::newSnapshotName(at3));
}

TEST(BackupRun, AWorkerThatCannotStartGivesTheFlagAndTheLockBack) {
  Server s;
  s.backups.setThreadStarter([](std::function<void()>) { return false; });
  server::Response r = server::handleStartBackup(s.backups, adminCall());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(bodyOf(r)["error"].asString(), "could not start the backup worker");
  EXPECT_FALSE(s.backups.running());
  server::RunLock lock;
  std::string err;
  EXPECT_TRUE(lock.acquire(s.data.path(), err)) << err;
}

TEST(BackupRun, TheWorkerRunsBelowTheRequestThreadsPriority) {
  Server s;
  std::mutex mutex;
  std::condition_variable ended;
  int workerNice = 0;
  bool done = false;
  std::vector<std::thread> threads;
  s.backups.setThreadStarter([&](std::function<void()> work) {
    threads.emplace_back([&, work = std::move(work)] {
      work();
      std::lock_guard<std::mutex> hold(mutex);
      workerNice = platform::threadNiceValue();
      done = true;
      ended.notify_all();
    });
    return true;
  });
  const int requestNice = platform::threadNiceValue();
  server::Response r = server::handleStartBackup(s.backups, adminCall());
  ASSERT_EQ(r.status, 202) << r.body;
  {
    std::unique_lock<std::mutex> hold(mutex);
    EXPECT_TRUE(ended.wait_for(hold, seconds(120), [&] { return done; }));
  }
  for (std::thread& t : threads) t.join();
  EXPECT_GT(workerNice, requestNice);
  EXPECT_EQ(platform::threadNiceValue(), requestNice);
  server::BackupState state;
  ASSERT_TRUE(server::loadBackupState(s.data.path(), state));
  EXPECT_TRUE(state.ok) << state.error;
}

TEST(BackupRun, StartWithoutSettingsAnswers503) {
  qbtest::TempDir data("backup-none");
  server::DocumentStore docs;
  server::BackupService backups(data.path(), docs);
  server::Response r = server::handleStartBackup(backups, adminCall());
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(bodyOf(r)["error"].asString(),
            "backups not configured - run: quillbeckd backup init ...");
}

TEST(BackupSchedule, TheTickStartsOneRunOnItsMinuteEachDay) {
  Server s;
  ASSERT_EQ(server::handleSetBackupSchedule(s.backups, adminCall(R"({"daily_at":"03:00"})")).status,
            200);
  auto localTime = [](int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 8;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return std::mktime(&t);
  };
  std::time_t now = 0;
  s.backups.setClock([&now] { return now; });
  auto snapshots = [&s] { return snapshotNames(s.listing()); };

  now = localTime(4, 2, 59, 30);
  s.backups.tick();
  EXPECT_FALSE(s.backups.running());
  EXPECT_TRUE(snapshots().empty());

  now = localTime(4, 3, 0, 10);
  s.backups.tick();
  ASSERT_TRUE(s.backups.waitUntilIdle(kRunEnds));
  EXPECT_EQ(snapshots(), std::vector<std::string>{server::newSnapshotName(now)});

  for (std::time_t later :
       {localTime(4, 3, 0, 50), localTime(4, 3, 1, 0), localTime(4, 15, 0, 0)}) {
    now = later;
    s.backups.tick();
    EXPECT_FALSE(s.backups.running());
  }
  EXPECT_EQ(snapshots().size(), 1u);

  // Next day a manual run is under way at 03:00: that tick starts nothing,
  // a later tick within the minute does.
  HeldStarter held;
  s.backups.setThreadStarter(held.starter());
  now = localTime(5, 2, 58, 0);
  ASSERT_EQ(server::handleStartBackup(s.backups, adminCall()).status, 202);
  now = localTime(5, 3, 0, 5);
  s.backups.tick();
  held.release();
  ASSERT_TRUE(s.backups.waitUntilIdle(kRunEnds));
  EXPECT_EQ(snapshots().size(), 2u);
  now = localTime(5, 3, 0, 40);
  s.backups.tick();
  ASSERT_TRUE(s.backups.waitUntilIdle(kRunEnds));
  const std::vector<std::string> names = snapshots();
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[2], server::newSnapshotName(now));

  // The schedule is read anew: switched off, the minute starts nothing.
  ASSERT_EQ(server::handleSetBackupSchedule(s.backups, adminCall(R"({"daily_at":""})")).status,
            200);
  now = localTime(6, 3, 0, 0);
  s.backups.tick();
  EXPECT_FALSE(s.backups.running());
}

// Pruning after a run keeps the newest snapshots and sweeps the chunks that
// none of them uses, except those of the last hour: another data directory
// backing up into the bucket may be about to use them.
TEST(BackupRun, PruningKeepsTheNewestAndSweepsUnreferencedChunks) {
  Server s(false);
  server::BackupSettings settings;
  ASSERT_TRUE(server::loadBackupSettings(s.data.path(), settings, nullptr));
  // Listings through the stand-in date the orphan long ago.
  backuptest::BucketProxy aging(settings.s3.endpoint, {false, "/orphan"});
  backuptest::setBackupEndpoint(s.data.path(), aging.base());
  auto store = s.store();
  std::string err;
  // Channels that are not snapshots, and chunks no manifest references.
  ASSERT_TRUE(store->put("channels/snap-2026/manifest.json", "{}", &err)) << err;
  ASSERT_TRUE(store->put("channels/other-20260101-000000/manifest.json", "{}", &err)) << err;
  ASSERT_TRUE(store->put("chunks/zz/orphan", "orphan", &err)) << err;
  ASSERT_TRUE(store->put("chunks/zz/young", "young", &err)) << err;

  ASSERT_TRUE(s.run("snap-20260101-000001", &err)) << err;
  ASSERT_TRUE(s.run("snap-20260101-000002", &err)) << err;
  EXPECT_TRUE(store->head("chunks/zz/orphan", &err).exists) << "keep 0 sweeps nothing";

  ASSERT_EQ(server::handleSetBackupSchedule(s.backups, adminCall(R"({"keep":2})")).status, 200);
  qbtest::writeFile(s.data / "users/new.json", "{\"name\": \"new\"}\n");
  ASSERT_TRUE(s.run("snap-20260101-000003", &err)) << err;

  EXPECT_EQ(snapshotNames(s.listing()),
            (std::vector<std::string>{"snap-20260101-000002", "snap-20260101-000003"}));
  EXPECT_FALSE(store->head("chunks/zz/orphan", &err).exists);
  EXPECT_TRUE(store->head("chunks/zz/young", &err).exists);
  EXPECT_TRUE(store->head("channels/snap-2026/manifest.json", &err).exists);
  EXPECT_TRUE(store->head("channels/other-20260101-000000/manifest.json", &err).exists);

  // Both kept snapshots still restore completely.
  for (const std::string name : {"snap-20260101-000002", "snap-20260101-000003"}) {
    qbtest::TempDir target("backup-pruned");
    qbtest::RunResult r =
        backuptest::runCommand({"restore", name, "--data-dir", (target / "d").string(), "--key",
                                s.key, "--from", (s.data / "backup.json").string()});
    EXPECT_EQ(r.exitCode, 0) << name << ": " << r.err;
    EXPECT_TRUE(fs::exists(target / "d/builds/b1/files/game.bin"));
  }
}

// A snapshot holds the records, not the writes under way: uploads that
// have not arrived whole (a build's .incoming folder) and the temporary files
// of document and settings writes are left out, wherever they lie but among
// a build's own files, whose names are the publisher's.
TEST(BackupRun, ASnapshotLeavesOutUploadsAndWritesUnderWay) {
  Server s;
  struct Entry {
    std::string rel;
    bool inSnapshot;
  };
  const std::vector<Entry> entries = {
      {"builds/b1/.incoming/.tmp.Ab12Cd", false},
      {"builds/b2/.incoming/.tmp.Ef34Gh", false},
      {"builds/b1/.tmp.Ij56Kl", false},
      {"users/.tmp.Mn78Op", false},
      {"tokens/.tmp.Qr90St", false},
      {".tmp.Uv12Wx", false},
      {"sso.json.tmp", false},
      {"users/bob.json", true},
      {"builds/b2/uploader.json", true},
      // A build's files keep every name.
      {"builds/b1/files/.tmp.mine", true},
      {"builds/b1/files/notes.tmp", true},
      {"builds/b1/files/.incoming/x", true},
  };
  for (const Entry& e : entries) qbtest::writeFile(s.data / e.rel, "x");
  std::string err;
  ASSERT_TRUE(s.run("snap-20260101-000001", &err)) << err;

  std::unique_ptr<varn::StorageProvider> store = s.store();
  varn::Manifest manifest;
  ASSERT_TRUE(varn::loadManifest(store.get(), "snap-20260101-000001", "", manifest, &err)) << err;
  std::set<std::string> paths;
  for (const varn::ManifestFile& file : manifest.files) paths.insert(file.path);
  for (const Entry& e : entries) {
    EXPECT_EQ(paths.count(e.rel), e.inSnapshot ? 1u : 0u) << e.rel;
  }
  for (const std::string& path : paths) {
    EXPECT_EQ(path.find(".lock"), std::string::npos) << path;
  }
  EXPECT_EQ(paths.count("builds/b1/files/game.bin"), 1u);
  EXPECT_EQ(paths.count("backup.json"), 1u);
}

// The copy of the directory is made under every document lock, and every
// write of the server waits meanwhile: a run that meets a lock another
// process holds gives up after its bound, says why, and leaves nothing
// held; the same run goes through once the lock is free.
TEST(BackupRun, ARunWaitsForALockHeldElsewhereOnlySoLong) {
  Server s;
  // Another process's hold of one document (its byte of the lock file).
  const int held = ::open((s.data / ".documents.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = 7;
  range.l_len = 1;
  ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &range), 0);

  server::BackupRunOptions options;
  options.lockWait = std::chrono::milliseconds(300);
  auto run = [&](const std::string& name, std::string& err) {
    server::RunLock lock;
    EXPECT_TRUE(lock.acquire(s.data.path(), err)) << err;
    server::BackupRunResult result;
    return server::runBackup(s.data.path(), lock, name, result, err, options);
  };
  // Bounded for a run that would wait for ever.
  std::string err;
  std::future<bool> refused =
      std::async(std::launch::async, [&] { return run("snap-20260404-000001", err); });
  const bool ended = refused.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
  if (!ended) {
    range.l_type = F_UNLCK;
    ::fcntl(held, F_OFD_SETLK, &range);
    refused.wait();
  }
  ASSERT_TRUE(ended) << "the run still waited for the held lock";
  EXPECT_FALSE(refused.get());
  EXPECT_EQ(err,
            "the data directory's documents stayed locked elsewhere for 300 ms - no snapshot was "
            "made; try again later");
  server::BackupState state;
  ASSERT_TRUE(server::loadBackupState(s.data.path(), state));
  EXPECT_FALSE(state.ok);
  EXPECT_EQ(state.error, err);
  // It holds nothing any more: every other document lock is free at once.
  server::DocumentStore docs;
  docs.shareLocks(s.data.path());
  {
    server::LockWaitScope never(server::LockWaitScope::Rule::kNever);
    EXPECT_NO_THROW({ const server::DocumentLock lock = docs.lockStore(); });
  }
  EXPECT_TRUE(s.listing()["snapshots"].empty());

  range.l_type = F_UNLCK;
  ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &range), 0);
  ::close(held);
  ASSERT_TRUE(run("snap-20260404-000002", err)) << err;
}

// A lock file that cannot be opened would let the run copy documents while
// other processes write them: the run stops and says why.
TEST(BackupRun, ALockFileThatCannotBeOpenedStopsTheRun) {
  Server s;
  const fs::path lockFile = s.data.path() / ".documents.lock";
  fs::remove(lockFile);
  fs::create_directories(lockFile);
  std::string err;
  EXPECT_FALSE(s.run("snap-20260404-000003", &err));
  EXPECT_EQ(err, "cannot open " + lockFile.string() + ": Is a directory - no snapshot was made");
  EXPECT_TRUE(s.listing()["snapshots"].empty());
}

// A snapshot is never replaced: a run under the name of one in the bucket
// (two runs within one second) stops in the backup's own words.
TEST(BackupRun, ARunUnderATakenNameSaysSo) {
  Server s;
  ASSERT_TRUE(s.run("snap-20260404-000010"));
  std::string err;
  EXPECT_FALSE(s.run("snap-20260404-000010", &err));
  EXPECT_EQ(err,
            "a snapshot named snap-20260404-000010 is already in the bucket - run the backup "
            "again in a second");
  EXPECT_EQ(s.listing()["snapshots"].size(), 1u);
}

TEST(BackupRun, EachSnapshotHoldsThePreviousRunsState) {
  Server s(false);
  std::string err;
  ASSERT_TRUE(s.run("snap-20260202-000001", &err)) << err;
  ASSERT_TRUE(s.run("snap-20260202-000002", &err)) << err;
  qbtest::TempDir target("backup-state");
  qbtest::RunResult r = backuptest::runCommand({"restore", "snap-20260202-000002", "--data-dir",
                                                (target / "d").string(), "--key", s.key, "--from",
                                                (s.data / "backup.json").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  server::BackupState inside;
  ASSERT_TRUE(server::loadBackupState(target / "d", inside));
  EXPECT_EQ(inside.snapshot, "snap-20260202-000001");
  EXPECT_TRUE(inside.ok);
}

// A key file that someone else could change (its mode lets others write
// it, or another user owns it) seals no snapshot: the run fails before it,
// naming the file and what is wrong, and is the last result; made the
// server's own again, the next run seals with it.
TEST(BackupRun, AKeyFileSomeoneElseCouldChangeSealsNothing) {
  Server s(false);
  std::string err;
  ASSERT_TRUE(s.run("snap-20260305-000001", &err)) << err;
  const fs::path keyFile = fs::absolute(s.data / "backup.key");
  struct Exposure {
    const char* name;
    fs::perms mode;
    uid_t owner;  // 0: left as it is
    std::string says;
  };
  const std::string named = "the backup key file " + keyFile.string() + " ";
  const std::string fix =
      " - no snapshot is sealed with a key someone else could change; make it the server's own "
      "and readable by it alone (chmod 600)";
  const fs::perms own = fs::perms::owner_read | fs::perms::owner_write;
  const std::vector<Exposure> exposures = {
      {"writable by its group", own | fs::perms::group_write, 0,
       named + "can be written by other users" + fix},
      {"writable by everyone", own | fs::perms::others_write | fs::perms::others_read, 0,
       named + "can be written by other users" + fix},
      {"another user's", own, 65534, named + "belongs to another user (uid 65534)" + fix},
  };
  int n = 1;
  for (const Exposure& e : exposures) {
    SCOPED_TRACE(e.name);
    if (e.owner != 0 && ::geteuid() != 0) continue;  // only the administrator gives files away
    fs::permissions(keyFile, e.mode);
    if (e.owner != 0) {
      ASSERT_EQ(::chown(keyFile.c_str(), e.owner, static_cast<gid_t>(-1)), 0);
    }
    const std::string name = "snap-20260305-00000" + std::to_string(++n);
    EXPECT_FALSE(s.run(name, &err));
    EXPECT_EQ(err, e.says);
    const Json::Value listing = s.listing();
    EXPECT_EQ(snapshotNames(listing), std::vector<std::string>{"snap-20260305-000001"});
    EXPECT_EQ(listing["last"]["snapshot"].asString(), name);
    EXPECT_FALSE(listing["last"]["ok"].asBool());
    EXPECT_EQ(listing["last"]["error"].asString(), e.says);
    if (e.owner != 0) {
      ASSERT_EQ(::chown(keyFile.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
    }
    fs::permissions(keyFile, own);
  }
  EXPECT_TRUE(s.run("snap-20260305-000009", &err)) << err;
}

TEST(BackupRun, FailuresAreRecordedOrLeaveTheStateAlone) {
  Server s(false);
  std::string err;
  ASSERT_TRUE(s.run("snap-20260303-000001", &err)) << err;
  const std::string before = qbtest::readFile(s.data / "backup-state.json");

  // The key file is gone: no snapshot, and the run that could not begin is
  // the last result, naming the key file as missing; so does the listing.
  const fs::path keyFile = s.data / "backup.key";
  fs::rename(keyFile, s.data.path().parent_path() / ("moved-" + s.data.path().filename().string()));
  EXPECT_FALSE(s.run("snap-20260303-000002", &err));
  EXPECT_EQ(err, "the backup key file " + fs::absolute(keyFile).string() +
                     " is missing - backup.json's key_file must name this machine's copy of the "
                     "key");
  EXPECT_NE(qbtest::readFile(s.data / "backup-state.json"), before);
  Json::Value listing = s.listing();
  EXPECT_TRUE(listing["configured"].asBool());
  EXPECT_EQ(listing["error"].asString(), err);
  EXPECT_TRUE(listing["snapshots"].empty());
  EXPECT_EQ(listing["last"]["snapshot"].asString(), "snap-20260303-000002");
  EXPECT_FALSE(listing["last"]["ok"].asBool());
  EXPECT_EQ(listing["last"]["error"].asString(), err);
  fs::rename(s.data.path().parent_path() / ("moved-" + s.data.path().filename().string()), keyFile);

  // The store cannot be reached: the state records the failure.
  server::BackupSettings settings;
  ASSERT_TRUE(server::loadBackupSettings(s.data.path(), settings, nullptr));
  settings.s3.endpoint = backuptest::closedEndpoint();
  ASSERT_TRUE(server::writeBackupSettings(s.data.path(), settings));
  EXPECT_FALSE(s.run("snap-20260303-000003", &err));
  server::BackupState state;
  ASSERT_TRUE(server::loadBackupState(s.data.path(), state));
  EXPECT_FALSE(state.ok);
  EXPECT_EQ(state.snapshot, "snap-20260303-000003");
  EXPECT_EQ(state.error, err);
  EXPECT_NE(err.find("cannot reach store"), std::string::npos) << err;
  listing = s.listing();
  EXPECT_FALSE(listing["last"]["ok"].asBool());
  EXPECT_FALSE(listing["error"].asString().empty());
}

TEST(BackupList, TheRouteReportsSettingsStateScheduleAndSnapshots) {
  {
    qbtest::TempDir data("backup-list");
    server::DocumentStore docs;
    server::BackupService backups(data.path(), docs);
    server::Response r = server::handleListBackups(backups, adminCall());
    ASSERT_EQ(r.status, 200);
    Json::Value l = bodyOf(r);
    EXPECT_EQ(l["schema_version"].asInt(), 1);
    EXPECT_FALSE(l["configured"].asBool());
    EXPECT_FALSE(l["running"].asBool());
    EXPECT_EQ(l["bucket"].asString(), "");
    EXPECT_EQ(l["endpoint"].asString(), "");
    EXPECT_EQ(l["prefix"].asString(), "");
    EXPECT_FALSE(l["shared"].asBool());
    EXPECT_TRUE(l["last"].isNull());
    EXPECT_EQ(l["schedule"]["daily_at"].asString(), "");
    EXPECT_EQ(l["schedule"]["keep"].asInt(), 0);
    EXPECT_TRUE(l["snapshots"].isArray() && l["snapshots"].empty());
    EXPECT_FALSE(l.isMember("error"));
    EXPECT_EQ(server::handleListBackups(backups, memberCall()).status, 403);
  }

  Server s;
  std::string err;
  const backuptest::TreeStats tree = backuptest::treeStats(s.data.path());
  ASSERT_TRUE(s.run("snap-20260404-000001", &err)) << err;
  auto store = s.store();
  ASSERT_TRUE(store->put("channels/snap-20260404-000002/manifest.json", "not json", &err));
  Json::Value l = s.listing();
  EXPECT_TRUE(l["configured"].asBool());
  EXPECT_TRUE(l["shared"].asBool());
  EXPECT_EQ(l["prefix"].asString(), "backups/");
  EXPECT_EQ(l["bucket"].asString(), s.bucket.bucket);
  EXPECT_FALSE(l.isMember("region"));
  EXPECT_EQ(l.toStyledString().find(s.bucket.secretKey), std::string::npos);
  ASSERT_EQ(l["snapshots"].size(), 2u);
  const Json::Value& first = l["snapshots"][0];
  EXPECT_EQ(first["name"].asString(), "snap-20260404-000001");
  EXPECT_EQ(first["files"].asInt64(), tree.files);
  EXPECT_EQ(first["bytes"].asInt64(), tree.bytes);
  EXPECT_GT(tree.bytes, 300000);
  EXPECT_EQ(l["snapshots"][1].getMemberNames(), std::vector<std::string>{"name"});
  EXPECT_FALSE(l.isMember("error"));
  EXPECT_TRUE(l["last"]["ok"].asBool());

  // A manifest that cannot be fetched (not sealed) sets the error.
  auto plain = server::engine::bucketStore(s.bucket);
  ASSERT_TRUE(plain->put("backups/channels/snap-20260404-000003/manifest.json", "{}", &err));
  l = s.listing();
  ASSERT_EQ(l["snapshots"].size(), 3u);
  EXPECT_EQ(l["snapshots"][2].getMemberNames(), std::vector<std::string>{"name"});
  EXPECT_NE(l["error"].asString().find("not an encrypted object"), std::string::npos)
      << l["error"].asString();

  // The same bucket name at another address is not the build storage.
  server::BackupSettings settings;
  ASSERT_TRUE(server::loadBackupSettings(s.data.path(), settings, nullptr));
  settings.s3.endpoint.replace(settings.s3.endpoint.find("127.0.0.1"), 9, "localhost");
  ASSERT_TRUE(server::writeBackupSettings(s.data.path(), settings));
  EXPECT_FALSE(s.listing()["shared"].asBool());
}

}  // namespace
