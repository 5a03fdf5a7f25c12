// The offline backup and restore commands, run as a separate program the
// way quillbeckd's command line runs them, against the S3-compatible test
// server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <regex>
#include <thread>

#include "backup_runs.h"
#include "backup_settings.h"
#include "backup_test_support.h"
#include "bucket_proxy.h"
#include "json_text.h"
#include "qbtest/process.h"
#include "server_harness.h"
#include "store/data_paths.h"
#include "store/documents.h"
#include "store/text_rules.h"
#include "varn/core.h"

namespace {

namespace fs = std::filesystem;

using backuptest::runCommand;

// Initialising this constant runs varn::coreInit() before main and so before the first test body.
// The tests need that because they call varn code in this process too, not just through the
// started program. The comma operator drops the call's result, so the constant says nothing about
// success.
const bool kInit = (varn::coreInit(), true);

// The region is left out on purpose: a set-up made with these options stores the default "auto",
// which WritesTheKeyBesideTheDataDirectoryAndTheSettings checks. A test that wants another region
// adds --region itself.
std::vector<std::string> bucketArgs(const varn::S3Config& b) {
  return {"--endpoint",   b.endpoint,  "--bucket",     b.bucket,
          "--access-key", b.accessKey, "--secret-key", b.secretKey};
}

// Puts b behind a, so command words stay in front and options follow them. Taking a by value lets
// calls nest, as in join(join(words, bucketArgs(b)), prefix), without changing a list that a
// caller still holds.
std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A data directory set up with "backup init" into a fresh bucket.
struct Offline {
  // Members are initialised in the order they are declared, so root has to stand before data,
  // which is built from it. The data directory is a subfolder because "backup init" puts the key
  // file beside it, which is then still inside root.
  qbtest::TempDir root{"backup-offline"};
  fs::path data = root / "data";
  varn::S3Config bucket = backuptest::freshBucket("offline");
  std::string key;

  // The key file holds 64 characters and a newline. substr(0, 64) cuts the newline off, so that
  // key can be handed to --key or openBackupStore as it is. The check is an EXPECT because gtest's
  // fatal assertions cannot be used in a constructor; a failed init is recorded and the test body
  // still runs.
  Offline() {
    backuptest::fillDataDir(data);
    qbtest::RunResult r =
        runCommand(join({"backup", "init", "--data-dir", data.string()}, bucketArgs(bucket)));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    key = qbtest::readFile(root / "quillbeckd-backup.key").substr(0, 64);
  }

  // Adds --data-dir after the given words, so a call names nothing but the command and its own
  // options. The words "backup", "list" become "backup list --data-dir <root>/data".
  qbtest::RunResult run(std::vector<std::string> words) {
    return runCommand(join(std::move(words), {"--data-dir", data.string()}));
  }

  // The snapshots' store: under "backups/", where a set-up keeps them.
  std::unique_ptr<varn::StorageProvider> store() {
    std::string err;
    // Keys given to this store are relative to the prefix. A put to "chunks/zz/orphan" therefore
    // shows up as "backups/chunks/zz/orphan" when backuptest::botoKeys lists the bucket.
    return server::openBackupStore(bucket, key, err, "backups/");
  }

