// Server set-up from the command line against the real quillbeckd with moto
// as the build and backup bucket: build storage, backups and their schedule;
// and a whole team session from the first group to a retired subscription.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QRegularExpression>
#include <chrono>

#include "cli_testing.h"

namespace {

namespace fs = std::filesystem;
using qbcli::Cli;
using qbtest::RunResult;

// GoogleTest builds a new fixture for each test, so a Team, its server and the admin's Cli are not
// carried from one test to the next. Tests drive the server through run() and then check what it
// holds with get(), which does not go through the command line.
class CliSetup : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an admin
  // Cli that has no server.
  void SetUp() override { ASSERT_TRUE(admin_.useServer(server_, team_.adminToken())); }
  // Asks the server's API directly, so a test can tell what a command did from what it printed.
  Json::Value get(const std::string& path) { return team_.call("GET", path).json(); }
  // The list ends with "-" as the secret key, so whoever passes it must also give run() the secret
  // as input. The access key ends in 1234, the part that "storage show" prints.
  std::vector<std::string> bucketOptions(const std::string& bucket) const {
    return {"--endpoint", s3_.endpoint,   "--region",        s3_.region,     "--bucket",
            bucket,       "--access-key", "AKIDEXAMPLE1234", "--secret-key", "-"};
  }
  // The extra options go after the words of the command. The exit code is left to the caller,
  // because many runs here are meant to fail.
  RunResult run(std::vector<std::string> args, const std::vector<std::string>& more = {},
                const std::string& input = "") {
    args.insert(args.end(), more.begin(), more.end());
    return admin_.run(args, {}, input);
  }
  // Asks for the backup status until no backup runs; the last answer.
  Json::Value settledBackups() {
    // The steady clock keeps the limit at 120 seconds even if the system time is changed
    // meanwhile.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    Json::Value status = get("/api/backups");
    // There is no pause between two requests. When the time is up, the status returned still says
    // "running", so callers must check last.ok and not take the return itself as success.
    while (status["running"].asBool() && std::chrono::steady_clock::now() < until) {
      status = get("/api/backups");
    }
    return status;
  }

  qbclient::Team team_;
  Cli admin_;
  qbtest::S3Server s3_ = qbtest::motoServer();
  // Members are initialised in the order of their declaration, so this one must stay below team_,
  // whose URL it reads.
  std::string server_ = team_.url().toStdString();
};

