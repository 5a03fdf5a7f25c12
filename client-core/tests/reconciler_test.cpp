// The reconciler against the real quillbeckd's /api/me, a closed port and
// listeners whose answers cannot be trusted.
#include "quillbeck/reconciler.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QEventLoop>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include "client_testing.h"
#include "qbtest/file_size_limit.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"

namespace {

using qbclient::str;
using qbclient::TestListener;

QJsonObject parse(const std::string& text) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

QStringList walk(quillbeck::Reconciler& reconciler) {
  QSignalSpy spy(&reconciler, &quillbeck::Reconciler::finished);
  reconciler.start();
  if (spy.isEmpty()) {
    EXPECT_TRUE(spy.wait(60000));
  }
  return spy.isEmpty() ? QStringList{"(no end)"} : spy.takeFirst().at(0).toStringList();
}

QStringList names(const QJsonObject& config) {
  QStringList out;
  for (const QJsonValue& v : qbclient::configSubscriptions(config))
    out << v.toObject()["name"].toString();
  return out;
}

class ClientReconcile : public ::testing::Test {
 protected:
  void SetUp() override {
    member_ = team_.token("mem");
    for (const char* channel : {"a", "b"}) {
      ASSERT_EQ(team_.call("POST", std::string("/api/channels/") + channel).status, 200);
      ASSERT_EQ(
          team_.call("POST", std::string("/api/users/mem/channels?channel=") + channel).status,
          200);
    }
  }
  void save(const QJsonObject& config) { ASSERT_TRUE(quillbeck::saveConfig(config)); }
  // A server that takes the request and never answers, first in config.json,
  // then the team's server.
  std::unique_ptr<TestListener> silentFirst() {
    auto silent = std::make_unique<TestListener>([](const std::string&) { return std::string(); });
    save(parse(R"({"schema_version":2,"servers":[
        {"server":")" +
               silent->url() + R"(","token":"q","install_root":"/q"},
        {"server":")" +
               str(team_.url()) + R"(","token":")" + member_ + R"(","install_root":"/g"}]})"));
    // Its own limit would end the silent request only long after the test.
    reconciler_.apiOptions.noDataTimeoutMs = 600000;
    return silent;
  }

  qbclient::ConfigDir cfg_;
  qbclient::Team team_;
  std::string member_;
  quillbeck::Reconciler reconciler_;
};

TEST_F(ClientReconcile, NothingToAskEndsAtOnce) {
  for (const char* text :
       {R"({"schema_version":2})",
        R"({"schema_version":2,"servers":[{"server":"http://x","token":""}]})"}) {
    cfg_.write(text);
    QSignalSpy spy(&reconciler_, &quillbeck::Reconciler::finished);
    reconciler_.start();
    ASSERT_EQ(spy.size(), 1);
    EXPECT_EQ(spy[0][0].toStringList(), QStringList());
  }
}

TEST_F(ClientReconcile, AddsAndRetiresManagedSubscriptionsOnly) {
  const QString server = team_.url();
  const std::string s = str(server);
  save(parse(R"({"schema_version":2,"theme":"light",
    "servers":[{"server":")" +
             s + R"(/","token":")" + member_ + R"(","install_root":"/games"},
               {"server":"http://127.0.0.1:1","token":""}],
    "subscriptions":[
      {"name":"a","server":"http://elsewhere","channel":"a","dir":"/e/a"},
      {"name":"mine","server":")" +
             s + R"(","channel":"b","dir":"/mine/b"},
      {"name":"old","server":")" +
             s + R"(","channel":"gone","dir":"/games/gone","managed":true},
      {"name":"other","server":"http://elsewhere","channel":"gone","dir":"/e/gone","managed":true}]})"));
  EXPECT_EQ(walk(reconciler_), QStringList({"retired 'old' (no longer assigned; files kept)",
                                            "subscribed 'a-2' (a @ " + server + ")"}));
  const QJsonObject config = quillbeck::loadConfig();
  EXPECT_EQ(names(config), QStringList({"a", "mine", "other", "a-2"}));
  EXPECT_EQ(quillbeck::findSubscription(config, "a-2"),
            parse(R"({"name":"a-2","server":")" + s + R"(","channel":"a","dir":"/games/a",
                      "interval_seconds":-1,"self_heal":-1,"token":")" +
                  member_ + R"(","managed":true})"));
  EXPECT_EQ(str(config["theme"].toString()), "light");

  // The same answer again changes nothing and writes nothing.
  const QDateTime written = QFileInfo(cfg_.file()).lastModified();
  EXPECT_EQ(walk(reconciler_), QStringList());
  EXPECT_EQ(QFileInfo(cfg_.file()).lastModified(), written);

  // Unassigned on the server: retired, files kept.
  ASSERT_EQ(team_.call("DELETE", "/api/users/mem/channels?channel=a").status, 200);
  EXPECT_EQ(walk(reconciler_), QStringList({"retired 'a-2' (no longer assigned; files kept)"}));
}

TEST_F(ClientReconcile, EmptyInstallRootIsTheDefaultRoot) {
  save(parse(R"({"schema_version":2,"servers":[{"server":")" + str(team_.url()) + R"(","token":")" +
             member_ + R"(","install_root":""}]})"));
  EXPECT_EQ(walk(reconciler_).size(), 2);
  EXPECT_EQ(quillbeck::findSubscription(quillbeck::loadConfig(), "b")["dir"].toString(),
            QDir::homePath() + "/Quillbeck-Builds/b");
}

