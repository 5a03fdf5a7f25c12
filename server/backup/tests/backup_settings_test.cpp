// The backup target: POST /api/backup/init in both modes, the schedule
// route, forgetting, the key file and the typed reading of backup.json.
#include "backup_settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "backup_routes.h"
#include "backup_test_support.h"
#include "json_text.h"
#include "storage_routes.h"
#include "store/data_paths.h"
#include "store/documents.h"
#include "store/text_rules.h"
#include "varn/core.h"

namespace {

namespace fs = std::filesystem;

using backuptest::adminCall;
using backuptest::bodyOf;
using backuptest::credentialsBody;

// The comma expression runs varn::coreInit() while this file's static variables are set up, so the
// core is ready before main starts any test.
const bool kInit = (varn::coreInit(), true);

// What a set-up meets while the data dir keeps an earlier key.
const std::string kKeyKept =
    "backup.key already exists in the data dir - refusing to overwrite; it opens the snapshots "
    "made with it: to set backups up again with a new key, move it out of the data dir first "
    "and keep it to restore those snapshots";

// The length check matters as much as the character check: an empty string holds no wrong
// character and would pass without it. Upper-case hex is refused.
bool isLowerHex64(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Walks one data dir through a whole life: set up, refused a second set-up, forgotten, blocked by
// the kept key, and set up again once the key is moved. Each stage needs the files the one before
// it left, so the order can't change.
TEST(BackupInit, SeparateModeWritesTheKeyAndTheSettings) {
  qbtest::TempDir data("backup-init");
  server::DocumentStore docs;
  server::BackupService backups(data.path(), docs);
  varn::S3Config bucket = backuptest::freshBucket("sep");
  Json::Value body = backuptest::credentialsJson(bucket);
  body["mode"] = "separate";

  server::Response r = server::handleInitBackup(backups, adminCall(body.toStyledString()));
  ASSERT_EQ(r.status, 200) << r.body;
  Json::Value answer = bodyOf(r);
  EXPECT_EQ(answer["schema_version"].asInt(), 1);
  EXPECT_EQ(answer["mode"].asString(), "separate");
  EXPECT_EQ(answer["bucket"].asString(), bucket.bucket);
  // Reading an absent member also gives an empty string, so only isMember tells a prefix sent as
  // "" from one left out of the answer.
  EXPECT_TRUE(answer.isMember("prefix"));
  EXPECT_EQ(answer["prefix"].asString(), "");
  const std::string key = answer["key"].asString();
  EXPECT_TRUE(isLowerHex64(key)) << key;

  const fs::path keyFile = data / "backup.key";
  // The key file holds the hex text from the answer plus one newline. The answer and the file must
  // agree, since whoever set backups up keeps the key from the answer.
  EXPECT_EQ(qbtest::readFile(keyFile), key + "\n");
  EXPECT_EQ(backuptest::fileMode(keyFile), 0600);
  EXPECT_EQ(backuptest::fileMode(data / "backup.json"), 0600);
  Json::Value stored;
  ASSERT_TRUE(server::loadJsonDocument(data / "backup.json", stored));
  // An empty prefix is left out of the stored document although the answer states it. The load
  // below must then turn the missing member back into "".
  EXPECT_FALSE(stored.isMember("prefix"));
  // The stored path is absolute, so it names the same file whatever directory a later process
  // starts in.
  EXPECT_EQ(stored["key_file"].asString(), fs::absolute(keyFile).string());
  EXPECT_EQ(stored["secret_key"].asString(), bucket.secretKey);

  server::BackupSettings settings;
  std::string err;
  ASSERT_TRUE(server::loadBackupSettings(data.path(), settings, &err)) << err;
  EXPECT_EQ(settings.s3.bucket, bucket.bucket);
  EXPECT_EQ(settings.prefix, "");

  // A second set-up is refused before any probe.
  server::Response again = server::handleInitBackup(backups, adminCall(R"({"mode":"separate"})"));
  // This body carries no credentials, which on an unconfigured data dir is a 400. Getting 409
  // shows that the check for existing settings comes before the credentials are read.
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(bodyOf(again)["error"].asString(),
            "backups are already configured - remove the configuration first");

  // Forgetting keeps the key; the next set-up is refused after its probe.
  server::Response forget = server::handleForgetBackup(backups, adminCall());
  ASSERT_EQ(forget.status, 200);
  EXPECT_FALSE(bodyOf(forget)["configured"].asBool());
  EXPECT_FALSE(fs::exists(data / "backup.json"));
  // The key has to outlive the settings, because snapshots already in the bucket can be opened
  // only with it.
  EXPECT_TRUE(fs::exists(keyFile));
  server::Response blocked = server::handleInitBackup(backups, adminCall(body.toStyledString()));
  EXPECT_EQ(blocked.status, 409);
  EXPECT_EQ(bodyOf(blocked)["error"].asString(), kKeyKept);
  // The refused set-up must not have touched the key: same bytes as after the first set-up.
  EXPECT_EQ(qbtest::readFile(keyFile), key + "\n");
  // Moved aside as the answer says, the key lets a new set-up begin.
  qbtest::TempDir aside("backup-aside");
  fs::rename(keyFile, aside / "backup.key");
  server::Response again2 = server::handleInitBackup(backups, adminCall(body.toStyledString()));
  EXPECT_EQ(again2.status, 200) << again2.body;
  // A fresh key is made instead of the old one being found again, and the copy moved aside keeps
  // its bytes, so older snapshots can still be restored.
  EXPECT_NE(bodyOf(again2)["key"].asString(), key);
  EXPECT_EQ(qbtest::readFile(aside / "backup.key"), key + "\n");
}

TEST(BackupInit, SharedModeUsesTheBuildBucketUnderBackups) {
  qbtest::TempDir data("backup-init");
  server::DocumentStore docs;
  server::BackupService backups(data.path(), docs);

  // Shared mode takes its bucket from the build storage settings, so in an empty data dir it has
  // nothing to work with and answers 400.
  server::Response early = server::handleInitBackup(backups, adminCall(R"({"mode":"shared"})"));
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(bodyOf(early)["error"].asString(),
            "shared mode needs build storage first: varn storage not configured (missing "
            "data-dir varn.json)");

  varn::S3Config bucket = backuptest::freshBucket("shared");
  // Sets build storage up through its own route, with the same document store and data dir as the
  // backup service, so the next shared set-up finds it there.
  ASSERT_EQ(server::handleSetStorage(docs, data.path(), adminCall(credentialsBody(bucket))).status,
            200);
  server::Response r = server::handleInitBackup(backups, adminCall(R"({"mode":"shared"})"));
  ASSERT_EQ(r.status, 200) << r.body;
  // Backups share the bucket with builds here, so they get a prefix of their own; separate mode
  // leaves it empty.
  EXPECT_EQ(bodyOf(r)["prefix"].asString(), "backups/");
  EXPECT_EQ(bodyOf(r)["bucket"].asString(), bucket.bucket);
  server::BackupSettings settings;
  ASSERT_TRUE(server::loadBackupSettings(data.path(), settings, nullptr));
  EXPECT_EQ(settings.prefix, "backups/");
  // The request named no credentials, so the secret in the loaded backup settings can only have
  // come from the build storage settings.
  EXPECT_EQ(settings.s3.secretKey, bucket.secretKey);
}

TEST(BackupInit, RefusalsLeaveTheDataDirectoryUntouched) {
  varn::S3Config missing = backuptest::freshBucket();
  // Endpoint and credentials stay those of a working bucket and only the name is wrong, so this
  // case passes the member checks and fails at the probe.
  missing.bucket = "never-made-backup-bucket";
  Json::Value probeFails = backuptest::credentialsJson(missing);
  probeFails["mode"] = "separate";
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"", 400, "JSON body required"},
      {"[]", 400, "JSON body required"},
      {R"({"mode":5})", 400, "mode must be a string"},
      {"{}", 400, "mode must be \"shared\" or \"separate\""},
      {R"({"mode":"Shared"})", 400, "mode must be \"shared\" or \"separate\""},
      {R"({"mode":"separate","endpoint":"http://x"})", 400,
       "endpoint, bucket, access_key and secret_key are required"},
      {probeFails.toStyledString(), 400, "bucket not found - check the bucket name and endpoint ("},
  };
  for (const Case& c : cases) {
    // Each case gets its own directory and service, so a file left by one case can't change the
    // answer or the emptiness check of another.
    qbtest::TempDir data("backup-init");
    server::DocumentStore docs;
    server::BackupService backups(data.path(), docs);
    server::Response r = server::handleInitBackup(backups, adminCall(c.body));
    EXPECT_EQ(r.status, c.status) << c.body;
    // rfind with position 0 matches only at the start, which makes this a prefix test. The probe's
    // message needs it: after the opening bracket comes detail that the table doesn't fix.
    EXPECT_EQ(bodyOf(r)["error"].asString().rfind(c.message, 0), 0u) << c.body << " " << r.body;
    // Covers the late refusal too: when the probe fails, neither backup.key nor backup.json may
    // have been written, or the next attempt would be answered with 409.
    EXPECT_TRUE(fs::is_empty(data.path())) << c.body;
  }
}

