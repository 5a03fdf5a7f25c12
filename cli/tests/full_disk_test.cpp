// quillbeck on a disk that takes no more: a command that cannot save
// config.json says why and ends with 2, and the file stays byte for byte as
// it was; a sync that cannot record its build leaves the old record whole.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QProcess>
#include <cstring>

#include "cli_testing.h"
#include "qbtest/qt_process.h"

namespace {

namespace fs = std::filesystem;
using qbcli::Cli;
using qbtest::RunResult;

// What the system says of a write past the file-size limit.
const std::string kFull = std::strerror(EFBIG);

// The names in a folder that a failed write could have left behind.
std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".tmp") != std::string::npos) names.push_back(name);
  }
  return names;
}

QJsonObject storedConfig(const std::string& server) {
  QJsonArray subscriptions;
  for (int i = 0; i < 12; ++i) {
    subscriptions.append(QJsonObject{{"name", QString("game-%1").arg(i)},
                                     {"server", QString::fromStdString(server)},
                                     {"channel", QString("game-%1").arg(i)},
                                     {"dir", QString("/games/game-%1").arg(i)},
                                     {"token", "subscription-token"}});
  }
  return QJsonObject{{"schema_version", 2},
                     {"server", QString::fromStdString(server)},
                     {"token", "the-default-token"},
                     {"servers", QJsonArray{QJsonObject{{"server", QString::fromStdString(server)},
                                                        {"token", "server-token"},
                                                        {"install_root", "/games"}}}},
                     {"subscriptions", subscriptions}};
}