// A channel named like the install state folder is never given a folder:
// the walk says why, and the other channels are subscribed as usual.
TEST_F(ClientReconcile, StateFolderNameIsNotSubscribed) {
  ASSERT_EQ(team_.call("POST", "/api/channels/.quillbeck").status, 200);
  ASSERT_EQ(team_.call("POST", "/api/users/mem/channels?channel=.quillbeck").status, 200);
  qbtest::TempDir root("qbstateroot");
  save(parse(R"({"schema_version":2,"servers":[{"server":")" + str(team_.url()) + R"(","token":")" +
             member_ + R"(","install_root":")" + root.str() + R"("}]})"));
  const QStringList changes = walk(reconciler_);
  EXPECT_TRUE(changes.contains(team_.url() +
                               ": could not subscribe '.quillbeck': a channel named '.quillbeck' "
                               "cannot be installed: '.quillbeck' is the name of the install "
                               "state folder"))
      << str(changes.join("\n"));
  EXPECT_EQ(names(quillbeck::loadConfig()), QStringList({"a", "b"}));
  EXPECT_FALSE(std::filesystem::exists(root.path() / ".quillbeck"));
}

TEST_F(ClientReconcile, AnswersThatCannotBeTrustedChangeNothing) {
  TestListener listener([](const std::string& request) {
    if (request.find("Bearer html") != std::string::npos) {
      return TestListener::answer(200, "<html>sign in</html>", "text/html");
    }
    if (request.find("Bearer notlist") != std::string::npos) {
      return TestListener::answer(200, R"({"channels":"a"})");
    }
    if (request.find("Bearer moved") != std::string::npos) {
      return TestListener::answer(204, "");
    }
    return TestListener::answer(200, R"({"channels":["ok","..","x/y","ok",""]})");
  });
  const std::string l = listener.url();
  const std::string closed = "http://127.0.0.1:" + std::to_string(qbclient::closedPort());
  const std::string s = str(team_.url());
  save(parse(R"({"schema_version":2,"servers":[
      {"server":")" +
             s + R"(","token":"wrong"},
      {"server":")" +
             closed + R"(","token":"t"},
      {"server":")" +
             l + R"(/","token":"html"},
      {"server":")" +
             l + R"(/","token":"notlist"},
      {"server":")" +
             l + R"(/","token":"moved"},
      {"server":")" +
             l + R"(","token":"good","install_root":"/r"}],
    "subscriptions":[{"name":"kept","server":")" +
             l + R"(","channel":"c","dir":"/r/c","managed":true},
                     {"name":"kept2","server":")" +
             s + R"(","channel":"c","dir":"/r/c","managed":true}]})"));
  const QStringList changes = walk(reconciler_);
  ASSERT_EQ(changes.size(), 8) << str(changes.join("\n"));
  EXPECT_EQ(str(changes[0]),
            s + ": reconcile failed: /api/me failed (HTTP 401): missing or invalid token");
  EXPECT_EQ(str(changes[1]), closed + ": reconcile failed: /api/me failed: Connection refused");
  for (int i : {2, 3, 4}) {
    EXPECT_EQ(str(changes[i]), l + "/: reconcile failed: /api/me answered without a channel list");
  }
  // Only the good answer counts: unsafe names skipped, "c" retired, "ok" added once.
  EXPECT_EQ(str(changes[5]),
            l + ": skipped 3 assigned channel(s) whose name breaks the server's name rule");
  EXPECT_EQ(str(changes[6]), "retired 'kept' (no longer assigned; files kept)");
  EXPECT_EQ(str(changes[7]), "subscribed 'ok' (ok @ " + l + ")");
  EXPECT_EQ(names(quillbeck::loadConfig()), QStringList({"kept2", "ok"}));
}