// Four callers send the same valid set-up at once to one service. Exactly one may win, and the key
// it was told must be the one on disk; otherwise a caller would keep a key that opens nothing.
TEST(BackupInit, ConcurrentSetUpsMakeOneKey) {
  varn::S3Config bucket = backuptest::freshBucket("race");
  Json::Value body = backuptest::credentialsJson(bucket);
  body["mode"] = "separate";
  const std::string text = body.toStyledString();
  // How the threads interleave differs from run to run, so the race is repeated, each round in a
  // new data dir.
  for (int round = 0; round < 5; ++round) {
    qbtest::TempDir data("backup-race");
    server::DocumentStore docs;
    server::BackupService backups(data.path(), docs);
    constexpr int kCallers = 4;
    // Sized before the threads start, so the vector never reallocates and each thread writes only
    // its own element. That needs no lock; the joins make the answers visible to the checks below.
    std::vector<server::Response> answers(kCallers);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kCallers; ++i) {
      threads.emplace_back([&, i] {
        // A start gate: each thread reports in and then spins until all four have, so the calls
        // begin as close together as possible.
        ready.fetch_add(1);
        while (ready.load() < kCallers) std::this_thread::yield();
        answers[i] = server::handleInitBackup(backups, adminCall(text));
      });
    }
    for (std::thread& t : threads) t.join();
    int ok = 0;
    std::string key;
    for (const server::Response& r : answers) {
      if (r.status == 200) {
        ++ok;
        key = bodyOf(r)["key"].asString();
        continue;
      }
      EXPECT_EQ(r.status, 409) << r.body;
      const std::string e = bodyOf(r)["error"].asString();
      // A loser may see either message, depending on when it looks: the key file may already be
      // there before the settings are, or both may be in place.
      EXPECT_TRUE(e == kKeyKept ||
                  e == "backups are already configured - remove the configuration first")
          << e;
    }
    // Must stop the test on failure, because key holds a meaningful value only when there was
    // exactly one winner.
    ASSERT_EQ(ok, 1) << "round " << round;
    EXPECT_EQ(qbtest::readFile(data / "backup.key"), key + "\n");
    server::BackupSettings settings;
    ASSERT_TRUE(server::loadBackupSettings(data.path(), settings, nullptr));
  }
}

