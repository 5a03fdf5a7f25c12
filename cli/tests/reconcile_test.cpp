// reconcile against servers that assign many channels, or channels whose
// names no server may give, while other quillbeck processes change
// config.json beside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <QJsonArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <future>

#include "cli_testing.h"
#include "standin_http.h"

namespace {

using qbcli::Cli;
using qbtest::RunResult;

// A server whose /api/me assigns the given channels.
class AssigningServer {
 public:
  explicit AssigningServer(const Json::Value& channels)
      : http_([channels](const qbclient::HttpExchange& e) {
          if (e.path != "/api/me") return qbclient::HttpReply(404, "{}");
          Json::Value me;
          me["name"] = "ann";
          me["role"] = "member";
          me["groups"] = Json::Value(Json::arrayValue);
          me["channels"] = channels;
          return qbclient::HttpReply(200, qbclient::compactJson(me));
        }) {}
  std::string url() const { return http_.url(); }

 private:
  qbclient::StandInHttp http_;
};

void useServer(const Cli& cli, const std::string& url, const std::string& root) {
  cli.writeConfig(QJsonObject{
      {"schema_version", 2},
      {"servers", QJsonArray{QJsonObject{{"server", QString::fromStdString(url)},
                                         {"token", "t"},
                                         {"install_root", QString::fromStdString(root)}}}}});
}

// 9,000 assigned channels become 9,000 subscriptions in one run, while
// config set, run at the same time, keeps its change too.
TEST(CliReconcile, ManyChannelsBesideAnotherWriter) {
  constexpr int kChannels = 9000;
  Json::Value channels(Json::arrayValue);
  for (int i = 0; i < kChannels; ++i) channels.append("ch-" + std::to_string(i));
  AssigningServer server(channels);
  qbtest::TempDir work("qbmany");
  Cli cli;
  useServer(cli, server.url(), (work / "builds").string());

  auto reconcile = std::async(std::launch::async, [&] { return cli.run({"reconcile", "--json"}); });
  const RunResult set = cli.run({"config", "set", "server", server.url()});
  const RunResult r = reconcile.get();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(set.exitCode, 0) << set.err;
  const QJsonArray changes = qbcli::jsonLine(r.out).value("changes").toArray();
  ASSERT_EQ(changes.size(), kChannels);
  EXPECT_EQ(changes.at(0).toString().toStdString(),
            "subscribed 'ch-0' (ch-0 @ " + server.url() + ")");

  const QJsonObject config = cli.readConfig();
  EXPECT_EQ(config.value("server").toString().toStdString(), server.url());
  const QJsonArray subscriptions = config.value("subscriptions").toArray();
  ASSERT_EQ(subscriptions.size(), kChannels);
  const QJsonObject last = subscriptions.at(kChannels - 1).toObject();
  EXPECT_EQ(last.value("name").toString(), "ch-8999");
  EXPECT_EQ(last.value("dir").toString().toStdString(), (work / "builds" / "ch-8999").string());

  // A second run finds nothing to change.
  const RunResult again = cli.run({"reconcile", "--json"});
  EXPECT_EQ(again.out, "{\"changes\":[]}\n");
}

// Names that break the server's name rule are skipped, and said to be,
// without being repeated; the others are followed.
TEST(CliReconcile, NamesOutsideTheRuleAreSkipped) {
  Json::Value channels(Json::arrayValue);
  for (const std::string& name :
       {std::string("game"), std::string("two\nlines"), std::string("evil\u202Etxt.exe"),
        std::string(300, 'a'), std::string(".."), std::string("nul.txt"), std::string("a/b"),
        std::string(""), std::string(128, 'b'), std::string("tools_1.2")}) {
    channels.append(name);
  }
  AssigningServer server(channels);
  qbtest::TempDir work("qbnames");
  Cli cli;
  useServer(cli, server.url(), (work / "builds").string());
  const RunResult r = cli.run({"reconcile"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, server.url() +
                       ": skipped 7 assigned channel(s) whose name breaks the server's name rule\n"
                       "subscribed 'game' (game @ " +
                       server.url() +
                       ")\n"
                       "subscribed '" +
                       std::string(128, 'b') + "' (" + std::string(128, 'b') + " @ " +
                       server.url() +
                       ")\n"
                       "subscribed 'tools_1.2' (tools_1.2 @ " +
                       server.url() + ")\n");
  std::vector<std::string> names;
  for (const QJsonValue& s : cli.readConfig().value("subscriptions").toArray()) {
    names.push_back(s.toObject().value("name").toString().toStdString());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"game", std::string(128, 'b'), "tools_1.2"}));
}

// A command that waits for config.json, which another process holds, says
// so after a second, and goes on once the holder lets go.
TEST(CliReconcile, AWaiterForTheConfigurationSaysWhy) {
  Cli cli;
  qbcli::ConfigLock lock(cli);
  ASSERT_TRUE(lock.held());
  QProcess process;
  EXPECT_TRUE(cli.startWaitingForConfig(process, {"config", "set", "server", "http://127.0.0.1:9"}))
      << process.readAllStandardError().toStdString();
  lock.letGo();
  ASSERT_TRUE(process.waitForFinished(-1));
  EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
  EXPECT_EQ(cli.readConfig().value("server").toString(), "http://127.0.0.1:9");
}
}  // namespace