// Two walks started together ask the server once: its answer counts for
// both, and what it added is a line of the first only.
TEST_F(ClientReconcile, WalksStartedTogetherShareTheServersAnswer) {
  TestListener server(
      [](const std::string&) { return TestListener::answer(200, R"({"channels":["a","b"]})"); });
  save(parse(R"({"schema_version":2,"servers":[{"server":")" + server.url() +
             R"(","token":"t","install_root":"/g"}]})"));
  QSignalSpy spy(&reconciler_, &quillbeck::Reconciler::finished);
  QSignalSpy applied(&reconciler_, &quillbeck::Reconciler::applied);
  const quint64 first = reconciler_.start();
  const quint64 second = reconciler_.start();
  EXPECT_NE(first, second);
  ASSERT_TRUE(QTest::qWaitFor([&] { return spy.size() == 2; }, 60000));
  EXPECT_FALSE(reconciler_.running());
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(spy[0][0].toStringList().size(), 2);
  EXPECT_EQ(spy[1][0].toStringList(), QStringList());
  EXPECT_EQ(applied.size(), 1);
  // The object serves the next walk, which asks again.
  EXPECT_EQ(walk(reconciler_), QStringList());
  EXPECT_EQ(server.requests().size(), 2u);
}

// A walk started while another waits for a silent server asks the other
// servers at once: a channel newly assigned on a quick server is stored
// without waiting for the silent one, which is not asked a second time
// while its request is out. Each walk ends, in order, once the silent one
// has hung up, with its trouble as a line of both.
TEST_F(ClientReconcile, AWalkStartedWhileAnotherWaitsForASilentServerAsksTheOthersAtOnce) {
  auto silent = silentFirst();
  const std::string quiet = silent->url();
  const QString s = team_.url();
  QSignalSpy finished(&reconciler_, &quillbeck::Reconciler::finished);
  QList<quillbeck::ReconcileWalk> walks;
  QObject scope;
  QObject::connect(&reconciler_, &quillbeck::Reconciler::walked, &scope,
                   [&](const quillbeck::ReconcileWalk& walk) { walks.append(walk); });
  const quint64 first = reconciler_.start();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return silent->requests().size() == 1 && names(quillbeck::loadConfig()).size() == 2; },
      60000));

  // The server assigns another channel; the next walk stores it while the
  // first still waits.
  ASSERT_EQ(team_.call("POST", "/api/channels/c").status, 200);
  ASSERT_EQ(team_.call("POST", "/api/users/mem/channels?channel=c").status, 200);
  const quint64 second = reconciler_.start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return names(quillbeck::loadConfig()).size() == 3; }, 60000));
  EXPECT_EQ(names(quillbeck::loadConfig()), QStringList({"a", "b", "c"}));
  EXPECT_TRUE(finished.isEmpty());
  EXPECT_TRUE(reconciler_.running());
  EXPECT_EQ(silent->requests().size(), 1u);

  silent.reset();
  ASSERT_TRUE(QTest::qWaitFor([&] { return finished.size() == 2; }, 60000));
  EXPECT_FALSE(reconciler_.running());
  ASSERT_EQ(walks.size(), 2);
  EXPECT_EQ(walks[0].id, first);
  EXPECT_EQ(walks[1].id, second);
  EXPECT_EQ(walks[0].changes,
            QStringList({"subscribed 'a' (a @ " + s + ")", "subscribed 'b' (b @ " + s + ")"}));
  EXPECT_EQ(walks[1].changes, QStringList({"subscribed 'c' (c @ " + s + ")"}));
  for (const quillbeck::ReconcileWalk& walk : walks) {
    ASSERT_EQ(walk.servers.size(), 2);
    EXPECT_EQ(str(walk.servers[0].server), quiet);
    EXPECT_EQ(walk.servers[0].kinds, QStringList({"unreachable"}));
  }
  const QStringList lines = finished[1][0].toStringList();
  ASSERT_EQ(lines.size(), 2) << str(lines.join('\n'));
  EXPECT_TRUE(lines[0].startsWith(QString::fromStdString(quiet) + ": reconcile failed: "));
  EXPECT_EQ(lines[1], "subscribed 'c' (c @ " + s + ")");
}