TEST(BackupSchedule, RouteValidatesMergesAndSaves) {
  qbtest::TempDir data("backup-schedule");
  server::DocumentStore docs;
  server::BackupService backups(data.path(), docs);
  server::Response unconfigured =
      server::handleSetBackupSchedule(backups, adminCall(R"({"daily_at":"03:00"})"));
  EXPECT_EQ(unconfigured.status, 503);
  EXPECT_EQ(bodyOf(unconfigured)["error"].asString(), "backups not configured on this server");

  // Written by hand so that it can hold "extra", a member the schedule doesn't use. The end of the
  // test checks that saving a schedule keeps it.
  qbtest::writeFile(data / "backup.json",
                    R"({"endpoint":"http://x","bucket":"b","access_key":"a","secret_key":"s",)"
                    R"("key_file":"/k","extra":{"kept":true}})");
  struct Step {
    std::string body;
    int status;
    std::string dailyAt;  // the answer's, or the error message
    int keep;
  };
  // The steps run in order on one backup.json, each starting from what the last left. Keep goes 3,
  // 5, then -2 is stored as 0. After the six refusals "{}" still answers 03:00 and 0, which shows
  // that a refused body changes nothing and an absent member keeps its value.
  const Step steps[] = {
      {R"({"daily_at":"03:00","keep":3})", 200, "03:00", 3},
      {R"({"keep":5})", 200, "03:00", 5},
      {R"({"keep":-2})", 200, "03:00", 0},
      {R"({"keep":"4"})", 400, "keep must be an integer", 0},
      {R"({"keep":2.5})", 400, "keep must be an integer", 0},
      {R"({"daily_at":7})", 400, "daily_at must be a string", 0},
      {R"({"daily_at":"24:00"})", 400, "daily_at must be HH:MM or empty", 0},
      {"[]", 400, "JSON object required", 0},
      {"", 400, "JSON object required", 0},
      {"{}", 200, "03:00", 0},
      {R"({"daily_at":""})", 200, "", 0},
  };
  for (const Step& s : steps) {
    server::Response r = server::handleSetBackupSchedule(backups, adminCall(s.body));
    // Stops at the first wrong status, since the later steps expect the values saved by the
    // earlier ones.
    ASSERT_EQ(r.status, s.status) << s.body << " " << r.body;
    Json::Value answer = bodyOf(r);
    if (s.status != 200) {
      EXPECT_EQ(answer["error"].asString(), s.dailyAt) << s.body;
      continue;
    }
    EXPECT_EQ(answer["schema_version"].asInt(), 1);
    EXPECT_EQ(answer["daily_at"].asString(), s.dailyAt) << s.body;
    EXPECT_EQ(answer["keep"].asInt(), s.keep) << s.body;
    server::BackupSchedule stored;
    // Reads the schedule back from disk, so an answer that was right but never saved would fail.
    ASSERT_TRUE(server::loadBackupSchedule(data.path(), stored));
    EXPECT_EQ(stored.dailyAt, s.dailyAt);
    EXPECT_EQ(stored.keep, s.keep);
  }
  Json::Value doc;
  ASSERT_TRUE(server::loadJsonDocument(data / "backup.json", doc));
  EXPECT_TRUE(doc["extra"]["kept"].asBool());
  EXPECT_EQ(doc["key_file"].asString(), "/k");
  // The file holds the secret key, so it must be readable by its owner alone after the schedule
  // route has rewritten it.
  EXPECT_EQ(backuptest::fileMode(data / "backup.json"), 0600);
}

