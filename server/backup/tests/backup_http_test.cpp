// The storage and backup routes of the real quillbeckd against the test S3
// server: each route with its admin rule, a request turned away while an
// offline `quillbeckd backup` holds the data directory, concurrent schedule
// changes, and a scheduled run fired by the daemon's own timer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <set>
#include <thread>

#include "backup_runs.h"
#include "backup_settings.h"
#include "backup_test_support.h"
#include "json_text.h"
#include "server_harness.h"
#include "store/documents.h"

namespace {

namespace fs = std::filesystem;
using backuptest::credentialsBody;
using qbserver::HttpResult;

const std::string kAdminOnly = "this operation requires the admin role";

// A quillbeckd on a fresh data directory with an admin and a member.
struct Team {
  qbtest::TempDir root{"backup-http"};
  std::string data = (root / "data").string();
  std::string admin = qbserver::mintToken(data, "alice", "admin");
  std::string member = qbserver::mintToken(data, "bob", "member");
  std::unique_ptr<qbserver::Server> server;

  explicit Team(std::vector<std::string> env = {}, std::vector<std::string> testFlags = {}) {
    qbserver::Server::Options options;
    options.dataDir = data;
    options.env = std::move(env);
    options.testFlags = std::move(testFlags);
    server = std::make_unique<qbserver::Server>(options);
  }

  HttpResult call(const std::string& method, const std::string& path, const std::string& body = "",
                  const std::string& token = "") const {
    qbserver::HttpRequest request;
    request.method = method;
    request.url = server->url(path);
    request.headers = {"Authorization: Bearer " + (token.empty() ? admin : token)};
    request.body = body;
    return qbserver::http(request);
  }

  // Sets separate backups up in a fresh bucket; returns the bucket.
  varn::S3Config initSeparate() const {
    varn::S3Config bucket = backuptest::freshBucket("http");
    Json::Value body = backuptest::credentialsJson(bucket);
    body["mode"] = "separate";
    HttpResult r = call("POST", "/api/backup/init", body.toStyledString());
    EXPECT_EQ(r.status, 200) << r.body;
    return bucket;
  }

  // GET /api/backups until no run is under way and one has been recorded
  // (the run named snapshot, when given). Waits as long as the run takes:
  // the test program's own limit is the bound.
  Json::Value waitForLastRun(const std::string& snapshot = "") const {
    while (true) {
      HttpResult r = call("GET", "/api/backups");
      Json::Value list = r.json();
      if (r.status == 200 && !list["running"].asBool() && list["last"].isObject() &&
          (snapshot.empty() || list["last"]["snapshot"].asString() == snapshot)) {
        return list;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
};

TEST(StorageOverHttp, AdminsSetTestShowAndForgetTheBuildBucket) {
  Team team;
  const varn::S3Config bucket = backuptest::freshBucket("storage-http");

  HttpResult r = team.call("PUT", "/api/storage", credentialsBody(bucket));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.json()["configured"].asBool());
  EXPECT_EQ(r.json()["bucket"].asString(), bucket.bucket);
  EXPECT_EQ(backuptest::fileMode(fs::path(team.data) / "varn.json"), 0600u);

  r = team.call("GET", "/api/storage");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["access_key_hint"].asString(), "...1234");
  EXPECT_EQ(r.body.find(bucket.secretKey), std::string::npos);

  r = team.call("POST", "/api/storage/test", "{}");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.json()["ok"].asBool());

  varn::S3Config closed = bucket;
  closed.endpoint = backuptest::closedEndpoint();
  r = team.call("POST", "/api/storage/test", credentialsBody(closed));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.errorText().rfind("could not reach the bucket", 0), 0u) << r.body;
  r = team.call("PUT", "/api/storage", credentialsBody(closed));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(team.call("GET", "/api/storage").json()["endpoint"].asString(), bucket.endpoint)
      << "a refused change keeps the stored settings";

