// A server's token renewed while subscriptions hold copies of the earlier
// one, against the real quillbeckd: a re-join after the user was disabled
// and enabled again, as the desktop's Join dialog stores it (storeJoin) and
// its scheduler syncs (Syncer), and a sync whose own copy the server
// refuses while the server's entry holds a token it takes.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QSignalSpy>

#include "client_testing.h"
#include "quillbeck/api_client.h"
#include "quillbeck/api_records.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"
#include "quillbeck/reconciler.h"
#include "quillbeck/syncer.h"

namespace {

namespace fs = std::filesystem;
using qbclient::str;
using Files = std::map<std::string, std::string>;

QString q(const std::string& s) { return QString::fromStdString(s); }

class TokenRenewal : public ::testing::Test {
 protected:
  // Channels game and nightly, both assigned to the group eng; user ann.
  void SetUp() override {
    ASSERT_EQ(team_.call("POST", "/api/groups/eng").status, 200);
    for (const char* channel : {"game", "nightly"}) {
      publish(channel, 1);
      ASSERT_EQ(
          team_.call("POST", std::string("/api/groups/eng/channels?channel=") + channel).status,
          200);
    }
    ASSERT_EQ(team_.call("POST", "/api/users/ann").status, 200);
  }
  void publish(const std::string& channel, int n) {
    team_.publish(channel, channel + "-" + std::to_string(n),
                  {{"readme.txt", "build " + std::to_string(n)}});
  }
  // A new invite for ann to eng, redeemed as the Join dialog redeems it:
  // the token it gives.
  QString redeemInvite() {
    const qbserver::HttpResult created = team_.call("POST", "/api/invites?user=ann&groups=eng");
    EXPECT_EQ(created.status, 200) << created.body;
    QNetworkAccessManager network;
    quillbeck::ApiClient api(network);
    quillbeck::TokenGrantRecord grant;
    QString error;
    EXPECT_TRUE(
        quillbeck::callAs(api, team_.url(), {},
                          quillbeck::api::redeemInvite(q(created.json()["code"].asString()), "rig"),
                          "join", grant, error))
        << str(error);
    return grant.token;
  }
  // The server's assignments taken in, as the desktop does after a join.
  QStringList reconcile() {
    quillbeck::Reconciler reconciler(store_);
    QSignalSpy spy(&reconciler, &quillbeck::Reconciler::finished);
    reconciler.start();
    if (spy.isEmpty()) {
      EXPECT_TRUE(spy.wait(60000));
    }
    return spy.isEmpty() ? QStringList() : spy.takeFirst().at(0).toStringList();
  }
  // Each subscription of config.json synced as the desktop's scheduler
  // syncs it: name -> how it ended ("downloaded", or the failure).
  std::map<std::string, std::string> syncAll() {
    std::map<std::string, std::string> ends;
    for (const quillbeck::Subscription& sub : store_.read().subscriptions) {
      quillbeck::Syncer syncer;
      syncer.configStore = store_;
      const qbclient::SyncOutcome r = qbclient::runSync(syncer, quillbeck::subscriptionJson(sub));
      ends[str(sub.name)] = r.end == "finished" && r.downloaded ? "downloaded" : str(r.message);
    }
    return ends;
  }

  qbclient::ConfigDir cfg_;
  quillbeck::ConfigStore store_{cfg_.file()};
  qbclient::Team team_;
  qbtest::TempDir work_{"qbrenew"};
};

TEST_F(TokenRenewal, ARejoinThroughTheDesktopsJoinBringsEveryEarlierSubscriptionToTheNewToken) {
  const QString root = q((work_ / "builds").string());
  ASSERT_TRUE(quillbeck::storeJoin(store_, team_.url(), redeemInvite(), root));
  EXPECT_EQ(reconcile().size(), 2);
  // One the person followed by hand, with the entry's token of that time.
  ASSERT_TRUE(store_.update([&](quillbeck::Config& config) {
    quillbeck::Subscription mine;
    mine.server = team_.url();
    mine.channel = "game";
    mine.name = "mine";
    mine.dir = q((work_ / "mine").string());
    mine.token = config.findServer(team_.url())->token;
    QString error;
    return quillbeck::addSubscription(config, mine, error);
  }));
  const std::map<std::string, std::string> downloaded = {
      {"game", "downloaded"}, {"nightly", "downloaded"}, {"mine", "downloaded"}};
  ASSERT_EQ(syncAll(), downloaded);

  ASSERT_EQ(team_.call("POST", "/api/users/ann/disabled?value=true").status, 200);
  ASSERT_EQ(team_.call("POST", "/api/users/ann/disabled?value=false").status, 200);
  publish("game", 2);
  publish("nightly", 2);
  for (const auto& [name, end] : syncAll()) {
    EXPECT_EQ(end, "'" + name + "': sync failed (HTTP 401): missing or invalid token");
  }

  ASSERT_TRUE(quillbeck::storeJoin(store_, team_.url(), redeemInvite(), root));
  const quillbeck::Config config = store_.read();
  const quillbeck::ServerEntry* entry = config.findServer(team_.url());
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->invite);
  EXPECT_FALSE(entry->sso);
  for (const quillbeck::Subscription& sub : config.subscriptions)
    EXPECT_EQ(sub.token, entry->token) << str(sub.name);
  EXPECT_EQ(syncAll(), downloaded);
}