  // Makes a snapshot inside the test process instead of through the command, for two reasons: the
  // test picks the name, and with it the date that pruning goes by, and it gets the publish counts
  // back. The run lock of the data directory must be held before runBackup is called. It is a
  // local, so it lasts no longer than this call.
  varn::PublishStats snapshot(const std::string& name) {
    server::RunLock lock;
    std::string err;
    EXPECT_TRUE(lock.acquire(data, err)) << err;
    server::BackupRunResult result;
    EXPECT_TRUE(server::runBackup(data, lock, name, result, err)) << err;
    return result.stats;
  }
};

// Runs nothing beyond the set-up of Offline and then looks at what that left on disk: the key
// file, its mode, and the exact members of backup.json. A second init over the same key then has
// to fail and leave the key as it was.
TEST(OfflineBackupInit, WritesTheKeyBesideTheDataDirectoryAndTheSettings) {
  Offline o;
  const fs::path keyFile = o.root / "quillbeckd-backup.key";
  const std::string keyText = qbtest::readFile(keyFile);
  // 64 key characters and the newline that ends the file.
  ASSERT_EQ(keyText.size(), 65u);
  EXPECT_EQ(keyText.back(), '\n');
  // Both files hold secrets, the encryption key here and the bucket's secret key in backup.json,
  // so neither may be readable by group or others.
  EXPECT_EQ(backuptest::fileMode(keyFile), 0600);
  EXPECT_EQ(backuptest::fileMode(o.data / "backup.json"), 0600);
  Json::Value doc;
  ASSERT_TRUE(server::loadJsonDocument(o.data / "backup.json", doc));
  // jsoncpp returns member names sorted, which is why the expected list is alphabetical. Comparing
  // the whole list also catches a member too many, for example a schedule written by a set-up that
  // was not asked for one.
  EXPECT_EQ(doc.getMemberNames(),
            (std::vector<std::string>{"access_key", "bucket", "endpoint", "key_file", "prefix",
                                      "region", "secret_key"}));
  EXPECT_EQ(doc["key_file"].asString(), keyFile.string());
  EXPECT_EQ(doc["region"].asString(), "auto");
  EXPECT_EQ(doc["prefix"].asString(), "backups/");

  // A second set-up refuses to replace the key.
  qbtest::RunResult again =
      runCommand(join({"backup", "init", "--data-dir", o.data.string()}, bucketArgs(o.bucket)));
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(again.err, "key file " + keyFile.string() +
                           " already exists - refusing to overwrite (a replaced key makes every "
                           "existing snapshot unreadable)\n");
  EXPECT_EQ(qbtest::readFile(keyFile), keyText);
}

TEST(OfflineBackupInit, SetUpOutputNamesBucketPrefixKeyFileAndKey) {
  struct Case {
    std::vector<std::string> prefix;  // the option, when given
    std::string stored;               // backup.json's prefix
    std::string says;                 // after the endpoint on the first line
  };
  // An absent option and an empty one mean different things. With {} no --prefix is passed and
  // "backups/" is stored; with {"--prefix", ""} the empty text itself is stored and the snapshots
  // go to the top of the bucket.
  const Case cases[] = {
      {{}, "backups/", ", under the prefix 'backups/'"},
      {{"--prefix", "team/snapshots/"}, "team/snapshots/", ", under the prefix 'team/snapshots/'"},
      {{"--prefix", ""}, "", ", at the top of the bucket (no prefix)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    qbtest::TempDir root("backup-init-out");
    const varn::S3Config bucket = backuptest::freshBucket("out");
    const fs::path keyFile = root / "elsewhere.key";
    // For init, --key names the file the new key is written to, not a key. The data directory "d"
    // does not exist yet, so this also covers a set-up that has to make it.
    qbtest::RunResult r =
        runCommand(join(join({"backup", "init", "--data-dir", (root / "d").string(), "--key",
                              keyFile.string(), "--region", "eu-1"},
                             bucketArgs(bucket)),
                        c.prefix));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string key = qbtest::readFile(keyFile).substr(0, 64);
    EXPECT_EQ(r.out, "Backups configured: bucket '" + bucket.bucket + "' at " + bucket.endpoint +
                         c.says + "\nEncryption key written to " + keyFile.string() + "\n\n  " +
                         key +
                         "\n\nSTORE THIS KEY SOMEWHERE SAFE (password manager). It is shown only "
                         "now.\nEvery snapshot is encrypted with it; without it a backup cannot "
                         "be\nrestored - not by you, not by us. Now run: quillbeckd backup\n");
    server::BackupSettings settings;
    ASSERT_TRUE(server::loadBackupSettings(root / "d", settings, nullptr));
    EXPECT_EQ(settings.s3.region, "eu-1");
    EXPECT_EQ(settings.keyFile, keyFile.string());
    EXPECT_EQ(settings.prefix, c.stored);
    // The snapshot goes where the settings say, as the bucket itself lists.
    r = runCommand({"backup", "--data-dir", (root / "d").string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The output starts "backup snap-20260101-000000: ...". "backup " takes 7 characters, and a
    // name takes 20: 5 for "snap-", 8 for the date, 1 for the dash and 6 for the time. The other
    // tests cut the name out the same way.
    const std::string snapshot = r.out.substr(7, 20);
    const std::vector<std::string> manifests =
        backuptest::botoKeys(bucket.bucket, c.stored + "channels/");
    EXPECT_EQ(manifests,
              std::vector<std::string>{c.stored + "channels/" + snapshot + "/manifest.json"});
  }
}

// The run of the tool that publishes builds, with the bucket in its
// environment.
qbtest::RunResult varnTool(const std::vector<std::string>& args, const varn::S3Config& b) {
  // The build's own copy of the tool is started, and the test's arguments follow its path. No
  // bucket option is needed among them, since endpoint, bucket and credentials travel in the
  // environment below.
  std::vector<std::string> argv = {qbtest::inBuild(QUILLBECK_VARN_PATH)};
  argv.insert(argv.end(), args.begin(), args.end());
  return qbtest::run(argv, {{"VARN_S3_ENDPOINT", b.endpoint},
                            {"VARN_S3_REGION", "auto"},
                            {"VARN_S3_BUCKET", b.bucket},
                            {"VARN_S3_KEY", b.accessKey},
                            {"VARN_S3_SECRET", b.secretKey},
                            {"VARN_CRYPT_KEY", ""}});
}

// Backups set up in the bucket that holds the team's builds keep to their
// own folder of it: the build store's garbage collection and the backups'
// pruning each run through, and neither takes the other's objects.
TEST(OfflineBackupInit, BackupsShareABuildBucketWithoutTouchingItsBuilds) {
  qbtest::TempDir root("backup-beside-builds");
  const varn::S3Config bucket = backuptest::freshBucket("beside");
  const fs::path build = root / "build";
  // 3 << 20 is 3 MiB of random bytes. They are compared at the end with the synced copy, so a
  // chunk lost to either clean-up would show there.
  qbtest::writeFile(build / "game.bin", qbtest::randomBytes(3 << 20, 5));
  qbtest::writeFile(build / "readme.txt", "play");
  qbtest::RunResult r = varnTool({"push", build.string(), "game"}, bucket);
  ASSERT_EQ(r.exitCode, 0) << r.err;

  const fs::path data = root / "data";
  backuptest::fillDataDir(data);
  r = runCommand(join({"backup", "init", "--data-dir", data.string()}, bucketArgs(bucket)));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = runCommand({"backup", "--data-dir", data.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The full list of backup objects before the collection. It must not be empty, or the comparison
  // after the collection would hold for a bucket with no backups in it.
  const std::vector<std::string> backups = backuptest::botoKeys(bucket.bucket, "backups/");
  EXPECT_FALSE(backups.empty());

  // The build store's collection, of everything no manifest of it uses.
  r = varnTool({"gc", "--delete", "--grace", "0"}, bucket);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // No manifest of the build store names a backup chunk, and --grace 0 takes away the protection
  // that young chunks have. Had the collection looked below "backups/", those chunks would have
  // counted as unused, so an unchanged list shows that it stays out.
  EXPECT_EQ(backuptest::botoKeys(bucket.bucket, "backups/"), backups);
  // The build's manifest sits at the top of the bucket under "channels/", while the snapshot's is
  // under "backups/channels/". The listing by prefix therefore shows the build alone.
  EXPECT_EQ(backuptest::botoKeys(bucket.bucket, "channels/"),
            std::vector<std::string>{"channels/game/manifest.json"});
  // The backups' pruning.
  r = runCommand({"backup", "prune", "--keep", "1", "--grace", "0", "--data-dir", data.string()});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  r = runCommand({"backup", "list", "--data-dir", data.string()});
  EXPECT_NE(r.out.find("1 snapshot(s) in bucket '" + bucket.bucket + "'"), std::string::npos)
      << r.out << r.err;
  // The build still syncs whole.
  r = varnTool({"sync", "game", (root / "installed").string()}, bucket);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // This is the check on the pruning: it also ran with --grace 0, so a build chunk it had taken
  // for an unused one would be missing from this sync.
  EXPECT_EQ(qbtest::readFile(root / "installed" / "game.bin"),
            qbtest::readFile(build / "game.bin"));
}

// Covers a missing option, a bucket that does not exist and an endpoint nobody listens on. In each
// case init has to notice before it writes, because a key file left behind would make the next
// attempt fail with "already exists".
TEST(OfflineBackupInit, RefusalsWriteNothing) {
  const varn::S3Config good = backuptest::freshBucket("refuse");
  // Each of the two broken configurations differs from the good one in a single field, so the
  // error can come from that field alone.
  varn::S3Config missing = good;
  missing.bucket = "offline-bucket-never-made";
  varn::S3Config closed = good;
  closed.endpoint = backuptest::closedEndpoint();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;  // the start of standard error
  };
  const Case cases[] = {
      {"no secret",
       {"--endpoint", good.endpoint, "--bucket", good.bucket, "--access-key", "a"},
       "backup init needs --endpoint --bucket --access-key --secret-key (a SEPARATE bucket with "
       "its own credential)\n"},
      {"missing bucket", bucketArgs(missing),
       "cannot reach the backup bucket: bucket not found - check the bucket name and endpoint "
       "(LIST -> HTTP 404"},
      {"closed port", bucketArgs(closed),
       "cannot reach the backup bucket: could not reach the bucket - check the endpoint: "},
  };
  for (const Case& c : cases) {
    qbtest::TempDir root("backup-init-refused");
    const fs::path data = root / "d";
    qbtest::RunResult r = runCommand(join({"backup", "init", "--data-dir", data.string()}, c.args));
    EXPECT_EQ(r.exitCode, 1) << c.name;
    // rfind with position 0 can match at the start and nowhere else, so this means "begins with".
    // The rest of the message depends on the answer or on the connection error and is not pinned
    // down. The same idiom is used throughout these tests.
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << c.name << ": " << r.err;
    // The data directory and the key file beside it would both be created in root, so an empty
    // root rules out both at once.
    EXPECT_TRUE(fs::is_empty(root.path())) << c.name;
  }
}

// The data directory is a plain file here, so backup.json cannot be written below it. No key may
// remain after that failure, since init refuses to replace a key file and a second try with a
// proper directory would be turned away.
TEST(OfflineBackupInit, AFileGivenAsTheDataDirectoryFailsAndKeepsNoKey) {
  qbtest::TempDir root("backup-init-file");
  const fs::path notADir = root / "data";
  qbtest::writeFile(notADir, "a file");
  qbtest::RunResult r = runCommand(join({"backup", "init", "--data-dir", notADir.string()},
                                        bucketArgs(backuptest::freshBucket())));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "cannot write " + (notADir / "backup.json").string() + "\n");
  EXPECT_FALSE(fs::exists(root / "quillbeckd-backup.key"));
}

// One long scenario in which each step builds on the bucket the step before left: a run, two named
// snapshots, a broken manifest, a stray chunk, then list and prune until one snapshot remains.
// Moving or adding a step changes the counts that the later ones expect.
TEST(OfflineBackup, RunsListsAndPrunes) {
  Offline o;
  // Taken before the run, because the run adds its own record to the data directory. The list has
  // to show the files and bytes of the directory as it was when the snapshot was made.
  const backuptest::TreeStats tree = backuptest::treeStats(o.data);
  qbtest::RunResult r = o.run({"backup"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // "backup <name>: <n> chunk(s), <n> new (<raw> bytes -> <stored> stored, encrypted), <n> already
  // in the bucket"
  ASSERT_EQ(r.out.rfind("backup snap-", 0), 0u) << r.out;
  const std::string name = r.out.substr(7, 20);
  EXPECT_TRUE(server::isSnapshotName(name));
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex("backup snap-[0-9]{8}-[0-9]{6}: [1-9][0-9]* chunk\\(s\\), [1-9][0-9]* new "
                        "\\([1-9][0-9]* bytes -> [1-9][0-9]* stored, encrypted\\), 0 already in "
                        "the bucket\n")))
      << r.out;
  // Unchanged files upload nothing on the next run: only the record of
  // the last run is new.
  const varn::PublishStats second = o.snapshot("snap-20300101-000000");
  // With 12 unique chunks, for example, one is uploaded and 11 are found in the bucket.
  EXPECT_EQ(second.uploaded, 1u);
  EXPECT_EQ(second.alreadyPresent, second.uniqueChunks - 1);

  // Made last but dated first. The prune below removes this one, which shows that age goes by the
  // name and not by the time of upload.
  o.snapshot("snap-20200101-000000");
  auto store = o.store();
  std::string err;
  // Both objects are put straight into the store, as no command would make them: a manifest that
  // is not JSON, under a valid snapshot name, and a chunk that no manifest uses.
  ASSERT_TRUE(store->put("channels/snap-20200101-000001/manifest.json", "{oops", &err)) << err;
  ASSERT_TRUE(store->put("chunks/zz/orphan", "orphan", &err)) << err;

  r = o.run({"backup", "list"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string lines = r.out;
  // An unreadable manifest is listed with question marks. The listing does not fail over it and
  // does not hide it.
  EXPECT_NE(lines.find("  snap-20200101-000001  ? file(s), ? bytes\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("  " + name + "  " + std::to_string(tree.files) + " file(s), " +
                       std::to_string(tree.bytes) + " bytes\n"),
            std::string::npos)
      << lines;
  // The four are the command's own run, the ones dated 2030 and 2020, and the broken one.
  EXPECT_NE(lines.find("4 snapshot(s) in bucket '" + o.bucket.bucket + "'\n"), std::string::npos)
      << lines;

  // A manifest that does not parse stops the sweep: it could reference any
  // chunk.
  r = o.run({"backup", "prune", "--keep", "3"});
  EXPECT_EQ(r.exitCode, 1);
  // Of four names, --keep 3 keeps the 2030 one, the run's own and snap-20200101-000001, though
  // that one is broken, and drops snap-20200101-000000. The removal comes before the sweep, so it
  // is done and reported even though the command then exits with 1.
  EXPECT_EQ(r.out, "  removed snap-20200101-000000\n");
  EXPECT_EQ(r.err.rfind("gc: ", 0), 0u) << r.err;
  EXPECT_TRUE(store->head("chunks/zz/orphan", &err).exists);
  // With the broken manifest gone the next sweep can run through. Two snapshots are left, the
  // run's own and the one dated 2030.
  ASSERT_TRUE(store->remove("channels/snap-20200101-000001/manifest.json", &err)) << err;

  // The orphan was put a moment ago: only a grace of 0 takes it.
  r = o.run({"backup", "prune", "--keep", "3", "--grace", "0"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // --keep 3 is more than the two that exist, so nothing is removed and the sweep still takes
  // place.
  EXPECT_EQ(r.out.rfind("kept 2 snapshot(s); removed 0; swept ", 0), 0u) << r.out;
  EXPECT_FALSE(store->head("chunks/zz/orphan", &err).exists);

  r = o.run({"backup", "prune", "--keep", "1"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The snapshot dated 2030 counts as the newest, so the run's own is the one to go.
  EXPECT_EQ(r.out.rfind("  removed " + name + "\nkept 1 snapshot(s); removed 1; swept ", 0), 0u)
      << r.out;

  r = o.run({"backup", "list"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("1 snapshot(s) in bucket"), std::string::npos) << r.out;

  r = o.run({"backup", "prune", "--keep", "0"});
  EXPECT_EQ(r.exitCode, 1);
  // Here 0 is refused, as it would remove every snapshot. For "backup schedule" the same number is
  // accepted and means no pruning, as ScheduleCommand shows.
  EXPECT_EQ(r.err, "backup prune needs --keep <N> (N >= 1)\n");
}

// Returns all without the names in gone, with the rest in their old order, so a sorted listing
// stays sorted. Names in gone that are not in all are ignored; a caller that relies on a removal
// has to compare sizes.
std::vector<std::string> without(std::vector<std::string> all,
                                 const std::vector<std::string>& gone) {
  all.erase(std::remove_if(all.begin(), all.end(),
                           [&](const std::string& k) {
                             return std::find(gone.begin(), gone.end(), k) != gone.end();
                           }),
            all.end());
  return all;
}

// "backup prune" of a second data directory that backs up into the same
// bucket, while a run of the first has uploaded its chunks and not yet
// written the manifest that uses them: the prune keeps those chunks (and
// says so), still sweeps an unused chunk of long ago, and the run's snapshot
// restores whole afterwards.
TEST(OfflineBackup, APruneBesideARunKeepsTheRunsNewChunks) {
  Offline o;
  // Gives the prune a snapshot to keep. The run under test has no manifest yet while the prune
  // works, so this is the one it counts in "kept 1 snapshot(s)".
  o.snapshot("snap-20200101-000000");
  auto store = o.store();
  std::string err;
  ASSERT_TRUE(store->put("chunks/zz/orphan", "orphan", &err)) << err;
  // Bytes no snapshot holds yet, so that the run uploads chunks of its own.
  const std::string fresh = qbtest::randomBytes(3 << 20, 60);
  qbtest::writeFile(o.data / "builds/b9/files/new.bin", fresh);

  const std::string moto = o.bucket.endpoint;
  // The run and the prune each reach the bucket through a proxy of their own, so one can be held
  // back without stopping the other. The test's own listings go straight to the bucket and see its
  // true state.
  backuptest::BucketProxy hold(moto, {true, ""});
  // The orphan was put a moment ago, and the prune below has no --grace, so the default grace
  // would spare it. It counts as a chunk of long ago because the prune sees the bucket through
  // this proxy.
  backuptest::BucketProxy aging(moto, {false, "/orphan"});
  const fs::path other = o.root / "other";
  fs::create_directories(other);
  // The copy gives the second directory the same bucket, prefix and key. The run lock belongs to a
  // data directory, so it does not keep this directory's prune from working beside the first one's
  // run. The copy is made before the endpoints are set, as each directory gets a different one.
  fs::copy_file(o.data / "backup.json", other / "backup.json");
  backuptest::setBackupEndpoint(o.data, hold.base());
  backuptest::setBackupEndpoint(other, aging.base());

  // The baseline for telling the run's new chunks apart: what is listed while the run is held,
  // minus this list, is what the run uploaded.
  const std::vector<std::string> before = backuptest::botoKeys(o.bucket.bucket, "backups/chunks/");
  qbtest::RunResult run;
  // The command blocks until it ends, so it needs a thread of its own. Up to the join there may be
  // no ASSERT: returning with a joinable std::thread ends the whole program. The thread also
  // writes to run, which must not be read before the join.
  std::thread backup([&] { run = o.run({"backup"}); });
  const bool holding = hold.waitUntilHolding();
  // If the run never got to the point of being held, the proxy is released at once, so that
  // nothing stays blocked and the join below can return.
  if (!holding) hold.release();
  const std::vector<std::string> uploaded =
      without(backuptest::botoKeys(o.bucket.bucket, "backups/chunks/"), before);

  qbtest::RunResult r =
      runCommand({"backup", "prune", "--keep", "1", "--data-dir", other.string()});
  // Listed while the run is still held, so it shows what the prune left and nothing that the run
  // did afterwards.
  const std::vector<std::string> after = backuptest::botoKeys(o.bucket.bucket, "backups/chunks/");
  hold.release();
  backup.join();
  // The checks put off since the thread was started. An empty upload list would make the rest of
  // the test prove nothing, as there would have been no chunks to spare.
  ASSERT_TRUE(holding) << run.err;
  ASSERT_FALSE(uploaded.empty());

  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The one chunk swept is the orphan. The number kept must be exactly the number of chunks the
  // run has uploaded so far.
  EXPECT_TRUE(std::regex_match(
      r.out,
      std::regex("kept 1 snapshot\\(s\\); removed 0; swept 1 chunk\\(s\\) \\([0-9]+ bytes\\)\n"
                 "kept " +
                 std::to_string(uploaded.size()) +
                 " unused chunk\\(s\\): a backup under way uses them\n")))
      << r.out;
  // Every chunk but the unused one of long ago stays.
  std::vector<std::string> kept = without(before, {"backups/chunks/zz/orphan"});
  // Had the orphan been missing from the first listing, without() would have changed nothing and
  // the comparison below could pass without a sweep.
  ASSERT_NE(kept.size(), before.size()) << "the orphan was there";
  kept.insert(kept.end(), uploaded.begin(), uploaded.end());
  // The run's chunks were appended at the end, whereas the bucket lists its keys in order, so the
  // expected list has to be sorted before the two are compared.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(after, kept);

  ASSERT_EQ(run.exitCode, 0) << run.err;
  ASSERT_EQ(run.out.rfind("backup snap-", 0), 0u) << run.out;
  const std::string name = run.out.substr(7, 20);
  // The restore gets no --from, so key, bucket and prefix are all given as options. It goes into a
  // new directory because a target that is not empty is refused.
  const fs::path restored = o.root / "restored";
  r = runCommand(join(
      {"restore", name, "--data-dir", restored.string(), "--key", o.key, "--prefix", "backups/"},
      bucketArgs(o.bucket)));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // These are the bytes no earlier snapshot held, so they can come from nowhere but the chunks
  // that the prune had to spare.
  EXPECT_EQ(qbtest::readFile(restored / "builds/b9/files/new.bin"), fresh);
}

// --grace takes whole seconds; anything else is refused before the bucket
// is read, and a prune without it keeps what a moment ago uploaded.
TEST(OfflineBackup, PruneRefusesAGraceThatIsNoNumberOfSeconds) {
  Offline o;
  auto store = o.store();
  std::string err;
  ASSERT_TRUE(store->put("chunks/zz/orphan", "orphan", &err)) << err;
  // The list covers words, a negative number, a unit, nothing at all, and a plus sign in front of
  // a valid number. The last one, 20 digits long, is larger than a 64-bit integer can hold (about
  // 1.8 * 10^19) and must not wrap round to some other grace.
  for (const std::string bad : {"abc", "-5", "1h", "", "+3", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    qbtest::RunResult r = o.run({"backup", "prune", "--keep", "1", "--grace", bad});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "--grace must be whole seconds, 0 or more (got '" + bad + "')\n");
    EXPECT_EQ(r.out, "");
  }
  qbtest::RunResult r = o.run({"backup", "prune", "--keep", "1"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // There are no snapshots here, so nothing uses the orphan, and yet it stays: it is seconds old
  // and the default grace is 3600 seconds. The output names the reason and the option that would
  // take it.
  EXPECT_EQ(r.out,
            "kept 0 snapshot(s); removed 0; swept 0 chunk(s) (0 bytes)\n"
            "kept 1 unused chunk(s): younger than 3600 second(s), a backup may be about to use "
            "them (--grace 0 takes them too)\n");
  EXPECT_TRUE(store->head("chunks/zz/orphan", &err).exists);
}

// The steps run in order on one data directory, and each sees the schedule the one before stored.
// The third gives no --keep and still reports 5, so the number set in the first step outlasts
// switching the schedule off.
TEST(OfflineBackup, ScheduleCommand) {
  Offline o;
  struct Step {
    std::vector<std::string> args;
    int exitCode;
    std::string out;  // or the error
  };
  const std::string pickUp =
      "The running server picks this up within a minute (restart not needed).\n";
  const Step steps[] = {
      {{"backup", "schedule", "03:30", "--keep", "5"},
       0,
       "scheduled backups: daily at 03:30 (server local time), keep 5 snapshot(s)\n" + pickUp},
      {{"backup", "schedule", "off"}, 0, "scheduled backups: off\n" + pickUp},
      {{"backup", "schedule", "04:00"},
       0,
       "scheduled backups: daily at 04:00 (server local time), keep 5 snapshot(s)\n" + pickUp},
      {{"backup", "schedule", "04:00", "--keep", "0"},
       0,
       "scheduled backups: daily at 04:00 (server local time), keep 0 snapshot(s) (no "
       "pruning)\n" +
           pickUp},
      {{"backup", "schedule", "4:00"}, 1, "time must be HH:MM (24h, server local) or 'off'\n"},
  };
  for (const Step& s : steps) {
    qbtest::RunResult r = o.run(s.args);
    EXPECT_EQ(r.exitCode, s.exitCode) << s.args[2];
    // A step's out is compared with standard output when it should succeed and with standard error
    // when it should fail.
    EXPECT_EQ(s.exitCode == 0 ? r.out : r.err, s.out) << s.args[2];
  }
  server::BackupSchedule stored;
  ASSERT_TRUE(server::loadBackupSchedule(o.data, stored));
  // The values of the fourth step. The fifth, refused because "4:00" has a one-digit hour, left
  // them untouched.
  EXPECT_EQ(stored.dailyAt, "04:00");
  EXPECT_EQ(stored.keep, 0);
}

TEST(OfflineBackup, CommandsWithoutSettingsOrWithBadWords) {
  qbtest::TempDir data("backup-unset");
  // The commands share this text, but "backup" itself reports it as a failed run, with "backup
  // failed: " in front.
  const std::string notConfigured = "backups not configured - run: quillbeckd backup init ...\n";
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  const Case cases[] = {
      {{"backup"}, "backup failed: " + notConfigured},
      {{"backup", "list"}, notConfigured},
      {{"backup", "prune", "--keep", "2"}, notConfigured},
      {{"backup", "schedule", "03:00"}, notConfigured},
      {{"backup", "nonsense"}, "unknown command\n"},
      {{"restore"}, "restore needs a snapshot name (snap-YYYYMMDD-HHMMSS)\n"},
      {{"backup", "schedule"}, "unknown command\n"},
  };
  // A data directory that does not exist is not configured either.
  for (const fs::path& dir : {data.path(), data / "missing"}) {
    for (const Case& c : cases) {
      qbtest::RunResult r = runCommand(join(c.words, {"--data-dir", dir.string()}));
      EXPECT_EQ(r.exitCode, 1) << c.words.back() << " in " << dir;
      EXPECT_EQ(r.err, c.err) << c.words.back() << " in " << dir;
    }
  }
  // Asking a command about a directory that does not exist must not create it.
  EXPECT_FALSE(fs::exists(data / "missing"));
  // Once backup.json exists, a member of the wrong type is reported by name. The file has no
  // bucket settings either, but the answer is not "not configured", which would send the user to
  // run init over a file that needs correcting.
  qbtest::writeFile(data / "backup.json", R"({"keep": "7"})");
  qbtest::RunResult r = runCommand({"backup", "schedule", "03:00", "--data-dir", data.str()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "backup.json: keep must be an integer\n");
}

// Each case has one fault in an otherwise usable call, and the exact message is compared. All but
// the last restore, at the end, are turned down before the target folder is made.
TEST(OfflineRestore, BadArgumentsAreRefusedWithTheirMessage) {
  qbtest::TempDir root("backup-restore-args");
  const varn::S3Config bucket = backuptest::freshBucket("restore-args");
  qbtest::writeFile(root / "full/file.txt", "x");
  qbtest::writeFile(root / "plain-file", "x");
  // An empty folder of another user's, who could swap what is restored.
  fs::create_directories(root / "theirs");
  // Giving a folder to another user needs root's rights, so this test has to run as root. Without
  // them it stops here.
  ASSERT_EQ(::chown((root / "theirs").c_str(), 65534, 65534), 0) << std::strerror(errno);
  qbtest::writeFile(root / "incomplete.json", R"({"endpoint":"http://x"})");
  // The four required members are all present, so the number given as prefix is the one thing left
  // to complain about. The file above lacks three of them and gets the other message.
  qbtest::writeFile(root / "typed.json",
                    R"({"endpoint":"http://x","bucket":"b","access_key":"a","secret_key":"s",)"
                    R"("prefix":5})");
  const std::string hex(64, 'a');
  // 63 characters and a "g" make the right length, but "g" is no hex digit. It checks that a key
  // is judged by its characters as well as by its length.
  const std::string mistyped = std::string(63, 'b') + "g";
  // This folder is never created by the test, so the loop can tell by its mere existence that a
  // refused restore had already begun to write.
  const std::string empty = (root / "new").string();
  const std::vector<std::string> bucketOpts = bucketArgs(bucket);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"restore", "--data-dir", empty, "--key", hex},
       "restore needs a snapshot name (snap-YYYYMMDD-HHMMSS)\n"},
      {{"restore", "snap-1", "--data-dir", empty, "--key", hex},
       "restore needs a snapshot name (snap-YYYYMMDD-HHMMSS)\n"},
      {{"restore", "snap-20260101-000000", "--data-dir", empty},
       "restore needs --key <key-file|hex>\n"},
      {{"restore", "snap-20260101-000000", "--data-dir", empty, "--key", hex, "--from",
        (root / "missing.json").string()},
       "cannot read " + (root / "missing.json").string() + "\n"},
      {{"restore", "snap-20260101-000000", "--data-dir", empty, "--key", hex, "--from", root.str()},
       "cannot read " + root.str() + "\n"},
      {{"restore", "snap-20260101-000000", "--data-dir", empty, "--key", hex, "--from",
        (root / "incomplete.json").string()},
       (root / "incomplete.json").string() + " missing endpoint/bucket/access_key/secret_key\n"},
      {{"restore", "snap-20260101-000000", "--data-dir", empty, "--key", hex, "--from",
        (root / "typed.json").string()},
       (root / "typed.json").string() + ": prefix must be a string\n"},
      {{"restore", "snap-20260101-000000", "--data-dir", empty, "--key", hex, "--bucket", "b"},
       "restore needs --from <backup.json> or --endpoint --bucket --access-key --secret-key\n"},
      {join({"restore", "snap-20260101-000000", "--data-dir", (root / "full").string(), "--key",
             hex},
            bucketOpts),
       "restore target " + (root / "full").string() +
           " is not empty - refusing to overwrite a data dir\n"},
      {join({"restore", "snap-20260101-000000", "--data-dir", (root / "plain-file").string(),
             "--key", hex},
            bucketOpts),
       "restore target " + (root / "plain-file").string() + " is not a folder\n"},
      {join({"restore", "snap-20260101-000000", "--data-dir", (root / "theirs").string(), "--key",
             hex},
            bucketOpts),
       "restore target " + (root / "theirs").string() +
           " belongs to another user (uid 65534), who could change what is restored - run the "
           "restore as that user, or into a folder of this user's own\n"},
      {join({"restore", "snap-20260101-000000", "--data-dir", empty, "--key",
             (root / "plain-file").string()},
            bucketOpts),
       "encryption key must be 64 hex chars (or a file containing them)\n"},
      {join({"restore", "snap-20260101-000000", "--data-dir", empty, "--key", root.str()},
            bucketOpts),
       "the backup key file " + root.str() + " is a folder, not a key file\n"},
      {join({"restore", "snap-20260101-000000", "--data-dir", empty, "--key",
             (root / "no-key").string()},
            bucketOpts),
       "the backup key file " + (root / "no-key").string() +
           " is missing - --key must name this machine's copy of the key\n"},
      // A key typed with a slip is no file's name either, and is not
      // repeated back.
      {join({"restore", "snap-20260101-000000", "--data-dir", empty, "--key", mistyped},
            bucketOpts),
       "--key is not a 64-character key and names no file here - --key must name this "
       "machine's copy of the key\n"},
      {join({"restore", "snap-20260101-000000", "--data-dir", empty, "--key", hex + " "},
            bucketOpts),
       "--key is not a 64-character key and names no file here - --key must name this "
       "machine's copy of the key\n"},
  };
  for (const Case& c : cases) {
    qbtest::RunResult r = runCommand(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fs::exists(empty)) << c.err;
  }
  EXPECT_TRUE(fs::is_empty(root / "theirs"));
  // A snapshot that is not in the bucket.
  qbtest::RunResult r = runCommand(
      join({"restore", "snap-20260101-000000", "--data-dir", empty, "--key", hex}, bucketOpts));
  // All arguments are valid this time, so the failure comes from the restore itself and carries
  // its "restore failed: " prefix.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.rfind("restore failed: ", 0), 0u) << r.err;
}

TEST(OfflineRestore, EveryRestoredFileAndFolderIsPrivateWhateverTheUmask) {
  Offline o;
  // The documents that hold secrets, beside the records the data directory has.
  qbtest::writeFile(o.data / "sso.json", R"({"client_secret": "s"})");
  qbtest::writeFile(o.data / "varn.json", R"({"secret_key": "s"})");
  qbtest::writeFile(o.data / "backup.key", std::string(64, 'a') + "\n");
  // The snapshot is made after the three files are written, so that they are part of it.
  const varn::PublishStats stats = o.snapshot("snap-20260404-000001");
  ASSERT_GT(stats.uniqueChunks, 0u);

  struct Case {
    const char* name;
    bool exists;  // made beforehand with mode 0755
  };
  for (const Case c : {Case{"existing", true}, Case{"missing", false}}) {
    qbtest::TempDir root("backup-private");
    const fs::path target = root / "restored";
    if (c.exists) {
      // The existing target starts out open to other users, so creating new files with tight modes
      // is not enough for this case.
      ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
    }
    // The started program inherits this umask. With 0 nothing is masked: a file created with mode
    // 0666 really becomes 0666, where the usual 022 would turn it into 0644 and 077 would hide the
    // mistake. The old value is put back before the next ASSERT, so a failure cannot leave the
    // test process with a umask of 0.
    const mode_t saved = ::umask(0);
    qbtest::RunResult r =
        runCommand({"restore", "snap-20260404-000001", "--data-dir", target.string(), "--key",
                    o.key, "--from", (o.data / "backup.json").string()});
    ::umask(saved);
    ASSERT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
    for (const char* secret : {"sso.json", "varn.json", "backup.json", "backup.key",
                               "tokens/ci.json", "users/admin.json"}) {
      // A file that was not restored could not be too open either, so the files with secrets must
      // be shown to exist before the check of modes means anything.
      EXPECT_TRUE(fs::exists(target / secret)) << c.name << ": " << secret;
    }
    EXPECT_EQ(backuptest::loosePrivacy(target), "") << c.name;
  }
}

// An offline backup whose result backup-state.json cannot take (the disk
// takes no more) still makes its snapshot, and says that its result is not
// recorded; one that fails says both.
TEST(OfflineBackup, AResultTheDiskCannotTakeIsTold) {
  Offline o;
  const std::string unrecorded = "the result could not be recorded in " +
                                 (o.data / "backup-state.json").string() +
                                 ": no space left on the server's disk";
  // A file size limit of 0 makes writes to regular files fail, while sockets and pipes are not
  // limited, so the upload and the messages still get through. By default going over the limit
  // kills the process with SIGXFSZ; the trap ignores the signal, and exec passes that on, so the
  // write returns an error instead. The "sh" after the script fills $0, so that "$@" starts with
  // the program's path.
  std::vector<std::string> argv = {"/bin/sh",
                                   "-c",
                                   "trap '' XFSZ; exec prlimit --fsize=0 -- \"$@\"",
                                   "sh",
                                   qbserver::programPath(),
                                   "backup",
                                   "--data-dir",
                                   o.data.string()};
  qbtest::RunResult r = qbtest::run(argv);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.rfind("backup snap-", 0), 0u) << r.out;
  // The snapshot is in the bucket, so the command still succeeds and the lost record is just a
  // warning.
  EXPECT_EQ(r.err, "warning: " + unrecorded + "\n");
  EXPECT_FALSE(fs::exists(o.data / "backup-state.json"));
  std::vector<std::string> names;
  std::string err;
  // Read from the bucket itself, so the success does not rest on the program's own word.
  ASSERT_TRUE(server::listSnapshots(*o.store(), names, err)) << err;
  EXPECT_EQ(names.size(), 1u);

  // The bucket cannot be reached: the run fails, and its result is not
  // recorded either.
  server::BackupSettings settings;
  ASSERT_TRUE(server::loadBackupSettings(o.data, settings, nullptr));
  settings.s3.endpoint = backuptest::closedEndpoint();
  // Written by the test process, which the size limit does not cover. The same command line is
  // then used again, now with an endpoint that refuses connections.
  ASSERT_TRUE(server::writeBackupSettings(o.data, settings));
  r = qbtest::run(argv);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.rfind("backup failed: ", 0), 0u) << r.err;
  // The failure and the missing record are told in one line, joined by "; ", so that neither hides
  // the other.
  EXPECT_NE(r.err.find("; " + unrecorded + "\n"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(o.data / "backup-state.json"));
}

// Backups set up offline keep their key beside the data dir, so no
// snapshot holds it. Restored on a new machine (where neither the old data
// dir nor the old key's place exists), the settings name the key the
// restore was given, written into the data dir, and the next backup runs.
TEST(OfflineRestore, ASnapshotOfOfflineSetUpBackupsBacksUpAgainWhereItIsRestored) {
  Offline o;
  qbtest::RunResult r = o.run({"backup"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string snapshot = r.out.substr(7, 20);  // "backup snap-YYYYMMDD-HHMMSS: ..."
  const fs::path settings = o.root / "kept-backup.json";
  fs::copy_file(o.data / "backup.json", settings);
  const fs::path oldKey = o.root / "quillbeckd-backup.key";
  const fs::path keptKey = o.root / "password-manager" / "backup.key";
  fs::create_directories(keptKey.parent_path());
  // Moving both the key and the data directory leaves backup.json's key_file pointing at nothing,
  // as on a new machine. The settings were copied out before that, because --from needs them.
  fs::rename(oldKey, keptKey);
  fs::rename(o.data, o.root / "old-machine");

  struct Given {
    const char* name;
    std::string key;
  };
  // --key takes a file's path or the key itself. Both must lead to the same backup.key in the
  // restored directory.
  const std::vector<Given> given = {{"the key's file", keptKey.string()}, {"the key", o.key}};
  int n = 0;
  for (const Given& g : given) {
    SCOPED_TRACE(g.name);
    const fs::path target = o.root / ("new-machine-" + std::to_string(++n));
    r = runCommand({"restore", snapshot, "--data-dir", target.string(), "--key", g.key, "--from",
                    settings.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const fs::path written = target / "backup.key";
    EXPECT_NE(r.out.find("backup.json's key_file now names " + written.string() +
                         ", the key this restore was given, written there (it named " +
                         oldKey.string() + ")"),
              std::string::npos)
        << r.out;
    Json::Value doc;
    ASSERT_TRUE(server::loadJsonDocument(target / "backup.json", doc));
    EXPECT_EQ(doc["key_file"].asString(), written.string());
    // The file is written in the form init uses, 64 characters and a newline, whether the key came
    // from a file or from the command line.
    EXPECT_EQ(qbtest::readFile(written), o.key + "\n");
    // Masking with perms::all leaves the nine permission bits, so this is an exact comparison with
    // 0600.
    EXPECT_EQ(fs::status(written).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // the run of another second than the one restored
    do {
      // Snapshot names go down to the second, so a backup in the same second as an earlier one
      // finds its name taken. That error alone leads to another try; success or a different error
      // ends the loop and is judged below.
      r = runCommand({"backup", "--data-dir", target.string()});
    } while (r.exitCode != 0 && r.err.find("is already in the bucket") != std::string::npos);
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
}

// Runs quillbeckd with the text as its standard input.
qbtest::RunResult runWithInput(std::vector<std::string> args, const std::string& input) {
  args.insert(args.begin(), qbserver::programPath());
  return qbtest::run(args, {}, input);
}

TEST(OfflineBackupSecrets, ADashReadsTheSecretFromStandardInput) {
  Offline o;
  o.snapshot("snap-20260505-000001");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int exitCode;
    std::string err;
  };
  qbtest::TempDir root("backup-secret-input");
  const fs::path initData = root / "init";
  const fs::path restored = root / "restored";
  const varn::S3Config b = o.bucket;
  // The usual bucket options, with "-" where the secret key would stand.
  const std::vector<std::string> dashedBucket = {
      "--endpoint",   b.endpoint,  "--bucket",     b.bucket,
      "--access-key", b.accessKey, "--secret-key", "-"};
  const Case cases[] = {
      {"init, secret key on input",
       join({"backup", "init", "--data-dir", initData.string()}, dashedBucket),
       "  " + b.secretKey + "\r\n", 0, ""},
      {"restore, key on input",
       {"restore", "snap-20260505-000001", "--data-dir", restored.string(), "--key", "-", "--from",
        (o.data / "backup.json").string()},
       o.key + "\n",
       0,
       ""},
      {"init, nothing on input",
       join({"backup", "init", "--data-dir", (root / "none").string()}, dashedBucket), "", 1,
       "no secret key on standard input\n"},
      {"restore, a blank line on input",
       {"restore", "snap-20260505-000001", "--data-dir", (root / "none").string(), "--key", "-",
        "--from", (o.data / "backup.json").string()},
       " \n" + o.key + "\n",
       1,
       "no key on standard input\n"},
  };
  // The cases share one root and run in order. By the third case the first has already written a
  // key file beside the data directory, and still the message is about the empty input, so the
  // input is read before that file matters.
  for (const Case& c : cases) {
    qbtest::RunResult r = runWithInput(c.args, c.input);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.name << ": " << r.err;
    if (c.exitCode != 0) {
      EXPECT_EQ(r.err, c.err) << c.name;
    }
  }
  server::BackupSettings settings;
  std::string err;
  ASSERT_TRUE(server::loadBackupSettings(initData, settings, &err)) << err;
  // The input was the secret with two spaces before it and a carriage return and newline after it.
  // The stored secret must be the bare one, so blanks at both ends of the line are cut off.
  EXPECT_EQ(settings.s3.secretKey, b.secretKey);
  EXPECT_TRUE(fs::exists(restored / "users/admin.json"));
  // Both failing cases name this folder. In the second the key did follow on the next line, but a
  // blank first line is not skipped: it counts as the answer.
  EXPECT_FALSE(fs::exists(root / "none"));
}

// A new machine has no backup.json: the backup key and the bucket's secret
// both come from the password manager, one line each, read in the order
// their options stand. A line that is no key is never taken for a file's
// name, and nothing read is printed.
TEST(OfflineBackupSecrets, BothSecretsOnStandardInputInTheOrderOfTheirOptions) {
  Offline o;
  o.snapshot("snap-20260505-000002");
  // The test bucket takes any credentials: a secret of its own shows
  // wherever it is printed.
  varn::S3Config b = o.bucket;
  b.secretKey = "bucket-secret-7Qx9";
  qbtest::TempDir root("backup-two-secrets");
  const std::string notAKey = "hunter2-this-is-no-key";
  struct Case {
    const char* name;
    std::vector<std::string> secretOptions;  // in the order they stand
    std::string input;
    int exitCode;
    std::string err;  // for a failure
  };
  const std::string bothLines =
      " (secrets given as - are read one line each, in the order of their options)\n";
  const Case cases[] = {
      {"key first", {"--key", "-", "--secret-key", "-"}, o.key + "\n" + b.secretKey + "\n", 0, ""},
      {"secret first",
       {"--secret-key", "-", "--key", "-"},
       b.secretKey + "\n" + o.key + "\n",
       0,
       ""},
      {"lines in the other order",
       {"--key", "-", "--secret-key", "-"},
       b.secretKey + "\n" + o.key + "\n",
       1,
       "--key read from standard input is not a 64-character key\n"},
      {"a key that is none",
       {"--key", "-", "--secret-key", b.secretKey},
       notAKey + "\n",
       1,
       "--key read from standard input is not a 64-character key\n"},
      {"one line for two",
       {"--key", "-", "--secret-key", "-"},
       o.key + "\n",
       1,
       "no secret key on standard input - --secret-key is line 2" + bothLines},
      {"an option given again counts where it stands last",
       {"--key", "-", "--secret-key", "-", "--key", o.key},
       b.secretKey + "\n",
       0,
       ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a target of its own, as a restore refuses a folder that earlier cases have
    // filled.
    const fs::path target = root / ("restored-" + std::to_string(++n));
    std::vector<std::string> args = {"restore",      "snap-20260505-000002",
                                     "--data-dir",   target.string(),
                                     "--endpoint",   b.endpoint,
                                     "--bucket",     b.bucket,
                                     "--access-key", b.accessKey,
                                     "--prefix",     "backups/"};
    args.insert(args.end(), c.secretOptions.begin(), c.secretOptions.end());
    const qbtest::RunResult r = runWithInput(args, c.input);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    // Looked for in both output streams and after success as well as failure. A line refused as a
    // key may be a password pasted in the wrong place, so it must not be echoed in the error.
    for (const std::string& secret : {o.key, b.secretKey, notAKey}) {
      EXPECT_EQ((r.out + r.err).find(secret), std::string::npos) << "printed: " << r.out << r.err;
    }
    if (c.exitCode == 0) {
      EXPECT_TRUE(fs::exists(target / "users/admin.json"));
    } else {
      EXPECT_EQ(r.err, c.err);
      EXPECT_FALSE(fs::exists(target));
    }
  }

  // "backup init" writes the key it makes to --key's file: "-" is no file.
  const fs::path fresh = root / "init";
  const qbtest::RunResult init = runWithInput(
      join({"backup", "init", "--data-dir", fresh.string(), "--key", "-"}, bucketArgs(b)), "");
  EXPECT_EQ(init.exitCode, 1);
  EXPECT_EQ(init.err,
            "backup init writes the new key to the file --key names - give a path, not -\n");
  EXPECT_FALSE(fs::exists(fresh));
  // A relative path "-" would be a file of that name in the working directory, so this checks that
  // none was made there.
  EXPECT_FALSE(fs::exists("-"));
}

// A loopback port that takes connections and never answers.
struct SilentPort {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  // Port 0 in the zeroed address lets the system pick a free port, which getsockname then reports.
  // There is no accept: the system completes connections for a listening socket by itself, up to
  // the backlog, so a client connects, sends its request and waits.
  SilentPort() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
  }
  // The object owns the socket. Closing it ends the waiting, so it has to outlive the processes
  // that connect to it.
  ~SilentPort() { ::close(fd); }
};

// A secret typed on the command line is gone from the process list while
// the command waits on a bucket that never answers.
TEST(OfflineBackupSecrets, TypedSecretsAreBlankedInTheProcessList) {
  // Declared first and therefore destroyed last, after the processes started in the loop below.
  SilentPort silent;
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(silent.port);
  const std::string secret = "typed-secret-key-0123456789";
  const std::string hexKey(64, 'c');
  qbtest::TempDir root("backup-blanked");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string hidden;
    std::string option;
  };
  const Case cases[] = {
      {"init --secret-key",
       {"backup", "init", "--data-dir", (root / "a").string(), "--endpoint", endpoint, "--bucket",
        "b", "--access-key", "k", "--secret-key", secret},
       secret,
       "--secret-key"},
      {"restore --key",
       {"restore", "snap-20260101-000000", "--data-dir", (root / "b").string(), "--key", hexKey,
        "--endpoint", endpoint, "--bucket", "b", "--access-key", "k", "--secret-key", secret},
       hexKey,
       "--key"},
  };
  for (const Case& c : cases) {
    // The second case passes a key and a secret key together. Both are searched for at the end,
    // while hidden and option say which of them the loop waits for.
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), qbserver::programPath());
    qbtest::BackgroundProcess process(argv);
    ASSERT_TRUE(process.started()) << c.name;
    // One star for each character, as the text is overwritten in place and keeps its length.
    const std::string stars(c.hidden.size(), '*');
    // Linux shows a process's arguments here, each ended by a zero byte. That is why the search
    // text is the option, '\0' and the stars: it ties the stars to the right option. '\0' has to
    // be a character, since the string literal "\0" would add nothing.
    const std::string procFile = "/proc/" + std::to_string(process.pid()) + "/cmdline";
    std::string cmdline;
    // Until the command has copied its arguments and blanked them.
    for (int i = 0; i < 4000; ++i) {
      // Read anew each round, because the arguments are still legible just after the start. The
      // loop sleeps for at most 4000 * 5 ms = 20 s. If the stars never show up, it simply ends and
      // the check after it fails.
      cmdline = qbtest::readFile(procFile);
      if (cmdline.find(c.option + '\0' + stars) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_NE(cmdline.find(c.option + '\0' + stars), std::string::npos) << c.name;
    EXPECT_EQ(cmdline.find(secret), std::string::npos) << c.name;
    EXPECT_EQ(cmdline.find(hexKey), std::string::npos) << c.name;
    // The command is still waiting for an answer that will not come, so it has to be stopped from
    // here.
    process.stop();
  }
}

}  // namespace