  // The Varn sync route reads the same settings: a Varn channel whose
  // manifest is not in the bucket is the bucket's answer (no build yet),
  // not "not configured".
  ASSERT_EQ(team.call("POST", "/api/channels/tool?engine=varn").status, 200);
  r = team.call("GET", "/api/varn/sync/tool");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["build"].asString(), "") << r.body;

  r = team.call("DELETE", "/api/storage");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.json()["configured"].asBool());
  EXPECT_FALSE(team.call("GET", "/api/storage").json()["configured"].asBool());
  EXPECT_EQ(team.call("GET", "/api/varn/sync/tool").status, 503);
}

TEST(StorageOverHttp, MembersAreRefusedOnEveryRoute) {
  Team team;
  const varn::S3Config bucket = backuptest::freshBucket("refused");
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/api/storage"},          {"PUT", "/api/storage"},      {"DELETE", "/api/storage"},
      {"POST", "/api/storage/test"},    {"POST", "/api/backup/init"}, {"PUT", "/api/backup/config"},
      {"DELETE", "/api/backup/config"}, {"POST", "/api/backup"},      {"GET", "/api/backups"},
  };
  for (const auto& [method, path] : routes) {
    HttpResult r = team.call(method, path, credentialsBody(bucket), team.member);
    EXPECT_EQ(r.status, 403) << method << " " << path << ": " << r.body;
    EXPECT_EQ(r.errorText(), kAdminOnly) << method << " " << path;
  }
  EXPECT_FALSE(fs::exists(fs::path(team.data) / "varn.json"));
  EXPECT_FALSE(fs::exists(fs::path(team.data) / "backup.json"));
}