// The server is asked, and before its answer arrives the person removes it
// ("Remove server") or another join replaces its token: the answer, which
// is the assignments of the token that asked, adds and retires nothing, and
// a failed one is no line of the walk.
TEST_F(ClientReconcile, AnAnswerForAnEntryRemovedOrReplacedMeanwhileChangesNothing) {
  const std::string assigned = TestListener::answer(200, R"({"channels":["new"]})");
  const std::string failed = TestListener::answer(500, R"({"error":"down"})");
  const struct {
    const char* name;
    std::function<void(quillbeck::Config&, const QString&)> meanwhile;
    std::string answer;
    QStringList left;  // the subscriptions config.json holds afterwards
  } cases[] = {
      {"removed",
       [](quillbeck::Config& c, const QString& s) { quillbeck::removeServer(c, s); },
       assigned,
       {}},
      {"new token",
       [](quillbeck::Config& c, const QString& s) { c.findServer(s)->token = "t2"; },
       assigned,
       {"old"}},
      {"removed, then its request failed",
       [](quillbeck::Config& c, const QString& s) { quillbeck::removeServer(c, s); },
       failed,
       {}},
      {"new token, then its request failed",
       [](quillbeck::Config& c, const QString& s) { c.findServer(s)->token = "t2"; },
       failed,
       {"old"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    std::atomic<bool> asked{false};
    TestListener listener([&](const std::string& request) {
      if (request.rfind("GET /api/me", 0) != 0) return TestListener::answer(404, "{}");
      asked = true;
      std::unique_lock<std::mutex> lock(mutex);
      cv.wait(lock, [&] { return released; });
      return test.answer;
    });
    const QString server = QString::fromStdString(listener.url());
    const std::string s = listener.url();
    save(parse(R"({"schema_version":2,"servers":[{"server":")" + s +
               R"(","token":"t1","install_root":"/g"}],
      "subscriptions":[{"name":"old","server":")" +
               s + R"(","channel":"old","dir":"/g/old","managed":true,"token":"t1"}]})"));
    QSignalSpy spy(&reconciler_, &quillbeck::Reconciler::finished);
    qsizetype serversAsked = -1;
    QObject scope;
    QObject::connect(
        &reconciler_, &quillbeck::Reconciler::walked, &scope,
        [&](const quillbeck::ReconcileWalk& walk) { serversAsked = walk.servers.size(); });
    reconciler_.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return asked.load(); }, 60000));
    ASSERT_TRUE(quillbeck::ConfigStore().update([&](quillbeck::Config& config) {
      test.meanwhile(config, server);
      return true;
    }));
    {
      std::lock_guard<std::mutex> lock(mutex);
      released = true;
    }
    cv.notify_all();
    ASSERT_TRUE(spy.wait(60000));
    EXPECT_EQ(str(spy[0][0].toStringList().join('|')), "");
    // Nor does the walk count the server as asked (a join waits for the walk that asks it).
    EXPECT_EQ(serversAsked, 0);
    EXPECT_EQ(str(names(quillbeck::loadConfig()).join('|')), str(test.left.join('|')));
  }
}

