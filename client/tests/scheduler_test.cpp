// The sync scheduler against the real quillbeckd: one sync at a time per
// server in the configuration's order, servers side by side, status lines,
// the queue's rules, blocked builds, expired sign-ins and the timers.
#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <algorithm>
#include <functional>

#include "client_testing.h"
#include "desktop_testing.h"
#include "qbtest/qt_process.h"
#include "quillbeck/config.h"
#include "quillbeck/install_state.h"
#include "quillbeck/reconciler.h"
#include "shell/running_launches.h"
#include "shell/sync_scheduler.h"

namespace {

namespace fs = std::filesystem;
using qbclient::str;
using Files = std::map<std::string, std::string>;

struct Notice {
  QString title;
  QString message;
  bool warning;
};

class Scheduler : public ::testing::Test {
 protected:
  void SetUp() override {
    QSettings().clear();
    member_ = QString::fromStdString(team_.token("mem"));
    scheduler_ = std::make_unique<SyncScheduler>(nullptr, &launches_);
    QObject::connect(scheduler_.get(), &SyncScheduler::notify,
                     [this](const QString& t, const QString& m, bool w) {
                       notices_.push_back({t, m, w});
                     });
    QObject::connect(scheduler_.get(), &SyncScheduler::syncFinished,
                     [this](const QString& name, bool downloaded) {
                       finished_ << name + (downloaded ? ":new" : ":same");
                     });
    QObject::connect(scheduler_.get(), &SyncScheduler::downloadLogged,
                     [this](const QString& sub, const QString& outcome, const QString&) {
                       history_ << sub + ":" + outcome;
                     });
  }
  // Each test leaves the shared thread pool idle: the scheduler goes first,
  // then whatever its syncs handed to the pool has to end.
  void TearDown() override {
    scheduler_.reset();
    EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(120000));
    QSettings().clear();
  }

  QString dirOf(const QString& name) const {
    return QString::fromStdString((work_ / "games" / name.toStdString()).string());
  }
  QJsonObject sub(const QString& name, const QString& channel, int interval = -1,
                  const QString& server = {}) const {
    QJsonObject s = qbclient::subscription(name, server.isEmpty() ? team_.url() : server, channel,
                                           dirOf(name), member_);
    s.insert("interval_seconds", interval);
    return s;
  }
  void writeConfig(const QJsonArray& subs, const QJsonArray& servers = {}) {
    QJsonObject config{{"schema_version", 2}, {"subscriptions", subs}};
    if (!servers.isEmpty()) config.insert("servers", servers);
    ASSERT_TRUE(quillbeck::saveConfig(config));
  }
  // Waits until the scheduler is idle with nothing queued.
  bool settle(int timeoutMs = 60000) {
    return qbdesktop::waitFor(
        [this] { return scheduler_->running().isEmpty() && scheduler_->waiting().isEmpty(); },
        timeoutMs);
  }
  bool waitFinished(int count, int timeoutMs = 60000) {
    return qbdesktop::waitFor([&] { return finished_.size() >= count; }, timeoutMs);
  }

  qbclient::ConfigDir cfg_;
  qbclient::Team team_;
  qbtest::TempDir work_{"qbsched"};
  QString member_;
  RunningLaunches launches_;
  std::unique_ptr<SyncScheduler> scheduler_;
  std::vector<Notice> notices_;
  QStringList finished_;
  QStringList history_;
};

const Files kSmall = {{"app", "one"}};

TEST_F(Scheduler, SyncsOneAtATimeInConfigurationOrderWithOneStatusLineEach) {
  for (const char* channel : {"alpha", "beta", "gamma"}) {
    team_.publish(channel, std::string(channel) + "-1",
                  {{"bin/app", qbtest::randomBytes(50000, 7)}});
  }
  // Every answer is held back, so that overlapping syncs would show as
  // requests in flight together.
  const std::string serverUrl = str(team_.url());
  const int port = std::stoi(serverUrl.substr(serverUrl.rfind(':') + 1));
  qbdesktop::DelayingProxy proxy(port, 150);
  const QString viaProxy = QString::fromStdString(proxy.url());
  writeConfig({sub("c", "gamma", -1, viaProxy), sub("a", "alpha", -1, viaProxy),
               sub("b", "beta", -1, viaProxy)});

  int statusSignals = 0;
  QObject::connect(scheduler_.get(), &SyncScheduler::statusChanged, [&] { ++statusSignals; });
  scheduler_->syncAll(true);
  EXPECT_EQ(scheduler_->running(), QStringList{"c"});
  EXPECT_EQ(scheduler_->waiting(), QStringList({"a", "b"}));
  ASSERT_TRUE(waitFinished(3));
  ASSERT_TRUE(settle());

  EXPECT_EQ(finished_, QStringList({"c:new", "a:new", "b:new"}));
  EXPECT_EQ(proxy.maxInFlight(), 1);
  EXPECT_GE(proxy.requestCount(), 9);  // channel, manifest and file of each
  EXPECT_GT(statusSignals, 3);
  const QRegularExpression line(R"(^'(\w)': synced build (\w+)-1 .*  \(\d\d:\d\d:\d\d\)$)");
  ASSERT_EQ(scheduler_->statusLines().size(), 3);
  for (const QString name : {"a", "b", "c"}) {
    EXPECT_TRUE(line.match(scheduler_->status(name)).hasMatch()) << str(scheduler_->status(name));
    EXPECT_EQ(scheduler_->percentOf(name), -1);  // no percentage once a sync ended
  }
  EXPECT_EQ(history_, QStringList({"c:downloaded", "a:downloaded", "b:downloaded"}));
  ASSERT_EQ(notices_.size(), 3u);
  EXPECT_EQ(str(notices_[0].title), "Quillbeck");
  EXPECT_FALSE(notices_[0].warning);
}