TEST(BackupOverHttp, SetUpScheduleRunListAndForget) {
  Team team;
  const varn::S3Config build = backuptest::freshBucket("shared-http");
  ASSERT_EQ(team.call("PUT", "/api/storage", credentialsBody(build)).status, 200);

  HttpResult r = team.call("POST", "/api/backup/init", R"({"mode": "shared"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["prefix"].asString(), "backups/");
  EXPECT_EQ(r.json()["key"].asString().size(), 64u);
  EXPECT_EQ(backuptest::fileMode(fs::path(team.data) / "backup.key"), 0600u);
  EXPECT_EQ(backuptest::fileMode(fs::path(team.data) / "backup.json"), 0600u);
  r = team.call("POST", "/api/backup/init", R"({"mode": "shared"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.errorText(), "backups are already configured - remove the configuration first");

  r = team.call("PUT", "/api/backup/config", R"({"daily_at": "03:00", "keep": 2})");
  ASSERT_EQ(r.status, 200) << r.body;
  r = team.call("PUT", "/api/backup/config", R"({"daily_at": "25:00"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.errorText(), "daily_at must be HH:MM or empty");

  r = team.call("POST", "/api/backup");
  ASSERT_EQ(r.status, 202) << r.body;
  const std::string snapshot = r.json()["snapshot"].asString();
  EXPECT_EQ(snapshot.size(), 20u);
  Json::Value list = team.waitForLastRun();
  EXPECT_TRUE(list["last"]["ok"].asBool()) << list.toStyledString();
  EXPECT_EQ(list["last"]["snapshot"].asString(), snapshot);
  EXPECT_TRUE(list["shared"].asBool());
  EXPECT_EQ(list["schedule"]["daily_at"].asString(), "03:00");
  EXPECT_EQ(list["schedule"]["keep"].asInt(), 2);
  ASSERT_EQ(list["snapshots"].size(), 1u) << list.toStyledString();
  EXPECT_EQ(list["snapshots"][0]["name"].asString(), snapshot);
  EXPECT_GT(list["snapshots"][0]["files"].asInt64(), 0);
  for (const std::string& key : backuptest::botoKeys(build.bucket, "backups/")) {
    EXPECT_TRUE(key.rfind("backups/channels/", 0) == 0 || key.rfind("backups/chunks/", 0) == 0)
        << key;
  }

  r = team.call("DELETE", "/api/backup/config");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.json()["configured"].asBool());
  EXPECT_FALSE(fs::exists(fs::path(team.data) / "backup.json"));
  EXPECT_TRUE(fs::exists(fs::path(team.data) / "backup.key"));
  r = team.call("POST", "/api/backup");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.errorText(), "backups not configured - run: quillbeckd backup init ...");
}

// Backups of a server that keeps receiving writes: four writers each create
// users one after another and then record the last one in a ledger user's
// profile, while runs follow one another. Every run completes, and every
// snapshot restores to one moment of the directory: for each writer, its
// users without a gap, and the ledger at the last of them or one behind.
// The writers have an allowance of writes for each run (some before it
// starts, the rest while it is under way), so the directory grows by the
// same amount however slowly the runs go on a loaded machine.
TEST(BackupOverHttp, RunsBesideBusyWritersCompleteAndRestoreOneMoment) {
  Team team;
  team.initSeparate();
  constexpr int kWriters = 4;
  constexpr int kRuns = 4;
  auto writerUser = [](int w, int k) { return "w" + std::to_string(w) + "-" + std::to_string(k); };
  for (int w = 0; w < kWriters; ++w) {
    ASSERT_EQ(team.call("POST", "/api/users/ledger-" + std::to_string(w)).status, 200);
  }
  constexpr int kBeforeRun = 20;
  constexpr int kDuringRun = 200;
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::atomic<int> allowed{0};
  std::atomic<int> ended{0};
  // A change refused with 503 (its lock not had in time) changed nothing
  // and is sent again after a pause, as its Retry-After asks.
  auto change = [&](const std::string& path) {
    HttpResult r = team.call("POST", path);
    while (r.status == 503) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      r = team.call("POST", path);
    }
    return r;
  };
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int k = 0; !stop; ++k) {
        while (!stop && written.load() >= allowed.load()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (stop) break;
        HttpResult made = change("/api/users/" + writerUser(w, k));
        EXPECT_EQ(made.status, 200) << made.body;
        HttpResult noted = change("/api/users/ledger-" + std::to_string(w) +
                                  "/profile?display_name=" + std::to_string(k));
        EXPECT_EQ(noted.status, 200) << noted.body;
        if (made.status != 200 || noted.status != 200) break;
        ++written;
      }
      ++ended;
    });
  }
  std::vector<std::string> snapshots;
  for (int run = 0; run < kRuns; ++run) {
    // Each run under way while writes go on, with a name of its own (the
    // names count seconds).
    const int before = written.load();
    allowed = before + kBeforeRun + kDuringRun;
    while (written.load() < before + kBeforeRun && ended.load() < kWriters) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    while (!snapshots.empty() && server::newSnapshotName() == snapshots.back()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    HttpResult started = team.call("POST", "/api/backup");
    ASSERT_EQ(started.status, 202) << started.body;
    const std::string snapshot = started.json()["snapshot"].asString();
    const Json::Value list = team.waitForLastRun(snapshot);
    EXPECT_TRUE(list["last"]["ok"].asBool()) << run << ": " << list["last"].toStyledString();
    snapshots.push_back(snapshot);
    allowed = 0;
  }
  stop = true;
  for (std::thread& t : writers) t.join();
  EXPECT_GE(written.load(), kRuns * kBeforeRun);

  const fs::path data = team.data;
  for (const std::string& snapshot : snapshots) {
    qbtest::TempDir target("backup-busy");
    const fs::path restored = target / "data";
    qbtest::RunResult r = backuptest::runCommand(
        {"restore", snapshot, "--data-dir", restored.string(), "--key",
         (data / "backup.key").string(), "--from", (data / "backup.json").string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::set<int>> made(kWriters);
    for (const auto& entry : fs::directory_iterator(restored / "users")) {
      const std::string name = entry.path().stem().string();
      Json::Value user;
      ASSERT_TRUE(server::parseJsonText(qbtest::readFile(entry.path()), user)) << name;
      if (name.size() < 4 || name[0] != 'w' || name.find('-') == std::string::npos) continue;
      made[std::stoi(name.substr(1))].insert(std::stoi(name.substr(name.find('-') + 1)));
    }
    for (int w = 0; w < kWriters; ++w) {
      const int count = static_cast<int>(made[w].size());
      EXPECT_TRUE(count == 0 || *made[w].rbegin() == count - 1)
          << snapshot << ": writer " << w << " has a gap among its " << count << " users";
      Json::Value ledger;
      ASSERT_TRUE(server::parseJsonText(
          qbtest::readFile(restored / "users" / ("ledger-" + std::to_string(w) + ".json")),
          ledger));
      const std::string noted = ledger["display_name"].asString();
      const int last = noted.empty() ? -1 : std::stoi(noted);
      EXPECT_TRUE(last == count - 1 || last == count - 2)
          << snapshot << ": writer " << w << " made " << count << " users, its ledger says "
          << last;
    }
    // No frozen copy of a run stays behind in the data directory or its
    // snapshot.
    for (const fs::path& dir : {data, restored}) {
      for (const auto& entry : fs::directory_iterator(dir)) {
        EXPECT_FALSE(server::isFrozenCopyName(entry.path().filename().string())) << entry.path();
      }
    }
  }
}

// A listening socket that accepts connections and never answers.
struct SilentEndpoint {
  int fd = -1;
  int port = 0;
  SilentEndpoint() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    port = ntohs(addr.sin_port);
  }
  ~SilentEndpoint() { ::close(fd); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  // Waits for the first connection; its socket, or -1 at the timeout.
  int accepted(std::chrono::seconds timeout) const {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count() * 1000)) != 1) return -1;
    return ::accept(fd, nullptr, nullptr);
  }
};