// A server removed while the walk asks the person about the one before it
// is not asked: its token goes to nobody once the person removed it.
TEST_F(ClientReconcile, AServerRemovedDuringTheWalkIsNotAsked) {
  TestListener second(
      [](const std::string&) { return TestListener::answer(200, R"({"channels":["new"]})"); });
  const QString removed = QString::fromStdString(second.url());
  // The first server is asked about over plain http; it is answered No, so
  // nothing goes to it.
  save(parse(R"({"schema_version":2,"servers":[{"server":"http://192.0.2.1","token":"t1"},
      {"server":")" +
             second.url() + R"(","token":"t2"}]})"));
  QStringList askedAbout;
  reconciler_.asker = [&](const QString& server) {
    askedAbout << server;
    EXPECT_TRUE(quillbeck::ConfigStore().update([&](quillbeck::Config& config) {
      quillbeck::removeServer(config, removed);
      return true;
    }));
    return quillbeck::PlainHttpReply::No;
  };
  EXPECT_EQ(walk(reconciler_), QStringList());
  EXPECT_EQ(askedAbout, QStringList({"http://192.0.2.1"}));
  EXPECT_EQ(second.requests().size(), 0u);
  EXPECT_EQ(str(names(quillbeck::loadConfig()).join('|')), "");
}

// The person is asked about each server's token in config.json's order,
// and no request goes before every question was answered.
TEST_F(ClientReconcile, TokensAreReleasedInConfigOrderBeforeAnyRequestGoes) {
  TestListener first(
      [](const std::string&) { return TestListener::answer(200, R"({"channels":[]})"); });
  save(parse(R"({"schema_version":2,"servers":[{"server":")" + first.url() + R"(","token":"t1"},
      {"server":"http://192.0.2.1","token":"t2"},{"server":"http://192.0.2.2","token":"t3"}]})"));
  QStringList askedAbout;  // each server, with the requests the first server had then
  reconciler_.asker = [&](const QString& server) {
    askedAbout << server + " " + QString::number(first.requests().size());
    return quillbeck::PlainHttpReply::No;
  };
  EXPECT_EQ(walk(reconciler_), QStringList());
  EXPECT_EQ(str(askedAbout.join('|')), "http://192.0.2.1 0|http://192.0.2.2 0");
  EXPECT_EQ(first.requests().size(), 1u);
}

// A server that takes the request and never answers holds back no other
// server: the other server's assignments are in config.json (and told) while
// the silent one's request is still out, and the walk ends only once that
// one ended, with the servers' lines in config.json's order.
TEST_F(ClientReconcile, ASilentServerHoldsBackNoOtherServersAssignments) {
  auto silent = silentFirst();
  const std::string quiet = silent->url();
  const QString s = team_.url();
  QSignalSpy finished(&reconciler_, &quillbeck::Reconciler::finished);
  QSignalSpy applied(&reconciler_, &quillbeck::Reconciler::applied);
  QList<quillbeck::ReconcileWalk> walks;
  QObject scope;
  QObject::connect(&reconciler_, &quillbeck::Reconciler::walked, &scope,
                   [&](const quillbeck::ReconcileWalk& walk) { walks.append(walk); });
  reconciler_.start();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return !reconciler_.running() ||
               (silent->requests().size() == 1 && names(quillbeck::loadConfig()).size() == 2);
      },
      60000));
  EXPECT_EQ(names(quillbeck::loadConfig()), QStringList({"a", "b"}));
  // The silent request is still out, and the walk waits for it.
  EXPECT_TRUE(reconciler_.running());
  EXPECT_TRUE(finished.isEmpty());
  ASSERT_EQ(applied.size(), 1);
  EXPECT_EQ(applied[0][0].toString(), s);
  const QStringList added = {"subscribed 'a' (a @ " + s + ")", "subscribed 'b' (b @ " + s + ")"};
  EXPECT_EQ(applied[0][1].toStringList(), added);

  // The silent server hangs up: its line comes first, as the server does in
  // config.json, though its answer came last.
  silent.reset();
  ASSERT_TRUE(finished.wait(60000));
  const QStringList lines = finished[0][0].toStringList();
  ASSERT_EQ(lines.size(), 3) << str(lines.join('\n'));
  EXPECT_TRUE(lines[0].startsWith(QString::fromStdString(quiet) + ": reconcile failed: "))
      << str(lines[0]);
  EXPECT_EQ(lines.mid(1), added);
  ASSERT_EQ(walks.size(), 1);
  ASSERT_EQ(walks[0].servers.size(), 2);
  EXPECT_EQ(str(walks[0].servers[0].server), quiet);
  EXPECT_EQ(walks[0].servers[0].kinds, QStringList({"unreachable"}));
  EXPECT_EQ(walks[0].servers[1].server, s);
  EXPECT_TRUE(walks[0].servers[1].problems.isEmpty());
  EXPECT_EQ(walks[0].changes, added);
  EXPECT_EQ(applied.size(), 1);
}