// A subscription whose copy of the token the server refuses, while the
// server's entry holds one it takes (renewed by a program that did not
// bring the copies along): the sync tries the entry's once, goes on with it
// and keeps it for every subscription of that server that held the refused
// copy. One of another server keeps its own.
TEST_F(TokenRenewal, ARefusedCopyGivesWayToTheEntrysTokenOnceAndTheEntrysIsKept) {
  const QString token = q(team_.token("ann2"));
  ASSERT_EQ(team_.call("POST", "/api/users/ann2/channels?channel=game").status, 200);
  const QString server = team_.url();
  const QString dead = "dead-copy";
  auto subscription = [&](const QString& name, const QString& host, const QString& copy) {
    return QJsonObject{{"name", name},
                       {"server", host},
                       {"channel", "game"},
                       {"dir", q((work_ / str(name)).string())},
                       {"token", copy}};
  };
  ASSERT_TRUE(quillbeck::saveConfig(QJsonObject{
      {"schema_version", 2},
      {"servers", QJsonArray{QJsonObject{{"server", server}, {"token", token}},
                             QJsonObject{{"server", "http://127.0.0.1:1"}, {"token", "other"}}}},
      {"subscriptions",
       QJsonArray{subscription("first", server, dead), subscription("second", server + "/", dead),
                  subscription("away", "http://127.0.0.1:1", dead)}}}));

  quillbeck::Syncer syncer;
  syncer.configStore = store_;
  const qbclient::SyncOutcome r = qbclient::runSync(
      syncer, quillbeck::subscriptionJson(*store_.read().findSubscription("first")));
  EXPECT_EQ(r.end, "finished") << str(r.message);
  EXPECT_TRUE(r.downloaded);
  EXPECT_TRUE(
      r.progress.contains("'first': the server refused the subscription's token - trying "
                          "the token stored for " +
                          server + " ..."))
      << str(r.progress.join("\n"));
  EXPECT_TRUE(r.progress.contains("'first': the token stored for " + server +
                                  " works and is now kept for its subscriptions"))
      << str(r.progress.join("\n"));
  const quillbeck::Config after = store_.read();
  EXPECT_EQ(after.findSubscription("first")->token, token);
  EXPECT_EQ(after.findSubscription("second")->token, token);
  EXPECT_EQ(after.findSubscription("away")->token, dead);

  // With its copy renewed, the next sync asks nothing twice.
  publish("game", 2);
  const qbclient::SyncOutcome next =
      qbclient::runSync(syncer, quillbeck::subscriptionJson(*after.findSubscription("second")));
  EXPECT_TRUE(next.downloaded) << str(next.message);
  EXPECT_FALSE(next.progress.join("\n").contains("refused"));

  // An entry whose token the server refuses too: the one retry fails as the
  // copy did, and nothing is written.
  ASSERT_TRUE(store_.update([&](quillbeck::Config& config) {
    config.findServer(server)->token = "dead-entry";
    config.findSubscription("first")->token = dead;
    return true;
  }));
  const QByteArray before = QByteArray::fromStdString(qbtest::readFile(str(cfg_.file())));
  const qbclient::SyncOutcome refused = qbclient::runSync(
      syncer, quillbeck::subscriptionJson(*store_.read().findSubscription("first")));
  EXPECT_EQ(str(refused.message), "'first': sync failed (HTTP 401): missing or invalid token");
  EXPECT_EQ(syncer.failedHttpStatus(), 401);
  EXPECT_EQ(QByteArray::fromStdString(qbtest::readFile(str(cfg_.file()))), before);
}

}  // namespace