TEST(BackupOverHttp, AnOfflineBackupHoldingTheDataDirectoryTurnsRequestsAway) {
  Team team;
  team.initSeparate();
  // The offline run's bucket accepts its connection and never answers, so
  // the run holds the data directory's lock until the endpoint goes.
  auto silent = std::make_unique<SilentEndpoint>();
  Json::Value settings = qbserver::readDocument(team.data, "backup.json");
  settings["endpoint"] = silent->url();
  qbserver::writeDocument(team.data, "backup.json", settings);

  qbtest::RunResult offline;
  std::thread run([&] { offline = backuptest::runCommand({"backup", "--data-dir", team.data}); });
  const int connection = silent->accepted(std::chrono::seconds(60));
  ASSERT_GE(connection, 0) << "the offline backup never reached its bucket";

  HttpResult r = team.call("POST", "/api/backup");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(r.errorText(), "a backup is already running");
  EXPECT_FALSE(team.call("GET", "/api/backups").json()["running"].asBool());
  qbtest::RunResult second = backuptest::runCommand({"backup", "--data-dir", team.data});
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_EQ(second.err, "backup failed: a backup is already running\n");
  second = backuptest::runCommand({"backup", "prune", "--keep", "1", "--data-dir", team.data});
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_EQ(second.err, "backup prune: a backup is already running\n");

  ::close(connection);
  silent.reset();
  run.join();
  EXPECT_EQ(offline.exitCode, 1);
  EXPECT_EQ(offline.err.rfind("backup failed: ", 0), 0u) << offline.err;
}

TEST(BackupOverHttp, ConcurrentScheduleChangesKeepEachOther) {
  Team team;
  team.initSeparate();
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(team.call("PUT", "/api/backup/config", R"({"daily_at": "", "keep": 0})").status, 200);
    char time[8];
    std::snprintf(time, sizeof time, "%02d:%02d", round % 24, (round * 7) % 60);
    const std::string timeBody = std::string(R"({"daily_at": ")") + time + "\"}";
    const std::string keepBody = R"({"keep": )" + std::to_string(round + 1) + "}";
    std::vector<long> statuses(8, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        statuses[i] = team.call("PUT", "/api/backup/config", i % 2 ? timeBody : keepBody).status;
      });
    }
    for (std::thread& t : threads) t.join();
    for (long status : statuses) EXPECT_EQ(status, 200);
    Json::Value stored = qbserver::readDocument(team.data, "backup.json");
    ASSERT_EQ(stored["daily_at"].asString(), time) << "round " << round;
    ASSERT_EQ(stored["keep"].asInt(), round + 1) << "round " << round;
  }
}