// Two servers (two addresses in front of the same quillbeckd): their syncs
// run side by side, each server's one at a time.
TEST_F(Scheduler, RequestsPouringInWhileSyncsRunNeverStartTwoAtOnceForAServer) {
  for (const char* channel : {"alpha", "beta"}) {
    team_.publish(channel, std::string(channel) + "-1",
                  {{"bin/app", qbtest::randomBytes(20000, 5)}});
  }
  const std::string serverUrl = str(team_.url());
  const int port = std::stoi(serverUrl.substr(serverUrl.rfind(':') + 1));
  qbdesktop::DelayingProxy proxy(port, 20);
  qbdesktop::DelayingProxy other(port, 20);
  QJsonArray subs;
  for (int i = 0; i < 6; ++i) {
    subs.append(sub(QString("s%1").arg(i), i % 2 ? "alpha" : "beta", 3600,
                    QString::fromStdString(i < 3 ? proxy.url() : other.url())));
  }
  writeConfig(subs);
  QStringList failures;
  QObject::connect(scheduler_.get(), &SyncScheduler::downloadLogged,
                   [&](const QString& name, const QString& outcome, const QString& detail) {
                     if (outcome != "downloaded") failures << name + ": " + detail;
                   });
  // Every kind of request, over and over, while the Syncer's thread works,
  // until a few rounds of syncs have gone by.
  QElapsedTimer clock;
  clock.start();
  qsizetype mostRunning = 0;
  QObject::connect(scheduler_.get(), &SyncScheduler::statusChanged,
                   [&] { mostRunning = std::max(mostRunning, scheduler_->running().size()); });
  for (int round = 0; finished_.size() < 18 && clock.elapsed() < 90000; ++round) {
    switch (round % 5) {
      case 0:
        scheduler_->syncAll(round % 2 == 0);
        break;
      case 1:
        scheduler_->enqueue(QString("s%1").arg(round % 6), true);
        break;
      case 2:
        scheduler_->reload();
        break;
      case 3:
        scheduler_->enqueue(QString("s%1").arg((round / 5) % 6), false);
        break;
      default:
        scheduler_->syncAll(true);
        break;
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(2);
  }
  ASSERT_TRUE(settle(120000));
  EXPECT_TRUE(failures.isEmpty()) << str(failures.join("\n"));
  EXPECT_EQ(proxy.maxInFlight(), 1);
  EXPECT_EQ(other.maxInFlight(), 1);
  EXPECT_EQ(mostRunning, 2);  // the first syncAll started both servers' first syncs
  EXPECT_GE(finished_.size(), 18);
  for (int i = 0; i < 6; ++i) {
    const QString name = QString("s%1").arg(i);
    EXPECT_TRUE(finished_.contains(name + ":new")) << str(name);
    EXPECT_FALSE(scheduler_->status(name).contains("already running")) << str(name);
  }
}

TEST_F(Scheduler, QueueTakesEachNameOnceAndSkipsOnDemandSubscriptionsInAutomaticRuns) {
  team_.publish("alpha", "a1", kSmall);
  struct Case {
    const char* what;
    int defaultInterval;
    bool manual;
    QStringList expected;
  };
  const std::vector<Case> cases = {
      {"automatic run, default 60", 60, false, {"every:new", "dflt:new"}},
      {"automatic run, default 0", 0, false, {"every:new"}},
      {"manual run", 0, true, {"every:new", "manual:new", "dflt:new"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(work_.path() / "games");
    QSettings().setValue("sync/default_interval_seconds", c.defaultInterval);
    writeConfig({sub("every", "alpha", 3600), sub("manual", "alpha", 0), sub("dflt", "alpha", -1)});
    finished_.clear();
    // Two runs in a row still sync each subscription once.
    scheduler_->syncAll(c.manual);
    scheduler_->syncAll(c.manual);
    ASSERT_TRUE(settle());
    EXPECT_EQ(finished_, c.expected);
  }
}

TEST_F(Scheduler, ForcedRequestForTheRunningSubscriptionAppliesToItsNextStart) {
  team_.publish("alpha", "a1", kSmall);
  writeConfig({sub("a", "alpha")});
  scheduler_->enqueue("a", false);
  ASSERT_EQ(scheduler_->running(), QStringList{"a"});
  scheduler_->enqueue("a", true);  // running: not queued again
  EXPECT_TRUE(scheduler_->waiting().isEmpty());
  ASSERT_TRUE(waitFinished(1));
  ASSERT_TRUE(settle());
  EXPECT_EQ(finished_, QStringList({"a:new"}));

  // The next start is forced: the up-to-date build is fetched again.
  scheduler_->enqueue("a", false);
  ASSERT_TRUE(waitFinished(2));
  EXPECT_EQ(finished_.last(), "a:new");
  // And the one after it is not.
  scheduler_->enqueue("a", false);
  ASSERT_TRUE(waitFinished(3));
  EXPECT_EQ(finished_.last(), "a:same");
  EXPECT_EQ(history_.size(), 2);  // an up-to-date sync writes no history entry
  EXPECT_TRUE(scheduler_->status("a").startsWith("'a' is up to date (build a1)  ("))
      << str(scheduler_->status("a"));
}

TEST_F(Scheduler, SubscriptionRemovedWhileWaitingIsSkipped) {
  team_.publish("alpha", "a1", kSmall);
  writeConfig({sub("a", "alpha"), sub("gone", "alpha"), sub("c", "alpha")});
  scheduler_->syncAll(true);
  ASSERT_EQ(scheduler_->waiting(), QStringList({"gone", "c"}));
  writeConfig({sub("a", "alpha"), sub("c", "alpha")});
  ASSERT_TRUE(settle());
  EXPECT_EQ(finished_, QStringList({"a:new", "c:new"}));
}

TEST_F(Scheduler, IncompleteSubscriptionFailsAndTheQueueGoesOn) {
  team_.publish("alpha", "a1", kSmall);
  QJsonObject broken = sub("broken", "alpha");
  broken.insert("dir", "");
  writeConfig({broken, sub("a", "alpha")});
  scheduler_->syncAll(true);
  ASSERT_TRUE(settle());
  EXPECT_EQ(finished_, QStringList({"a:new"}));
  EXPECT_EQ(history_, QStringList({"broken:failed", "a:downloaded"}));
  EXPECT_TRUE(scheduler_->status("broken").startsWith(
      "subscription 'broken' is incomplete (needs server, channel, dir)  ("));
}

TEST_F(Scheduler, BlockedBuildWarnsOncePerBuildAndReportsTheWaitingProgram) {
  team_.publish("game", "b1", {{"bin/game", "v1"}, {"data/level", "l1"}});
  writeConfig({sub("g", "game")});
  scheduler_->enqueue("g", false);
  ASSERT_TRUE(settle());
  // A program of the install keeps it in use.
  std::string startError;
  auto holder = platform::ProcessHandle::start(
      {"/bin/sleep", {"600"}, (dirOf("g") + "/data").toStdString()}, &startError);
  ASSERT_TRUE(holder) << startError;
  launches_.add("g", RunningLaunch{holder, "/bin/sleep", {"600"}, dirOf("g") + "/data", "g"});
  QSignalSpy appBlocked(scheduler_.get(), &SyncScheduler::appUpdateBlocked);
  QSignalSpy selfReady(scheduler_.get(), &SyncScheduler::selfUpdateReady);

  team_.publish("game", "b2", {{"bin/game", "v2"}});
  notices_.clear();
  for (int i = 0; i < 2; ++i) {
    scheduler_->enqueue("g", false);
    ASSERT_TRUE(settle());
  }
  ASSERT_EQ(notices_.size(), 1u);  // the second blocked result sends no second warning
  EXPECT_EQ(str(notices_[0].title), "Quillbeck - update waiting");
  EXPECT_TRUE(notices_[0].warning);
  EXPECT_TRUE(notices_[0].message.contains("build b2 is downloaded and ready"));
  ASSERT_EQ(appBlocked.count(), 2);  // but the running program is named each time
  EXPECT_EQ(appBlocked.at(0).at(0).toString(), "g");
  EXPECT_EQ(appBlocked.at(0).at(1).toString(), "b2");
  EXPECT_EQ(selfReady.count(), 0);
  EXPECT_EQ(history_.mid(history_.size() - 2), QStringList({"g:blocked", "g:blocked"}));

  // A newer build warns again.
  team_.publish("game", "b3", {{"bin/game", "v3"}});
  scheduler_->enqueue("g", false);
  ASSERT_TRUE(settle());
  ASSERT_EQ(notices_.size(), 2u);
  EXPECT_TRUE(notices_[1].message.contains("b3"));

  // Once the program is gone the waiting build goes in under its own title,
  // and the next new build gets the plain one.
  ASSERT_TRUE(holder->kill());
  ASSERT_TRUE(holder->waitForExit(10000));
  scheduler_->enqueue("g", false);
  ASSERT_TRUE(settle());
  ASSERT_EQ(notices_.size(), 3u);
  EXPECT_EQ(str(notices_[2].title), "Quillbeck - deferred update completed");
  EXPECT_FALSE(notices_[2].warning);
  team_.publish("game", "b4", {{"bin/game", "v4"}});
  scheduler_->enqueue("g", false);
  ASSERT_TRUE(settle());
  ASSERT_EQ(notices_.size(), 4u);
  EXPECT_EQ(str(notices_[3].title), "Quillbeck");
}

TEST_F(Scheduler, BlockedBuildOfTheClientsOwnFolderIsASelfUpdate) {
  team_.publish("client", "c1", {{"quillbeck-client", "v1"}});
  writeConfig({sub("self", "client")});
  scheduler_->enqueue("self", false);
  ASSERT_TRUE(settle());
  scheduler_->ownInstallDir = dirOf("self") + "/./";  // another spelling of the same folder
  QProcess holder;
  holder.setWorkingDirectory(dirOf("self"));
  qbtest::dieWithTest(holder);
  holder.start("sleep", {"600"});
  ASSERT_TRUE(holder.waitForStarted());
  QSignalSpy selfReady(scheduler_.get(), &SyncScheduler::selfUpdateReady);
  QSignalSpy appBlocked(scheduler_.get(), &SyncScheduler::appUpdateBlocked);
  team_.publish("client", "c2", {{"quillbeck-client", "v2"}});
  scheduler_->enqueue("self", false);
  ASSERT_TRUE(settle());
  ASSERT_EQ(selfReady.count(), 1);
  EXPECT_EQ(selfReady.at(0).at(0).toString(), dirOf("self"));
  EXPECT_EQ(selfReady.at(0).at(1).toString(), "c2");
  EXPECT_EQ(appBlocked.count(), 0);
  holder.kill();
  holder.waitForFinished();
}

TEST_F(Scheduler, RefusedTokenOfASignedInServerWarnsOncePerRun) {
  team_.publish("alpha", "a1", kSmall);
  // A subscription whose name holds "401" on a channel that does not exist
  // fails without a 401 answer: no notice.
  QJsonObject bad1 = sub("s1", "alpha");
  bad1.insert("token", "not-a-token");
  QJsonObject bad2 = sub("s2", "alpha");
  bad2.insert("token", "not-a-token");
  QJsonObject missing = sub("m-401", "nothing-here");
  // The same server reached under another address, stored without sso.
  const std::string serverUrl = str(team_.url());
  qbdesktop::DelayingProxy other(std::stoi(serverUrl.substr(serverUrl.rfind(':') + 1)), 0);
  const QString plainServer = QString::fromStdString(other.url());
  QJsonObject plain = sub("p", "alpha", -1, plainServer);
  plain.insert("token", "not-a-token");
  writeConfig(
      {bad1, bad2, missing, plain},
      {QJsonObject{{"server", team_.url()}, {"token", ""}, {"install_root", ""}, {"sso", true}},
       QJsonObject{{"server", plainServer}, {"token", ""}, {"install_root", ""}, {"sso", false}}});
  scheduler_->syncAll(true);
  ASSERT_TRUE(settle());
  scheduler_->syncAll(true);
  ASSERT_TRUE(settle());
  EXPECT_EQ(history_.count("s1:failed"), 2);
  EXPECT_EQ(history_.count("m-401:failed"), 2);
  EXPECT_EQ(history_.count("p:failed"), 2);
  EXPECT_TRUE(scheduler_->status("p").contains("(HTTP 401)")) << str(scheduler_->status("p"));
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(str(notices_[0].title), "Quillbeck - sign-in expired");
  EXPECT_EQ(str(notices_[0].message), "Your sign-in to " + str(team_.url()) +
                                          " has expired. Open Servers and sign in again.");
  EXPECT_TRUE(notices_[0].warning);
}

TEST_F(Scheduler, ReloadBuildsStatusLinesAndTimersAndKeepsLinesOfKeptSubscriptions) {
  team_.publish("alpha", "a1", kSmall);
  QSettings().setValue("sync/default_interval_seconds", 0);
  writeConfig({sub("installed", "alpha", 0), sub("fresh", "alpha", 0), sub("auto", "alpha", 1)});
  // "installed" has an install record already.
  const QString record = quillbeck::statePath(dirOf("installed"), quillbeck::kInstalledSuffix);
  quillbeck::InstallRecord installed;
  installed.build = "a0";
  installed.channel = "alpha";
  ASSERT_TRUE(installed.write(record));

  QSignalSpy changed(scheduler_.get(), &SyncScheduler::statusChanged);
  scheduler_->reload();
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(scheduler_->status("installed"), "Installed (build a0)");
  EXPECT_EQ(scheduler_->status("fresh"), "Not installed - Sync now to install");
  EXPECT_EQ(scheduler_->timerCount(), 1);
  EXPECT_TRUE(scheduler_->waiting().isEmpty());  // no timer fires at once
  EXPECT_TRUE(scheduler_->running().isEmpty());

  // The one-second timer syncs "auto" by itself.
  ASSERT_TRUE(waitFinished(1, 20000));
  EXPECT_EQ(finished_.first(), "auto:new");
  const QString autoLine = scheduler_->status("auto");
  EXPECT_TRUE(autoLine.startsWith("'auto': synced build a1"));

  // A reload keeps the lines of kept subscriptions and drops the others.
  writeConfig({sub("auto", "alpha", 0), sub("fresh", "alpha", 0)});
  scheduler_->reload();
  EXPECT_EQ(scheduler_->status("auto"), autoLine);
  EXPECT_EQ(scheduler_->statusLines().size(), 2);
  EXPECT_EQ(scheduler_->timerCount(), 0);
}

// A subscription another program adds (the command-line client's join or
// subscribe) is synced as soon as a reload first sees it, not one interval
// later; a reload never starts the wait of the subscriptions it had again.
TEST_F(Scheduler, ASubscriptionFirstSeenSyncsAtOnceAndAReloadKeepsTheOthersWait) {
  team_.publish("alpha", "a1", kSmall);
  writeConfig({sub("old", "alpha", 3600), sub("manual", "alpha", 0)});
  scheduler_->reload();  // the start: nothing is queued by the reload itself
  EXPECT_TRUE(scheduler_->waiting().isEmpty());
  EXPECT_TRUE(scheduler_->running().isEmpty());

  // A short interval for "old", so that a restarted wait would show.
  writeConfig({sub("old", "alpha", 2), sub("manual", "alpha", 0)});
  scheduler_->reload();
  // Reloads keep coming (pages reload after each of their saves), faster
  // than the interval: the timer fires all the same.
  QTimer reloads;
  QObject::connect(&reloads, &QTimer::timeout, [&] { scheduler_->reload(); });
  reloads.start(300);
  ASSERT_TRUE(waitFinished(1, 60000));
  reloads.stop();
  EXPECT_EQ(finished_.first(), "old:new");
  // Back to a long interval; a sync its short one queued meanwhile ends.
  writeConfig({sub("old", "alpha", 3600), sub("manual", "alpha", 0)});
  scheduler_->reload();
  ASSERT_TRUE(settle());
  finished_.clear();

  // Added from outside, with and without an interval of its own.
  writeConfig({sub("old", "alpha", 3600), sub("manual", "alpha", 0), sub("joined", "alpha", 3600),
               sub("joined-manual", "alpha", 0)});
  scheduler_->reload();
  EXPECT_EQ((scheduler_->running() + scheduler_->waiting()).join(","), "joined");
  ASSERT_TRUE(settle());
  EXPECT_EQ(finished_, QStringList({"joined:new"}));
  // Seen once: the next reloads queue nothing.
  scheduler_->reload();
  EXPECT_TRUE(scheduler_->waiting().isEmpty());
  EXPECT_TRUE(scheduler_->running().isEmpty());
}

// A server that takes the connection and never answers holds back only its
// own subscriptions: the other server's builds come in on their own timers
// meanwhile, and once the silent server hangs up its sync ends and the rest
// goes on.
TEST_F(Scheduler, ASilentServerHoldsBackOnlyItsOwnSubscriptions) {
  team_.publish("alpha", "a1", kSmall);
  qbdesktop::SilentServer silent;
  // The silent server's subscriptions come first, in the queue as in
  // config.json.
  writeConfig({sub("quiet", "alpha", 3600, QString::fromStdString(silent.url())),
               sub("quiet2", "alpha", 3600, QString::fromStdString(silent.url())),
               sub("good", "alpha", 1)});
  scheduler_->reload();
  scheduler_->syncAll(false);
  // The good server's build is in, and again its next one, while the silent
  // server still holds its first request (its sync could end only by its
  // time limit, a minute).
  ASSERT_TRUE(waitFinished(1, 120000));
  EXPECT_EQ(finished_, QStringList({"good:new"}));
  EXPECT_TRUE(history_.filter("quiet").isEmpty()) << str(history_.join(", "));
  EXPECT_TRUE(scheduler_->running().contains("quiet"));
  EXPECT_EQ(silent.connections(), 1);  // one sync of the silent server at a time
  team_.publish("alpha", "a2", {{"app", "two"}});
  ASSERT_TRUE(qbdesktop::waitFor([&] { return finished_.count("good:new") == 2; }, 120000));
  EXPECT_EQ(qbtest::readFile(fs::path(str(dirOf("good"))) / "app"), "two");
  EXPECT_TRUE(history_.filter("quiet").isEmpty()) << str(history_.join(", "));
  EXPECT_TRUE(scheduler_->running().contains("quiet"));
  EXPECT_EQ(scheduler_->waiting().filter("quiet"), QStringList({"quiet2"}));

  // The silent server hangs up: its syncs fail one after the other, the
  // good server's go on.
  silent.hangUp();
  ASSERT_TRUE(qbdesktop::waitFor(
      [&] { return history_.contains("quiet:failed") && history_.contains("quiet2:failed"); },
      120000));
  EXPECT_EQ(history_.filter("quiet"), QStringList({"quiet:failed", "quiet2:failed"}));
  EXPECT_GE(silent.connections(), 2);  // a request may be sent again once on a closed connection
  EXPECT_TRUE(scheduler_->status("quiet").startsWith("'quiet'"))
      << str(scheduler_->status("quiet"));
  const int before = static_cast<int>(finished_.count("good:same"));
  ASSERT_TRUE(qbdesktop::waitFor([&] { return finished_.count("good:same") > before; }, 120000));
}

// "Sync all now" syncs what there is at once: a server that never tells its
// assignments holds back none of the subscriptions while the walk waits for
// it.
TEST_F(Scheduler, SyncAllNowGoesAtOnceWhileAServerKeepsItsAssignmentsToItself) {
  team_.publish("alpha", "a1", kSmall);
  qbdesktop::SilentServer silent;
  writeConfig({sub("good", "alpha", 0)},
              {QJsonObject{{"server", QString::fromStdString(silent.url())},
                           {"token", "silent-token"},
                           {"install_root", ""}},
               QJsonObject{{"server", team_.url()}, {"token", member_}, {"install_root", ""}}});
  quillbeck::Reconciler reconciler;
  scheduler_->setReconciler(&reconciler);
  scheduler_->syncAllNow();
  ASSERT_TRUE(waitFinished(1));
  EXPECT_EQ(finished_, QStringList({"good:new"}));
  EXPECT_TRUE(reconciler.running());
  EXPECT_EQ(silent.held(), 1);
  scheduler_->setReconciler(nullptr);
}

// A server that takes the request for the user's assignments and never
// answers holds back no other server's: a channel the other server newly
// assigns syncs while the silent server's request still hangs, whether the
// walk came by itself or with "Sync all now" while nothing syncs by itself.
// So does a channel assigned while that walk still waits, with the next
// walk, which does not ask the silent server a second time.
TEST_F(Scheduler, AChannelAQuickServerAssignsSyncsWhileAnotherServerIsSilent) {
  team_.publish("alpha", "a1", kSmall);
  ASSERT_EQ(team_.call("POST", "/api/users/mem/channels?channel=alpha").status, 200);
  const struct {
    const char* name;
    const char* later;  // the channel assigned while the walk waits
    int defaultInterval;
    std::function<void(SyncScheduler&, quillbeck::Reconciler&)> walk;
  } cases[] = {
      {"a walk of its own", "beta", 60,
       [](SyncScheduler&, quillbeck::Reconciler& reconciler) { reconciler.start(); }},
      {"sync all now, on demand only", "gamma", 0,
       [](SyncScheduler& scheduler, quillbeck::Reconciler&) { scheduler.syncAllNow(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QSettings().setValue("sync/default_interval_seconds", c.defaultInterval);
    qbdesktop::SilentServer silent;
    const QString root = QString::fromStdString((work_.path() / c.name).string());
    writeConfig({},
                {QJsonObject{{"server", QString::fromStdString(silent.url())},
                             {"token", "silent-token"},
                             {"install_root", root}},
                 QJsonObject{{"server", team_.url()}, {"token", member_}, {"install_root", root}}});
    finished_.clear();
    quillbeck::Reconciler reconciler;
    // The silent server's request could end only by this limit.
    reconciler.apiOptions.noDataTimeoutMs = 600000;
    scheduler_->setReconciler(&reconciler);
    scheduler_->reload();
    c.walk(*scheduler_, reconciler);
    ASSERT_TRUE(qbdesktop::waitFor(
        [&] { return finished_.contains("alpha:new") || !reconciler.running(); }, 120000));
    EXPECT_EQ(finished_, QStringList({"alpha:new"}));
    EXPECT_EQ(qbtest::readFile(fs::path(str(root)) / "alpha" / "app"), "one");
    // The walk still waits for the silent server.
    EXPECT_TRUE(reconciler.running());
    EXPECT_EQ(silent.held(), 1);

    // The server assigns another channel meanwhile; the next walk brings it
    // at once.
    const std::string later = c.later;
    team_.publish(later, later + "1", {{"app", later}});
    ASSERT_EQ(team_.call("POST", "/api/users/mem/channels?channel=" + later).status, 200);
    c.walk(*scheduler_, reconciler);
    const QString synced = QString::fromStdString(later) + ":new";
    ASSERT_TRUE(qbdesktop::waitFor(
        [&] { return finished_.contains(synced) || !reconciler.running(); }, 120000));
    EXPECT_TRUE(finished_.contains(synced)) << str(finished_.join(' '));
    EXPECT_EQ(qbtest::readFile(fs::path(str(root)) / later / "app"), later);
    EXPECT_TRUE(reconciler.running());
    EXPECT_EQ(silent.connections(), 1);

    silent.hangUp();
    ASSERT_TRUE(qbdesktop::waitFor([&] { return !reconciler.running(); }, 60000));
    ASSERT_TRUE(settle());
    scheduler_->setReconciler(nullptr);
  }
}

// Syncs of two servers run side by side, but never two in one folder: a
// subscription whose folder lies inside the folder a running sync works in
// waits for that sync's end, whatever its server, while other names of its
// server go first.
TEST_F(Scheduler, ASyncWaitsForAFolderAnotherServersSyncHolds) {
  team_.publish("alpha", "a1", kSmall);
  qbdesktop::SilentServer silent;
  const QJsonObject quiet = sub("quiet", "alpha", 0, QString::fromStdString(silent.url()));
  writeConfig({quiet});
  scheduler_->enqueue("quiet", false);
  ASSERT_TRUE(qbdesktop::waitFor([&] { return silent.held() == 1; }, 60000));
  // Meanwhile a subscription of the other server is given a folder inside
  // the running one's (it comes first in config.json, so the folder would
  // be its own).
  QJsonObject inner = sub("inner", "alpha", 0);
  inner.insert("dir", dirOf("quiet") + "/inner");
  writeConfig({inner, sub("other", "alpha", 0), quiet});
  scheduler_->enqueue("inner", false);
  scheduler_->enqueue("other", false);
  ASSERT_TRUE(waitFinished(1));
  EXPECT_EQ(finished_, QStringList({"other:new"}));
  ASSERT_TRUE(qbdesktop::waitFor([&] { return !scheduler_->running().contains("other"); }, 60000));
  QCoreApplication::processEvents();  // the start of what may start next
  EXPECT_EQ(scheduler_->running(), QStringList({"quiet"}));
  EXPECT_EQ(scheduler_->waiting(), QStringList({"inner"}));
  EXPECT_FALSE(fs::exists(fs::path(str(dirOf("quiet"))) / "inner"));

  silent.hangUp();
  ASSERT_TRUE(waitFinished(2));
  ASSERT_TRUE(settle());
  EXPECT_EQ(finished_, QStringList({"other:new", "inner:new"}));
  EXPECT_EQ(history_, QStringList({"other:downloaded", "quiet:failed", "inner:downloaded"}));
}

TEST_F(Scheduler, VarnChannelSyncsThroughTheSameQueue) {
  const fs::path build = work_.path() / "varn-build";
  qbclient::writeTree(build, {{"bin/tool", qbtest::randomBytes(400000, 3)}, {"notes.txt", "v"}});
  team_.pushVarn("tools", build);
  team_.publish("alpha", "a1", kSmall);
  QJsonObject varn = sub("v", "tools");
  varn.insert("engine", "varn");
  writeConfig({varn, sub("a", "alpha")});
  QSignalSpy progress(scheduler_.get(), &SyncScheduler::syncProgress);
  scheduler_->syncAll(true);
  ASSERT_TRUE(settle(120000));
  EXPECT_EQ(finished_, QStringList({"v:new", "a:new"})) << str(scheduler_->status("v"));
  EXPECT_EQ(qbclient::tree(str(dirOf("v"))), qbclient::tree(build));
  bool sawVarn = false;
  for (const QList<QVariant>& args : progress) sawVarn |= args.at(0).toString() == "v";
  EXPECT_TRUE(sawVarn);
}

// A Varn channel made before its first push shows what a whole-file channel
// without a build shows: no build yet, not a failed sync, and nothing in
// the download history.
TEST_F(Scheduler, AVarnChannelNothingWasPushedToShowsNoBuildYet) {
  const fs::path build = work_.path() / "varn-build";
  qbclient::writeTree(build, {{"bin/tool", qbtest::randomBytes(100000, 4)}});
  team_.pushVarn("tools", build);
  ASSERT_EQ(team_.call("POST", "/api/channels/nightly?engine=varn").status, 200);
  ASSERT_EQ(team_.call("POST", "/api/channels/alpha").status, 200);
  QJsonObject varn = sub("v", "nightly");
  varn.insert("engine", "varn");
  writeConfig({varn, sub("a", "alpha")});
  scheduler_->syncAll(true);
  ASSERT_TRUE(waitFinished(2));
  ASSERT_TRUE(settle());
  EXPECT_EQ(finished_, QStringList({"v:same", "a:same"}));
  const QRegularExpression line(R"(^'(\w)' has no build yet  \(\d\d:\d\d:\d\d\)$)");
  for (const QString name : {"v", "a"}) {
    EXPECT_TRUE(line.match(scheduler_->status(name)).hasMatch()) << str(scheduler_->status(name));
  }
  EXPECT_TRUE(history_.isEmpty()) << str(history_.join(", "));
  EXPECT_TRUE(notices_.empty());
}

TEST_F(Scheduler, QuitDuringAVarnDownloadStopsItsWorkAndTheNextStartFinishesIt) {
  const fs::path build = work_.path() / "varn-build";
  std::map<std::string, std::string> files;
  for (int i = 0; i < 8; ++i) {
    files["data/part" + std::to_string(i)] = qbtest::randomBytes(6000000, 20 + i);
  }
  qbclient::writeTree(build, files);
  team_.pushVarn("big", build);
  QJsonObject varn = sub("v", "big");
  varn.insert("engine", "varn");
  writeConfig({varn});

  // The client quits (the scheduler goes with main's end) as soon as the
  // download has reported progress.
  int firstPercent = -1;
  QObject::connect(scheduler_.get(), &SyncScheduler::syncProgress, [&](const QString&, int pct) {
    if (firstPercent < 0) firstPercent = pct;
  });
  scheduler_->enqueue("v", false);
  ASSERT_TRUE(qbdesktop::waitFor([&] { return firstPercent >= 0; }, 120000));
  ASSERT_EQ(scheduler_->running(), QStringList{"v"});
  // Every byte the sync has written below the subscriptions' folder.
  const auto written = [this] {
    std::uintmax_t bytes = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(work_.path() / "games", ec), end; !ec && it != end;
         it.increment(ec)) {
      std::error_code sizeError;
      if (it->is_regular_file(sizeError)) bytes += it->file_size(sizeError);
    }
    return bytes;
  };
  scheduler_.reset();
  // The sync's work ended with the scheduler: nothing is written after it
  // (a pool thread may still be on its way back once its task ended), and
  // the half-done build was not swapped in.
  const std::uintmax_t writtenAtQuit = written();
  EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(120000));
  EXPECT_EQ(written(), writtenAtQuit);
  EXPECT_FALSE(fs::exists(fs::path(str(dirOf("v"))) / "data"));
  EXPECT_TRUE(finished_.isEmpty());
  QCoreApplication::processEvents();  // late signals of the old scheduler reach nobody

  // The next run of the client brings the build in.
  scheduler_ = std::make_unique<SyncScheduler>(nullptr, &launches_);
  QObject::connect(scheduler_.get(), &SyncScheduler::syncFinished,
                   [this](const QString& name, bool downloaded) {
                     finished_ << name + (downloaded ? ":new" : ":same");
                   });
  scheduler_->enqueue("v", false);
  ASSERT_TRUE(waitFinished(1, 180000));
  EXPECT_EQ(finished_, QStringList({"v:new"})) << str(scheduler_->status("v"));
  EXPECT_EQ(qbclient::tree(str(dirOf("v"))), qbclient::tree(build));
}

}  // namespace