// The reconciler ends while a server keeps its answer to itself: the walk's
// request ends with it (no wait for its limit), nothing of the walk runs
// afterwards, and what an earlier answer stored stays.
TEST_F(ClientReconcile, AReconcilerEndedMidWalkLeavesNothingRunning) {
  TestListener silent([](const std::string&) { return std::string(); });
  save(parse(R"({"schema_version":2,"servers":[
      {"server":")" +
             silent.url() + R"(","token":"q","install_root":"/q"},
      {"server":")" +
             str(team_.url()) + R"(","token":")" + member_ + R"(","install_root":"/g"}]})"));
  auto reconciler = std::make_unique<quillbeck::Reconciler>();
  reconciler->apiOptions.noDataTimeoutMs = 600000;
  bool ended = false;
  QObject::connect(reconciler.get(), &quillbeck::Reconciler::finished, [&ended] { ended = true; });
  reconciler->start();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return ended ||
               (silent.requests().size() == 1 && names(quillbeck::loadConfig()).size() == 2);
      },
      60000));
  ASSERT_FALSE(ended);
  reconciler.reset();
  QCoreApplication::sendPostedEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
  EXPECT_FALSE(ended);
  EXPECT_EQ(names(quillbeck::loadConfig()), QStringList({"a", "b"}));
}

// config.json takes no more when an answer lands: the server's last line
// says why, nothing is told to the scheduler as stored, the file stays as
// it was, and the other servers' lines come all the same; the next walk
// stores what is assigned.
TEST_F(ClientReconcile, AnAnswerThatCannotBeStoredSaysWhy) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(qbclient::closedPort());
  const QString s = team_.url();
  save(parse(R"({"schema_version":2,"servers":[
      {"server":")" +
             str(s) + R"(","token":")" + member_ + R"(","install_root":"/g"},
      {"server":")" +
             closed + R"(","token":"t"}]})"));
  const std::string before = qbtest::readFile(str(cfg_.file()));
  QSignalSpy applied(&reconciler_, &quillbeck::Reconciler::applied);
  QStringList lines;
  {
    const qbtest::FileSizeLimit full(static_cast<rlim_t>(before.size()));
    lines = walk(reconciler_);
  }
  const QStringList added = {"subscribed 'a' (a @ " + s + ")", "subscribed 'b' (b @ " + s + ")"};
  EXPECT_EQ(str(lines.join('\n')),
            str((added + QStringList{s + ": could not write " + cfg_.file() + ": " +
                                         QString::fromLocal8Bit(std::strerror(EFBIG)),
                                     QString::fromStdString(closed) +
                                         ": reconcile failed: /api/me failed: Connection refused"})
                    .join('\n')));
  EXPECT_TRUE(applied.isEmpty());
  EXPECT_EQ(qbtest::readFile(str(cfg_.file())), before);
  EXPECT_EQ(walk(reconciler_).mid(0, 2), added);
  EXPECT_EQ(applied.size(), 1);
}

}  // namespace