// A server told to stop while a run is under way lets the run finish: the
// snapshot it announced is complete in the bucket and recorded as done.
TEST(BackupOverHttp, AStoppedServerFinishesTheRunUnderWay) {
  Team team;
  const varn::S3Config bucket = team.initSeparate();
  // Enough data that the run is still under way when the stop arrives.
  qbtest::writeFile(fs::path(team.data) / "builds/big/files/a.bin",
                    qbtest::randomBytes(48u << 20, 11));
  HttpResult started = team.call("POST", "/api/backup");
  ASSERT_EQ(started.status, 202) << started.body;
  const std::string snapshot = started.json()["snapshot"].asString();
  ASSERT_TRUE(team.call("GET", "/api/backups").json()["running"].asBool());
  ASSERT_EQ(::kill(team.server->pid(), SIGTERM), 0);
  // Until the process has ended.
  while (team.server->running()) std::this_thread::sleep_for(std::chrono::milliseconds(20));

  server::BackupState state;
  ASSERT_TRUE(server::loadBackupState(team.data, state)) << "no run was recorded";
  EXPECT_EQ(state.snapshot, snapshot);
  EXPECT_TRUE(state.ok) << state.error;
  std::string err;
  const std::string key = qbtest::readFile(fs::path(team.data) / "backup.key").substr(0, 64);
  auto store = server::openBackupStore(bucket, key, err, "");
  ASSERT_TRUE(store) << err;
  server::SnapshotStats stats;
  EXPECT_EQ(server::readSnapshotStats(*store, snapshot, stats, err), server::ManifestRead::Ok)
      << err;
  EXPECT_GE(stats.totalBytes, 48 << 20);
}

// Starts a backup and waits for its result; a run that met a snapshot of
// its second (a run in the same second as the one before) is started again.
Json::Value backUp(const Team& team) {
  while (true) {
    HttpResult r = team.call("POST", "/api/backup");
    EXPECT_EQ(r.status, 202) << r.body;
    if (r.status != 202) return Json::Value();
    Json::Value list = team.waitForLastRun(r.json()["snapshot"].asString());
    if (list["last"]["error"].asString().find("is already in the bucket") == std::string::npos) {
      return list;
    }
  }
}

// The disaster path: the data dir is gone, the snapshot is restored into a
// new folder with the key and the bucket's credentials, and the server
// started there backs up again into the same bucket.
TEST(BackupOverHttp, ARestoreOnANewMachineBacksUpAgain) {
  Team team;
  const varn::S3Config bucket = backuptest::freshBucket("newmachine");
  Json::Value body = backuptest::credentialsJson(bucket);
  body["mode"] = "separate";
  HttpResult init = team.call("POST", "/api/backup/init", body.toStyledString());
  ASSERT_EQ(init.status, 200) << init.body;
  const std::string key = init.json()["key"].asString();
  Json::Value first = backUp(team);
  ASSERT_TRUE(first["last"]["ok"].asBool()) << first.toStyledString();
  const std::string snapshot = first["last"]["snapshot"].asString();
  team.server.reset();

  // The old folder is not on the new machine.
  fs::rename(team.data, team.root / "old-machine");
  const fs::path fresh = team.root / "new-machine";
  qbtest::RunResult r =
      backuptest::runCommand({"restore", snapshot, "--data-dir", fresh.string(), "--key", key,
                              "--endpoint", bucket.endpoint, "--bucket", bucket.bucket,
                              "--access-key", bucket.accessKey, "--secret-key", bucket.secretKey});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string keyFile = (fresh / "backup.key").string();
  Json::Value settings;
  ASSERT_TRUE(server::loadJsonDocument(fresh / "backup.json", settings));
  EXPECT_EQ(settings["key_file"].asString(), keyFile);
  EXPECT_NE(r.out.find("backup.json's key_file now names " + keyFile), std::string::npos) << r.out;

  qbserver::Server::Options options;
  options.dataDir = fresh.string();
  team.server = std::make_unique<qbserver::Server>(options);
  Json::Value second = backUp(team);
  EXPECT_TRUE(second["last"]["ok"].asBool()) << second.toStyledString();
  EXPECT_EQ(second["snapshots"].size(), 2u) << second.toStyledString();

  // Without its key file a run is refused before its snapshot: the result
  // says the key is missing, and so does the listing.
  fs::remove(fresh / "backup.key");
  const std::string missing = "the backup key file " + keyFile +
                              " is missing - backup.json's key_file must name this machine's "
                              "copy of the key";
  Json::Value failed = backUp(team);
  EXPECT_FALSE(failed["last"]["ok"].asBool()) << failed.toStyledString();
  EXPECT_EQ(failed["last"]["error"].asString(), missing);
  EXPECT_EQ(failed["error"].asString(), missing);

  // A restore of a name the bucket does not hold says where its snapshots are.
  struct Miss {
    std::string prefix;
    std::string says;
  };
  const std::string newest = second["last"]["snapshot"].asString();
  const std::vector<Miss> misses = {
      {"", "there is no snapshot snap-20000101-000000 in bucket '" + bucket.bucket +
               "' - it holds 2 snapshot(s), the newest " + newest},
      {"backups/", "there is no snapshot snap-20000101-000000 in bucket '" + bucket.bucket +
                       "' under 'backups/' - the bucket holds its backups under no prefix: 2 "
                       "snapshot(s), the newest " +
                       newest + " - restore with no --prefix"},
  };
  for (const Miss& miss : misses) {
    r = backuptest::runCommand(
        {"restore", "snap-20000101-000000", "--data-dir", (team.root / "nothing").string(), "--key",
         key, "--endpoint", bucket.endpoint, "--bucket", bucket.bucket, "--access-key",
         bucket.accessKey, "--secret-key", bucket.secretKey, "--prefix", miss.prefix});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "restore failed: " + miss.says + "\n");
    EXPECT_FALSE(fs::exists(team.root / "nothing"));
  }
}