// Settings and schedule are read from the same file by two loaders, each judging only its own
// members: a keep of "3" fails the schedule while the settings load, and a wrong key_file does the
// reverse. Only a document that is no JSON object fails both.
TEST(BackupSettings, WrongMemberTypesReadAsErrorsThatNameTheMember) {
  const std::string bucket =
      R"("endpoint":"http://x","bucket":"b","access_key":"a","secret_key":"s")";
  struct Case {
    std::string doc;
    std::string settingsError;  // empty: the settings load
    std::string scheduleError;  // empty: the schedule loads
  };
  const Case cases[] = {
      {"{" + bucket + R"(,"key_file":"/k","keep":"3"})", "",
       "backup.json: keep must be an integer"},
      {"{" + bucket + R"(,"key_file":"/k","daily_at":[3]})", "",
       "backup.json: daily_at must be a string"},
      {"{" + bucket + R"(,"key_file":{"a":1}})", "backup.json: key_file must be a string", ""},
      {"{" + bucket + R"(,"key_file":"/k","prefix":1})", "backup.json: prefix must be a string",
       ""},
      {R"({"endpoint":"http://x","bucket":true,"access_key":"a","secret_key":"s","key_file":"/k"})",
       "backup.json: bucket must be a string", ""},
      {"{" + bucket + "}", "backup.json has no key_file", ""},
      {R"({"bucket":"b","key_file":"/k"})",
       "backup.json missing endpoint/bucket/access_key/secret_key", ""},
      {"[1]", "backup.json: not a JSON object", "backup.json: not a JSON object"},
      // Settings that are there but do not parse are no missing settings.
      {"{", "@ cannot be read (not valid JSON) - fix or remove it",
       "@ cannot be read (not valid JSON) - fix or remove it"},
  };
  // Taken by value because the expected texts are edited below and the table is const.
  for (Case c : cases) {
    qbtest::TempDir data("backup-types");
    qbtest::writeFile(data / "backup.json", c.doc);
    // A leading "@" stands for the full path of backup.json, which is known only once this case's
    // directory exists.
    for (std::string* text : {&c.settingsError, &c.scheduleError}) {
      if (text->rfind("@", 0) == 0) text->replace(0, 1, (data / "backup.json").string());
    }
    server::BackupSettings settings;
    std::string err;
    EXPECT_EQ(server::loadBackupSettings(data.path(), settings, &err), c.settingsError.empty())
        << c.doc;
    // Also checked on success, where the expected text is empty: a loader that succeeds must leave
    // err empty.
    EXPECT_EQ(err, c.settingsError) << c.doc;
    server::BackupSchedule schedule;
    // Cleared so that a message from the settings loader can't be taken for one from the schedule
    // loader.
    err.clear();
    EXPECT_EQ(server::loadBackupSchedule(data.path(), schedule, &err), c.scheduleError.empty())
        << c.doc;
    EXPECT_EQ(err, c.scheduleError) << c.doc;
  }
}

