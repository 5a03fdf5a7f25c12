// quillbeck on a disk that takes no more: a command that cannot save
// config.json says why and ends with 2, and the file stays byte for byte as
// it was; a sync that cannot record its build leaves the old record whole.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <cstring>

#include "cli_testing.h"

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

}  // namespace