// Settings that are there but cannot be read are told as such, never as
// settings that are not there: by the listing, by a backup asked for, and by
// the schedule, which records the skipped day.
TEST(BackupOverHttp, SettingsThatCannotBeReadAreToldAndTheDayIsRecordedSkipped) {
  const std::time_t at3 = 1788490800;  // 2026-09-04 03:00:00 UTC
  Team team({"TZ=UTC"}, {"--test-tick-ms", "100", "--test-backup-clock", std::to_string(at3)});
  team.initSeparate();
  const fs::path settings = fs::path(team.data) / "backup.json";
  qbtest::writeFile(settings, "{\"daily_at\": \"03:00\", ");  // cut short by a hand edit
  const std::string unreadable =
      settings.string() + " cannot be read (not valid JSON) - fix or remove it";

  HttpResult asked = team.call("POST", "/api/backup");
  EXPECT_EQ(asked.status, 503);
  EXPECT_EQ(asked.errorText(), unreadable);
  HttpResult listed = team.call("GET", "/api/backups");
  EXPECT_EQ(listed.status, 500);
  EXPECT_EQ(listed.errorText().rfind("backup.json cannot be read (not JSON", 0), 0u) << listed.body;

  // The timer's next tick skips the day: once in the log, and as the last
  // result once the settings read again.
  const std::string logged = "scheduled backup skipped: " + unreadable;
  // The line is logged just before the result is written: wait for both.
  server::BackupState state;
  while (team.server->output().find(logged) == std::string::npos ||
         !server::loadBackupState(team.data, state) || state.error != logged) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(state.ok);
  const std::string output = team.server->output();
  EXPECT_EQ(output.find(logged), output.rfind(logged)) << "told once a day";

  // Settings that read as JSON but lack a member or hold one of another
  // type configure nothing, and the listing says what is wrong with them; a
  // schedule of another type is no schedule either (the scheduler skips the
  // day with the same words), and is never shown as "keep 0".
  struct Damage {
    const char* member;
    Json::Value value;  // null: the member is removed
    std::string says;
    bool configured = false;
  };
  const std::vector<Damage> damages = {
      {"key_file", Json::Value(5), "backup.json: key_file must be a string"},
      {"secret_key", Json::Value(), "backup.json missing endpoint/bucket/access_key/secret_key"},
      {"keep", Json::Value("three"), "backup.json: keep must be an integer", true},
      {"daily_at", Json::Value(300), "backup.json: daily_at must be a string", true},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.member);
    Json::Value doc = backuptest::credentialsJson(backuptest::freshBucket("damaged"));
    doc["key_file"] = (fs::path(team.data) / "backup.key").string();
    if (d.value.isNull()) {
      doc.removeMember(d.member);
    } else {
      doc[d.member] = d.value;
    }
    ASSERT_TRUE(server::writeJsonDocument(settings, doc, server::kSecretFileMode));
    listed = team.call("GET", "/api/backups");
    EXPECT_EQ(listed.status, 200) << listed.body;
    EXPECT_EQ(listed.json()["configured"].asBool(), d.configured);
    EXPECT_EQ(listed.json()["error"].asString(), d.says) << listed.body;
    server::BackupSchedule schedule;
    std::string scheduleErr;
    if (!server::loadBackupSchedule(team.data, schedule, &scheduleErr)) {
      EXPECT_EQ(scheduleErr, d.says) << "what the scheduler records";
    }
  }
}