TEST_F(CliSetup, BuildStorage) {
  // "storage show" puts up with a word left over and exits with 0, while "storage forget x"
  // further down is refused.
  RunResult r = run({"storage", "show", "ignored"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "Build storage: not configured on " + server_ + "\n");
  const std::string bucket = qbtest::makeBucket("qbclistore");

  // The secret comes from standard input and is never shown again.
  r = run({"storage", "set"}, bucketOptions(bucket), "s3cr3t-key\n");
  // The rest of the test works on this saved bucket, so a failure ends it here.
  ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
  EXPECT_EQ(r.out, "Build storage connected: bucket '" + bucket + "'\n");
  // The command's output does not prove that the secret arrived. The settings file in the server's
  // data directory does.
  const std::string varn = qbtest::readFile(fs::path(team_.dataDir()) / "varn.json");
  EXPECT_NE(varn.find("s3cr3t-key"), std::string::npos);
  r = run({"storage", "show"});
  // Only the end of the access key is printed: AKIDEXAMPLE1234 becomes "...1234".
  EXPECT_EQ(r.out, "Build storage on " + server_ + ":\n  endpoint: " + s3_.endpoint +
                       "\n  region:   " + s3_.region + "\n  bucket:   " + bucket +
                       "\n  key:      ...1234\n");
  r = run({"storage", "show", "--json"});
  EXPECT_EQ(qbcli::jsonLine(r.out)["bucket"].toString().toStdString(), bucket);
  EXPECT_EQ(r.out.find("s3cr3t"), std::string::npos);

  // Without options the saved bucket is tested. With a full set of options, as in the next run,
  // the bucket named there is tested and the saved one stays, which the check after the cases
  // confirms.
  r = run({"storage", "test"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Bucket reachable: '" + bucket + "'\n");
  const std::string other = qbtest::makeBucket("qbclitest");
  r = run({"storage", "test"}, bucketOptions(other), "k\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Bucket reachable: '" + other + "'\n");

  // err is the start of the expected error text, not all of it. An entry with a blank line in it
  // also marks a usage error, for which standard output is checked too.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // Code 1 stands for a command line refused for its words or input, code 2 for a refusal that
  // came from the server with an HTTP status.
  const std::vector<Case> cases = {
      {{"storage", "set", "--endpoint", s3_.endpoint, "--bucket", bucket, "--access-key", "a"},
       1,
       "storage set needs --endpoint --bucket --access-key --secret-key\n"},
      {{"storage", "set", "--endpoint", s3_.endpoint, "--bucket", "no-such-bucket-x",
        "--access-key", "a", "--secret-key", "s"},
       2,
       "storage set failed (HTTP 400): "},
      // Bucket options without an endpoint would test the saved bucket.
      {{"storage", "test", "--bucket", other}, 1, "storage test of a bucket needs --endpoint\n"},
      {{"storage", "set", "--endpoint", s3_.endpoint, "--bucket", bucket, "--access-key", "a",
        "--secret-key", "-"},
       1,
       "no secret-key on standard input\n"},
      {{"storage"}, 1, "storage: missing one of: show, test, set, forget, init\n\n"},
      {{"storage", "frob"},
       1,
       "storage: unknown word 'frob' (one of: show, test, set, forget, init)\n\n"},
      {{"storage", "forget", "x"}, 1, "storage forget: unexpected argument 'x'\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    r = run(c.args);
    EXPECT_EQ(r.exitCode, c.code);
    // rfind with position 0 looks at the start of the text only, so the server's own words after
    // "(HTTP 400): " may vary.
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    // A usage error shows the lines of the storage commands.
    if (c.err.find("\n\n") != std::string::npos) {
      // The number of words picks the expected help: "storage" and "storage frob" have at most two
      // and show the whole group, while "storage forget x" has three and shows the lines of
      // "storage forget".
      EXPECT_EQ(r.out, qbcli::usageOf(c.args.size() > 2 ? "storage forget" : "storage"));
    }
  }
  // A refused "set" must not replace the saved settings, not even the one that reached the server
  // with no-such-bucket-x.
  EXPECT_EQ(get("/api/storage")["bucket"].asString(), bucket);

  // --json makes no difference to this command: the answer is still the plain line.
  r = run({"storage", "forget", "--json"});
  EXPECT_EQ(r.out, "Build storage forgotten on " + server_ + "\n");
  EXPECT_FALSE(get("/api/storage")["configured"].asBool());
}

// The steps build on each other: refusals while nothing is configured, then init, the schedule,
// one backup and its report, and forget at the end.
TEST_F(CliSetup, Backups) {
  // Asking for the status of an unconfigured server is no error, but starting a backup there fails
  // with 503.
  RunResult r = run({"backups"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Backups are not configured on " + server_ +
                       " (on the server: quillbeckd backup init ...)\n");
  r = run({"backup"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err.rfind("backup failed (HTTP 503): ", 0), 0u) << r.err;

  const std::string bucket = qbtest::makeBucket("qbclibackup");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"backup", "init", "--shared", "--region", "x"}, 1, "--shared takes no bucket options\n"},
      {{"backup", "init", "--region", "r", "--endpoint", s3_.endpoint, "--bucket", bucket,
        "--access-key", "a"},
       1,
       "backup init needs --shared or --endpoint --bucket --access-key --secret-key\n"},
      {{"backup", "init"},
       1,
       "backup init needs --shared or --endpoint --bucket --access-key --secret-key\n"},
      {{"backup", "schedule", "03:00", "--keep", "-1"}, 1, "--keep must be a number >= 0\n"},
      {{"backup", "schedule", "03:00", "--keep", "two"}, 1, "--keep must be a number >= 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    r = run(c.args);
    EXPECT_EQ(r.exitCode, c.code);
    // Unlike the storage cases, these messages come whole from the command line and hold no server
    // text, so they are compared in full.
    EXPECT_EQ(r.err, c.err);
  }
  // None of the refused "backup init" runs may have set a target, or the real init below would
  // meet a 409.
  EXPECT_FALSE(get("/api/backups")["configured"].asBool());

  // The key is shown once, in the JSON answer only under --json.
  r = run({"backup", "init", "--json"}, bucketOptions(bucket), "backup-secret\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const QJsonObject init = qbcli::jsonLine(r.out);
  EXPECT_EQ(init["bucket"].toString().toStdString(), bucket);
  EXPECT_EQ(init["mode"].toString(), "separate");
  EXPECT_GE(init["key"].toString().size(), 32);
  // The options are complete without --region, so this run gets as far as the server. It is
  // refused there because a target is already set, and "backup forget" has not run yet.
  r = run({"backup", "init", "--endpoint", s3_.endpoint, "--bucket", bucket, "--access-key", "a",
           "--secret-key", "b"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err.rfind("backup init failed (HTTP 409): ", 0), 0u) << r.err;

  // The word is taken in upper case as well.
  r = run({"backup", "schedule", "OFF"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Scheduled backups: off, no pruning\n");
  r = run({"backup", "schedule", "03:00", "--keep", "7"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Scheduled backups: daily at 03:00 (server time), keep 7 snapshot(s)\n");
  EXPECT_EQ(get("/api/backups")["schedule"]["keep"].asInt(), 7);
  r = run({"backup", "schedule", "04:30"});  // keep stays
  EXPECT_EQ(r.out, "Scheduled backups: daily at 04:30 (server time), keep 7 snapshot(s)\n");
  // Zero switches pruning off. This run also puts the time back to 03:00, which the report further
  // down expects.
  r = run({"backup", "schedule", "03:00", "--keep", "0"});
  EXPECT_EQ(r.out, "Scheduled backups: daily at 03:00 (server time), no pruning\n");
  // The command line passes the time on unchecked and the server refuses it. The schedule stays at
  // 03:00, as the later report shows.
  r = run({"backup", "schedule", "25:99"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err.rfind("backup schedule failed (HTTP 400): ", 0), 0u) << r.err;

  r = run({"backup"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The snapshot's name is not known beforehand, so it is captured from the answer and then looked
  // for in the report.
  const QRegularExpression started(
      "^Backup started: (\\S+)  \\(runs on the server; 'quillbeck "
      "backups' shows the result\\)\n$");
  const auto match = started.match(QString::fromStdString(r.out));
  ASSERT_TRUE(match.hasMatch()) << r.out;
  const std::string snapshot = match.captured(1).toStdString();
  // The command returns as soon as the backup has started, so the test has to wait before it can
  // check the result.
  const Json::Value status = settledBackups();
  ASSERT_TRUE(status["last"]["ok"].asBool()) << status.toStyledString();
  const Json::Value snap = status["snapshots"][0];
  r = run({"backups"});
  // File count, bytes and finishing time differ from run to run, so the expected text takes them
  // from the API's answer. This also shows that both views agree.
  EXPECT_EQ(r.out, "Backup bucket: " + bucket +
                       "\nSchedule: daily at 03:00 (server time), no pruning\nLast: " + snapshot +
                       "  ok  " + status["last"]["finished_at"].asString() + "\n  " + snapshot +
                       "  " + std::to_string(snap["files"].asInt64()) + " file(s), " +
                       std::to_string(snap["bytes"].asInt64()) + " bytes\n1 snapshot(s)\n");
  EXPECT_EQ(snap["name"].asString(), snapshot);

  // "backup forget" ignores the extra word and --json, where "storage forget" refuses an extra
  // word.
  r = run({"backup", "forget", "extra", "--json"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "Backup target forgotten on " + server_ + " (key file and snapshots untouched)\n");
  EXPECT_FALSE(get("/api/backups")["configured"].asBool());
}

// The whole life of a team member's machine, driven by the commands alone.
TEST_F(CliSetup, TeamSessionEndToEnd) {
  qbtest::TempDir work("qbcliteam");
  // Runs a command that must succeed. EXPECT does not stop the test, so the result is returned
  // even after a failure and callers assert where later steps need it.
  auto ok = [&](Cli& cli, const std::vector<std::string>& args, const std::string& input = "") {
    RunResult r = cli.run(args, {}, input);
    // 1 % size keeps the index in range: a single word such as "sync" gives 1 % 1 = 0 and is named
    // twice, longer commands give 1.
    EXPECT_EQ(r.exitCode, 0) << args.front() << " " << args.at(1 % args.size()) << ": " << r.err;
    return r;
  };
  // The admin sets the server up and invites ann.
  const std::string bucket = qbtest::makeBucket("qbcliteam");
  ok(admin_,
     {"storage", "set", "--endpoint", s3_.endpoint, "--bucket", bucket, "--access-key",
      "AKIDTEAM9876", "--secret-key", "-"},
     "team-secret\n");
  // With --shared no bucket is named. The backup report at the end must therefore show the bucket
  // of the build storage, so the storage has to be set first.
  ok(admin_, {"backup", "init", "--shared"});
  ok(admin_, {"group", "create", "eng"});
  ok(admin_, {"channel", "create", "game"});
  ok(admin_, {"channel", "create", "tools"});
  ok(admin_, {"group", "assign-channel", "eng", "game"});
  ok(admin_, {"group", "assign-channel", "eng", "tools"});
  ok(admin_, {"user", "create", "ann"});
  RunResult r = ok(admin_, {"invite", "create", "ann", "--groups", "eng", "--json"});
  const std::string code = qbcli::jsonLine(r.out)["code"].toString().toStdString();
  // Without a code the join below could not work, so the test ends here.
  ASSERT_FALSE(code.empty()) << r.out;

  // ann joins on a fresh machine.
  Cli ann;
  const std::string root = (work / "builds").string();
  r = ok(ann, {"join", server_, code, "--install-root", root});
  EXPECT_NE(r.out.find("subscribed 'game' (game @ " + server_ + ")\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("subscribed 'tools' (tools @ " + server_ + ")\n"), std::string::npos);
  // One subscription for each channel of the group eng, though ann named neither of them.
  EXPECT_EQ(ann.readConfig()["subscriptions"].toArray().size(), 2);

  // A build is pushed to game and promoted to tools; sync installs both.
  const std::map<std::string, std::string> files = {
      {"bin/game", qbtest::randomBytes(400000, 11)},
      {"data/level1.dat", qbtest::randomBytes(9000, 12)},
      {"readme.txt", "v1"}};
  qbclient::writeTree(work / "release", files);
  ok(admin_, {"push", (work / "release").string(), "--channel", "game", "--build", "v1"});
  // tools gets its build from game without a push of its own, and both folders must hold the same
  // files after one sync.
  ok(admin_, {"promote", "tools", "--from", "game"});
  r = ok(ann, {"sync"});
  EXPECT_EQ(qbclient::tree(fs::path(root) / "game"), files);
  EXPECT_EQ(qbclient::tree(fs::path(root) / "tools"), files);

  // tools is taken from the group: reconcile retires it, its files stay.
  ok(admin_, {"group", "unassign-channel", "eng", "tools"});
  r = ok(ann, {"reconcile"});
  EXPECT_EQ(r.out, "retired 'tools' (no longer assigned; files kept)\n");
  const QJsonArray subs = ann.readConfig()["subscriptions"].toArray();
  // The next line reads element 0, so the count has to be certain first.
  ASSERT_EQ(subs.size(), 1);
  EXPECT_EQ(subs.at(0).toObject()["channel"].toString(), "game");
  // The whole tree is compared, so a file removed or changed by the retirement would show up here.
  EXPECT_EQ(qbclient::tree(fs::path(root) / "tools"), files);

  // What the server holds, as the admin sees it.
  r = ok(admin_, {"backup"});
  // The report below is only settled once the backup has ended on the server.
  const Json::Value status = settledBackups();
  EXPECT_TRUE(status["last"]["ok"].asBool()) << status.toStyledString();
  r = ok(admin_, {"backups"});
  EXPECT_EQ(r.out.rfind("Backup bucket: " + bucket + "\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("Last: " + status["last"]["snapshot"].asString() + "  ok  "),
            std::string::npos);
  EXPECT_NE(r.out.find("\n1 snapshot(s)\n"), std::string::npos) << r.out;
  r = ok(admin_, {"storage", "show"});
  EXPECT_NE(r.out.find("  bucket:   " + bucket + "\n  key:      ...9876\n"), std::string::npos)
      << r.out;
  r = ok(admin_, {"sso", "show"});
  EXPECT_EQ(r.out, "SSO: not configured on " + server_ + "\n");
}

}  // namespace