TEST(BackupSettings, DailyAtRule) {
  for (const char* ok : {"", "00:00", "23:59", "03:00", "12:30"}) {
    EXPECT_TRUE(server::isValidDailyAt(ok)) << ok;
  }
  // The form is fixed at two digits, a colon and two digits, so 7:30 and 12:3 fail although a
  // person would understand them. 24:00 and 12:60 have the right form but lie just past the ranges
  // 00 to 23 and 00 to 59.
  for (const char* bad : {"7:30", "24:00", "12:60", "12-30", "12:3", "123:00", "ab:cd", " 3:00"}) {
    EXPECT_FALSE(server::isValidDailyAt(bad)) << bad;
  }
}

TEST(BackupSettings, KeyFilesAreExclusiveAndOwnerOnly) {
  qbtest::TempDir dir("backup-key");
  const fs::path path = dir / "k.key";
  const std::string key(64, 'a');
  ::umask(0);  // the mode must not depend on the umask
  EXPECT_EQ(server::createKeyFile(path, key), server::KeyFileResult::Created);
  ::umask(022);
  EXPECT_EQ(backuptest::fileMode(path), 0600);
  // 64 hex characters and the newline.
  EXPECT_EQ(qbtest::readFile(path).size(), 65u);
  // A different key is offered on purpose: had the file been overwritten, the next check would
  // read b's instead of a's.
  EXPECT_EQ(server::createKeyFile(path, std::string(64, 'b')), server::KeyFileResult::Exists);
  EXPECT_EQ(qbtest::readFile(path), key + "\n");
  // The parent folder isn't created for the caller, and this failure is told apart from a key that
  // already exists.
  EXPECT_EQ(server::createKeyFile(dir / "missing-folder" / "k.key", key),
            server::KeyFileResult::Failed);
}

TEST(BackupSettings, OpenBackupStoreTakesHexOrAKeyFile) {
  qbtest::TempDir dir("backup-open");
  const varn::S3Config bucket = backuptest::freshBucket("open");
  const std::string hex(64, 'c');
  // The line end is a carriage return and a newline, as some editors save it; both must be dropped
  // before the length is checked.
  qbtest::writeFile(dir / "key", hex + "\r\n");
  std::string err;
  EXPECT_NE(server::openBackupStore(bucket, hex, err, ""), nullptr) << err;
  EXPECT_NE(server::openBackupStore(bucket, (dir / "key").string(), err, "backups/"), nullptr)
      << err;
  // A file that exists but holds no key gets the same message as a bad literal key; a missing file
  // and a folder get messages that name the path.
  qbtest::writeFile(dir / "not-a-key", "hello");
  const std::string keyFile = "the backup key file " + (dir / "nothing").string();
  const std::pair<std::string, std::string> bad[] = {
      {"abc", "encryption key must be 64 hex chars (or a file containing them)"},
      {(dir / "not-a-key").string(),
       "encryption key must be 64 hex chars (or a file containing them)"},
      {(dir / "nothing").string(),
       keyFile + " is missing - backup.json's key_file must name this machine's copy of the key"},
      {dir.str(), "the backup key file " + dir.str() + " is a folder, not a key file"},
  };
  for (const auto& [key, message] : bad) {
    err.clear();
    EXPECT_EQ(server::openBackupStore(bucket, key, err, ""), nullptr) << key;
    EXPECT_EQ(err, message);
  }
}

}  // namespace