// A run whose result backup-state.json cannot take (the disk took no more)
// is still the last result shown, with why it is not recorded, and the log
// says so; the file keeps the result before it.
TEST(BackupOverHttp, AResultTheDiskCannotTakeIsShownAndLogged) {
  Team team;
  team.initSeparate();
  const Json::Value first = backUp(team);
  ASSERT_TRUE(first["last"]["ok"].asBool()) << first.toStyledString();
  team.server.reset();
  qbserver::Server::Options options;
  options.dataDir = team.data;
  // Only the server's own files may not grow: what it prints reaches the
  // harness's file through a pipe.
  options.wrapper = {"bash", "-c",
                     "trap '' XFSZ; exec > >(cat) 2>&1; exec prlimit --fsize=0 -- \"$0\" \"$@\""};
  team.server = std::make_unique<qbserver::Server>(options);

  auto waitUntilIdle = [&team] {
    Json::Value list;
    do {
      list = team.call("GET", "/api/backups").json();
    } while (list["running"].asBool());
    return list;
  };
  // A run of a later second than the first, so that its name is another.
  std::string snapshot;
  while (true) {
    const HttpResult asked = team.call("POST", "/api/backup");
    ASSERT_EQ(asked.status, 202) << asked.body;
    snapshot = asked.json()["snapshot"].asString();
    if (snapshot != first["last"]["snapshot"].asString()) break;
    waitUntilIdle();
  }
  const Json::Value list = waitUntilIdle();
  const std::string unrecorded = "the result could not be recorded in " +
                                 (fs::path(team.data) / "backup-state.json").string() +
                                 ": no space left on the server's disk";
  EXPECT_EQ(list["last"]["snapshot"].asString(), snapshot) << list.toStyledString();
  EXPECT_EQ(list["last"]["error"].asString(), unrecorded);
  bool listed = false;
  for (const Json::Value& s : list["snapshots"]) listed = listed || s["name"] == snapshot;
  EXPECT_EQ(list["last"]["ok"].asBool(), listed) << list.toStyledString();
  // (told before the run gives its running flag back)
  EXPECT_NE(team.server->output().find("backup " + snapshot), std::string::npos);
  EXPECT_NE(team.server->output().find("; " + unrecorded + "\n"), std::string::npos)
      << team.server->output();
  server::BackupState state;
  ASSERT_TRUE(server::loadBackupState(team.data, state));
  EXPECT_EQ(state.snapshot, first["last"]["snapshot"].asString());
}

TEST(BackupOverHttp, TheDaemonsTimerStartsTheScheduledRunOnItsMinute) {
  // 2026-09-04 03:00:00 UTC, the schedule's clock; the timer runs every 100 ms.
  const std::time_t at3 = 1788490800;
  Team team({"TZ=UTC"}, {"--test-tick-ms", "100", "--test-backup-clock", std::to_string(at3)});
  team.initSeparate();
  ASSERT_EQ(team.call("PUT", "/api/backup/config", R"({"daily_at": "03:00", "keep": 3})").status,
            200);
  Json::Value list = team.waitForLastRun();
  EXPECT_TRUE(list["last"]["ok"].asBool()) << list.toStyledString();
  EXPECT_EQ(list["last"]["snapshot"].asString(), "snap-20260904-030000");
  ASSERT_EQ(list["snapshots"].size(), 1u) << list.toStyledString();
  EXPECT_EQ(list["snapshots"][0]["name"].asString(), "snap-20260904-030000");
  EXPECT_NE(team.server->output().find("scheduled backup snap-20260904-030000 done"),
            std::string::npos)
      << team.server->output();
}

}  // namespace