TEST(CliFullDisk, ASaveThatFailsKeepsConfigJsonAndEndsWithTwo) {
  Cli cli;
  cli.writeConfig(storedConfig("http://old.example"));
  const std::string before = qbtest::readFile(cli.configFile());
  const std::string message = "could not write " + cli.configFile() + ": " + kFull;

  struct Case {
    const char* label;
    long long limit;  // bytes a file may hold
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"config set server, nothing written", 0, {"config", "set", "server", "http://new.example"}},
      {"config set server, a part written", 200, {"config", "set", "server", "http://new.example"}},
      {"config set token", 0, {"config", "set", "token", "another-token"}},
      {"subscribe", 300, {"subscribe", "http://old.example", "tool", "--dir", "/games/tool"}},
      {"unsubscribe", 0, {"unsubscribe", "game-3"}},
      {"subscription set-interval", 0, {"subscription", "set-interval", "game-1", "manual"}},
      {"server set-root", 0, {"server", "set-root", "http://old.example", "/elsewhere"}},
      {"server set-token", 0, {"server", "set-token", "http://old.example", "t2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RunResult r = cli.runOnFullDisk(c.limit, c.args);
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_EQ(r.err, message + "\n");
    EXPECT_EQ(qbtest::readFile(cli.configFile()), before);
    EXPECT_EQ(leftovers(cli.config().dir().toStdString()), std::vector<std::string>{});

    std::vector<std::string> json = c.args;
    json.push_back("--json");
    r = cli.runOnFullDisk(c.limit, json);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(qbcli::jsonLine(r.out).value("error").toString().toStdString(), message);
    EXPECT_EQ(qbtest::readFile(cli.configFile()), before);
  }
  // The next command finds everything as it was.
  const RunResult r = cli.run({"config", "get", "server"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "http://old.example\n");
  EXPECT_FALSE(fs::exists(cli.configFile() + ".bad"));
}

TEST(CliFullDisk, ASyncThatCannotRecordItsBuildKeepsTheOldRecord) {
  qbclient::Team team;
  Cli cli;
  qbtest::TempDir work("qbclifull");
  const std::string dir = (work / "games" / "tool").string();
  const fs::path installed = work / "games" / ".quillbeck" / "tool.installed.json";
  team.publish("tool", "b1", {{"readme.txt", "first"}});
  RunResult r = cli.run(
      {"subscribe", team.url().toStdString(), "tool", "--dir", dir, "--token", team.token("mem")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = cli.run({"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string before = qbtest::readFile(installed);
  ASSERT_NE(before.find("\"b1\""), std::string::npos) << before;

  // The build's files fit; its records do not.
  team.publish("tool", "b2", {{"readme.txt", "second"}});
  r = cli.runOnFullDisk(40, {"sync"});
  EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
  EXPECT_EQ(qbtest::readFile(installed), before);
  EXPECT_EQ(leftovers(installed.parent_path()), std::vector<std::string>{});

  // With room again the next sync records what it installs.
  r = cli.run({"sync"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(qbtest::readFile(installed).find("\"b2\""), std::string::npos);
  EXPECT_EQ(qbtest::readFile(fs::path(dir) / "readme.txt"), "second");
}

// A sync whose staged record cannot be written, while a program holds the
// install folder: the sync does not promise that the update completes once
// the program ends (nothing would be staged for that), it says why it failed
// (exit 2) and leaves no staging folder, marker or record behind.
// quillbeck following the channel "tool" into work/games/tool, build b1
// installed, and a program that works in the install folder.
class CliFullDiskHeld : public ::testing::Test {
 protected:
  void SetUp() override {
    team.publish("tool", "b1", {{"readme.txt", "first"}});
    const RunResult r = cli.run({"subscribe", team.url().toStdString(), "tool", "--dir",
                                 dir.string(), "--token", team.token("mem")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(cli.run({"sync"}).exitCode, 0);
    holder.setWorkingDirectory(QString::fromStdString(dir.string()));
    qbtest::dieWithTest(holder);
    holder.start("sleep", {"600"});
    ASSERT_TRUE(holder.waitForStarted());
  }
  void endHolder() {
    holder.kill();
    holder.waitForFinished();
  }
  qbclient::Team team;
  Cli cli;
  qbtest::TempDir work{"qbcliheld"};
  const fs::path dir = work / "games" / "tool";
  const fs::path state = work / "games" / ".quillbeck";
  QProcess holder;
};

TEST_F(CliFullDiskHeld, ASyncThatCannotRecordItsStagedBuildStagesNothing) {
  // The build's files and the staging marker fit; the staged record does not.
  team.publish("tool", "b2", {{"readme.txt", "second"}});
  RunResult r = cli.runOnFullDisk(40, {"sync"});
  EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
  EXPECT_EQ(r.err, "'tool': could not write " + (state / "tool.staged.json").string() + ": " +
                       kFull + "\n");
  EXPECT_EQ(r.out.find("will complete once they are closed"), std::string::npos) << r.out;
  for (const char* item : {"tool.staged.json", "tool.staging", "tool.staging.build"}) {
    EXPECT_FALSE(fs::exists(state / item)) << item;
  }
  EXPECT_EQ(qbtest::readFile(dir / "readme.txt"), "first");
  EXPECT_EQ(leftovers(state), std::vector<std::string>{});

  endHolder();
  r = cli.run({"sync"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(qbtest::readFile(dir / "readme.txt"), "second");
}

// A build staged while a program held the install folder, retried on a full
// disk: the retry fails, but the complete staged build stays as it was, and
// once the program has ended the next sync swaps it in without fetching it
// again.
TEST_F(CliFullDiskHeld, ARetryOnAFullDiskKeepsTheStagedBuild) {
  team.publish("tool", "b2", {{"readme.txt", "second"}});
  ASSERT_EQ(cli.run({"sync"}).exitCode, 3);
  const auto staged = [&] {
    std::map<std::string, std::string> items;
    for (const char* item : {"tool.staged.json", "tool.staging.build", "tool.staging/readme.txt"})
      items[item] = fs::exists(state / item) ? qbtest::readFile(state / item) : "(missing)";
    return items;
  };
  const auto before = staged();
  ASSERT_EQ(before.at("tool.staging/readme.txt"), "second");

  RunResult r = cli.runOnFullDisk(0, {"sync"});
  EXPECT_NE(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(staged(), before);
  EXPECT_EQ(qbtest::readFile(dir / "readme.txt"), "first");

  endHolder();
  r = cli.run({"sync"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("'tool': build b2 is already staged - retrying activation ..."),
            std::string::npos)
      << r.out;
  EXPECT_EQ(qbtest::readFile(dir / "readme.txt"), "second");
}

// join and reconcile name the file and the system's reason when
// config.json cannot take their change; join still shows the token it spent
// the invite on, and does not claim to have joined.
TEST(CliFullDisk, JoinAndReconcileSayWhyTheConfigurationWasNotSaved) {
  qbclient::Team team;
  Cli cli;
  const std::string server = team.url().toStdString();
  ASSERT_EQ(team.call("POST", "/api/channels/game").status, 200);
  ASSERT_EQ(team.call("POST", "/api/groups/eng").status, 200);
  ASSERT_EQ(team.call("POST", "/api/groups/eng/channels?channel=game").status, 200);
  ASSERT_EQ(team.call("POST", "/api/users/ann").status, 200);
  const std::string code =
      team.call("POST", "/api/invites?user=ann&groups=eng").json()["code"].asString();
  const std::string notWritten = "could not write " + cli.configFile() + ": " + kFull;

  RunResult r = cli.runOnFullDisk(0, {"join", server, code});
  EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  const std::string saveIt = notWritten + " - your token (save it!): ";
  ASSERT_EQ(r.err.rfind(saveIt, 0), 0u) << r.err;
  std::string token = r.err.substr(saveIt.size());
  ASSERT_FALSE(token.empty());
  ASSERT_EQ(token.back(), '\n');
  token.pop_back();
  EXPECT_EQ(qbserver::get(server + "/api/me", token).json()["name"].asString(), "ann");
  EXPECT_FALSE(fs::exists(cli.configFile()));

  // The token stored by hand; the assignment cannot be.
  cli.writeConfig(
      QJsonObject{{"schema_version", 2},
                  {"servers", QJsonArray{QJsonObject{{"server", team.url()},
                                                     {"token", QString::fromStdString(token)},
                                                     {"install_root", "/games"}}}}});
  const std::string before = qbtest::readFile(cli.configFile());
  r = cli.runOnFullDisk(0, {"reconcile"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "subscribed 'game' (game @ " + server + ")\n" + server + ": " + notWritten + "\n");
  EXPECT_EQ(qbtest::readFile(cli.configFile()), before);
  EXPECT_EQ(leftovers(cli.config().dir().toStdString()), std::vector<std::string>{});

  r = cli.run({"reconcile"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "subscribed 'game' (game @ " + server + ")\n");
}

// A sync whose own copy of the token is refused while the server's entry
// holds one the server takes goes on with the entry's; when config.json
// cannot take the renewed copies, the sync says so and the file stays as it
// was, and the next sync with room keeps them.
TEST(CliFullDisk, AWorkingEntryTokenThatCannotBeKeptIsSaidSo) {
  qbclient::Team team;
  Cli cli;
  qbtest::TempDir work("qbclifull");
  const std::string server = team.url().toStdString();
  const QString token = QString::fromStdString(team.token("mem"));
  team.publish("tool", "b1", {{"readme.txt", "first"}});
  // Large enough that the file-size limit below stops its rewrite, not the
  // sync's own records.
  QJsonArray padding;
  for (int i = 0; i < 200; ++i) padding.append(QString("padding-%1").arg(i));
  cli.writeConfig(
      QJsonObject{{"schema_version", 2},
                  {"padding", padding},
                  {"servers", QJsonArray{QJsonObject{{"server", team.url()}, {"token", token}}}},
                  {"subscriptions",
                   QJsonArray{QJsonObject{{"name", "tool"},
                                          {"server", team.url()},
                                          {"channel", "tool"},
                                          {"dir", QString::fromStdString((work / "tool").string())},
                                          {"token", "refused-copy"}}}}});
  const std::string before = qbtest::readFile(cli.configFile());
  ASSERT_GT(before.size(), 2048u);

  RunResult r = cli.runOnFullDisk(1024, {"sync"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("'tool': the token stored for " + server +
                       " works, but could not be kept for its subscriptions: could not write " +
                       cli.configFile() + ": " + kFull + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(qbtest::readFile(cli.configFile()), before);
  EXPECT_EQ(qbtest::readFile(work / "tool" / "readme.txt"), "first");

  team.publish("tool", "b2", {{"readme.txt", "second"}});
  r = cli.run({"sync"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("'tool': the token stored for " + server +
                       " works and is now kept for its subscriptions\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(cli.readConfig()["subscriptions"].toArray().at(0).toObject()["token"].toString(),
            token);
}

}  // namespace
