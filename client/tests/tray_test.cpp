// The tray: its menu, and which balloons its signals bring, through the
// balloon log and the notifications switch.
#include "window/tray.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTimer>
#include <atomic>
#include <functional>

#include "client_testing.h"
#include "common/plain_http_questions.h"
#include "common/server_helpers.h"
#include "desktop_testing.h"
#include "pages/launch/launcher.h"
#include "pages/launch/self_update.h"
#include "pages/servers/servers_page.h"
#include "pages/settings/settings_page.h"
#include "platform/process_handle.h"
#include "qbtest/process.h"
#include "quillbeck/config_store.h"
#include "quillbeck/reconciler.h"
#include "shell/sync_scheduler.h"
#include "ui/painted_icons.h"
#include "window/main_window.h"

namespace {

using qbclient::str;

// The folders "Restart to update" was chosen for, in order.
QStringList appliedUpdates;
bool recordUpdate(const QString& installDir) {
  appliedUpdates << installDir;
  return false;  // the client stays up for the test
}

// The state items of an install folder, as a sync and the helper leave them:
// the staged record naming a build, the staging folder, and the build its
// files belong to.
struct Staged {
  QString record;  // the staged record's build; empty: no record
  QString marker;  // the build the staging folder holds; empty: none named
  bool staging = true;
};

// An install folder of the client with that state beside it.
QString installWith(const qbtest::TempDir& root, const QString& leaf, const Staged& staged) {
  const QString base = QString::fromStdString(root.str());
  const QString dir = base + "/" + leaf;
  const QString state = base + "/.quillbeck/" + leaf;
  QDir().mkpath(dir);
  QDir().mkpath(base + "/.quillbeck");
  qbtest::writeFile((dir + "/build.txt").toStdString(), "b1");
  // The running build was installed by the client's own subscription.
  qbtest::writeFile(
      (state + ".installed.json").toStdString(),
      R"({"schema_version": 1, "build": "b1", "channel": ")" + leaf.toStdString() + R"("})");
  if (staged.staging) {
    QDir().mkpath(state + ".staging");
    qbtest::writeFile((state + ".staging/build.txt").toStdString(), "b2");
  }
  if (!staged.marker.isEmpty()) {
    qbtest::writeFile((state + ".staging.build").toStdString(), staged.marker.toStdString());
  }
  if (!staged.record.isEmpty()) {
    qbtest::writeFile((state + ".staged.json").toStdString(),
                      R"({"schema_version": 1, "build": ")" + staged.record.toStdString() +
                          R"(", "channel": "client", "total_size": 0})");
  }
  return dir;
}

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QSettings().clear();
    appliedUpdates.clear();
    qputenv("QUILLBECK_BALLOON_LOG",
            QByteArray::fromStdString((log_.path() / "balloons").string()));
  }
  void TearDown() override {
    qunsetenv("QUILLBECK_BALLOON_LOG");
    QSettings().clear();
    for (const auto& program : programs_) {
      program->kill();
      program->waitForExit(10000);
    }
  }
  // A program of the subscription runs, as one started from its launch
  // target would: its update's offer stands while it runs.
  void runs(const QString& name) {
    ASSERT_TRUE(quillbeck::ConfigStore().update([&](quillbeck::Config& config) {
      if (config.findSubscription(name)) return false;
      quillbeck::Subscription sub;
      sub.name = name;
      sub.server = QStringLiteral("http://127.0.0.1:%1").arg(qbclient::closedPort());
      sub.channel = name;
      sub.dir = QString::fromStdString(log_.str()) + "/games/" + name;
      sub.intervalSeconds = 0;
      config.subscriptions.append(sub);
      return true;
    }));
    std::string err;
    auto process = platform::ProcessHandle::start(
        {QStandardPaths::findExecutable("sleep").toStdString(), {"600"}, {}}, &err);
    ASSERT_TRUE(process) << err;
    programs_.push_back(process);
    RunningLaunch launch;
    launch.process = process;
    launch.label = name;
    window_.launcher()->runningLaunches().add(name, launch);
  }
  // Waits until the syncs of the programs closed for their updates have
  // ended (their servers cannot be reached: each is told as not updated).
  void closedProgramsSettle() {
    ASSERT_TRUE(qbdesktop::waitFor(
        [this] { return window_.launcher()->relaunchesPending().isEmpty(); }, 60000));
  }
  std::vector<std::shared_ptr<platform::ProcessHandle>> programs_;
  std::string balloons() const {
    const auto path = log_.path() / "balloons";
    return std::filesystem::exists(path) ? qbtest::readFile(path) : "";
  }
  // The Servers page's line on the server's assignments, the server shown.
  QLabel* assignmentsLine(const QString& server) {
    window_.show();
    window_.showPage<ServersPage>();
    ServersPage* page = window_.page<ServersPage>();
    page->selectServer(server);
    return page->findChild<QLabel*>("serverAssignments");
  }
  qbtest::TempDir log_{"qbtray"};
  qbclient::ConfigDir cfg_;
  SyncScheduler scheduler_;
  quillbeck::Reconciler reconciler_;
  MainWindow window_{&scheduler_, &reconciler_};
  Tray tray_{makeAppIcon(), &window_, &scheduler_, &recordUpdate};
};

// Runs the event loop until everything posted before now has been handled
// (the tray settles what a press was on once its turn has ended).
void settle() {
  bool done = false;
  QMetaObject::invokeMethod(
      qApp, [&] { done = true; }, Qt::QueuedConnection);
  ASSERT_TRUE(qbdesktop::waitFor([&] { return done; }, 10000));
}

// One walk of the reconciler over config.json, to its end.
void walkOnce(quillbeck::Reconciler& reconciler) {
  bool done = false;
  QObject context;
  QObject::connect(&reconciler, &quillbeck::Reconciler::finished, &context, [&] { done = true; });
  reconciler.start();
  ASSERT_TRUE(qbdesktop::waitFor([&] { return done; }, 60000));
}

// The tray menu's entries as it shows them, a hidden one marked.
QStringList menuEntries(const Tray& tray) {
  QStringList entries;
  for (QAction* action : tray.menu()->actions()) {
    entries << (action->isSeparator() ? "-" : action->text()) +
                   (action->isVisible() ? "" : " (hidden)");
  }
  return entries;
}

TEST_F(TrayTest, MenuEntriesInOrderWithTheUpdateEntryHidden) {
  EXPECT_EQ(menuEntries(tray_),
            QStringList({"Open", "Sync all now", "Restart to update (hidden)", "-", "Quit"}));
  EXPECT_EQ(tray_.icon()->toolTip(), "Quillbeck");
  // "Open" shows the window.
  tray_.menu()->actions().at(0)->trigger();
  EXPECT_TRUE(window_.isVisible());
}

TEST_F(TrayTest, BalloonsFollowTheSignalsAndTheNotificationsSwitch) {
  emit scheduler_.notify("Quillbeck - update waiting", "'g': build b2 is downloaded", true);
  emit scheduler_.reconciled({}, {});  // no change: no balloon
  emit scheduler_.reconciled({"subscribed 'a' (a @ s)"}, {});
  emit window_.clientUpdates()->updateAvailable("0.8.0", "0.7.10", "https://example.invalid/q.zip");
  emit scheduler_.selfUpdateReady(installWith(log_, "q", {"b9", "b9"}), "b9");
  EXPECT_TRUE(tray_.restartToUpdateAction()->isVisible());
  // Shown already: no second balloon.
  emit scheduler_.selfUpdateReady(installWith(log_, "q2", {"b10", "b10"}), "b10");
  emit scheduler_.appUpdateBlocked("game", "b3");  // the window offers the update
  ASSERT_NE(tray_.appUpdateAction("game"), nullptr);
  EXPECT_EQ(tray_.appUpdateAction("game")->text(), "Update && restart game");
  EXPECT_TRUE(tray_.appUpdateAction("game")->isVisible());
  emit window_.launcher()->notifyRelaunched("game");
  EXPECT_EQ(balloons(),
            "Quillbeck - update waiting\t'g': build b2 is downloaded\n"
            "Quillbeck - subscriptions updated\tsubscribed 'a' (a @ s)\n"
            "Quillbeck 0.8.0 is available\tOpen Quillbeck to download the latest version.\n"
            "Quillbeck - update ready\tBuild b9 is ready. Right-click the tray icon and choose "
            "\"Restart to update\".\n"
            "Quillbeck - update ready\tAn update for game is ready. Click here to update & restart "
            "it (or use the tray menu).\n"
            "Quillbeck\tgame was updated and relaunched.\n");

  // A click on the last balloon, which is not the offer's, leaves the
  // program alone.
  emit tray_.icon()->messageClicked();
  settle();
  EXPECT_NE(tray_.appUpdateAction("game"), nullptr);

  // Switched off: no balloon, but the entries still follow.
  QSettings().setValue("tray/notifications", false);
  const std::string before = balloons();
  emit scheduler_.notify("Quillbeck", "'a': synced", false);
  emit window_.launcher()->appUpdateOffer("tool", "b4");
  EXPECT_EQ(balloons(), before);
  ASSERT_NE(tray_.appUpdateAction("tool"), nullptr);
  EXPECT_EQ(tray_.appUpdateAction("tool")->text(), "Update && restart tool");
}

// The balloon line that offers the program's update.
std::string offerLine(const QString& name) {
  return QStringLiteral(
             "Quillbeck - update ready\tAn update for %1 is ready. Click here to update & "
             "restart it (or use the tray menu).\n")
      .arg(name)
      .toStdString();
}

// How often the text stands in the log.
int occurrences(const std::string& log, const std::string& text) {
  int n = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// A press acts on the balloon it was made on: only the balloon that offers
// a program's update closes that program for it; the X11 tray reports a
// press on the icon while a balloon shows as a click on the balloon as well,
// and that press only opens the window. An offer that another balloon
// covered comes again once that one has gone, and a press on it then acts
// on it.
TEST_F(TrayTest, OnlyAClickOnTheOffersOwnBalloonUpdatesTheProgram) {
  const struct {
    const char* what;
    std::function<void(SyncScheduler&, MainWindow&)> lastBalloon;
    bool onIcon;
    bool updated;
    bool comesAgain;  // the offer's balloon was covered: it shows again
  } cases[] = {
      {"the offer's balloon", [](SyncScheduler&, MainWindow&) {}, false, true, false},
      {"another subscription's balloon",
       [](SyncScheduler& s, MainWindow&) {
         emit s.notify("Quillbeck", "'tool': synced t3", false);
       },
       false, false, true},
      {"the icon while the offer's balloon shows", [](SyncScheduler&, MainWindow&) {}, true, false,
       false},
      {"the icon while another balloon shows",
       [](SyncScheduler& s, MainWindow&) {
         emit s.notify("Quillbeck", "'tool': synced t3", false);
       },
       true, false, true},
      {"the balloon of an earlier offer, another program's offer standing",
       [this](SyncScheduler&, MainWindow& w) {
         runs("tool");
         // Shown without a balloon: that build was told before.
         QSettings().setValue("tray/notifications", false);
         w.launcher()->onAppUpdateBlocked("tool", "b1");
         QSettings().setValue("tray/notifications", true);
       },
       false, true, false},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    window_.hide();
    const QString build = QString("b%1").arg(++round);
    runs("game");
    window_.launcher()->onAppUpdateBlocked("game", build);
    ASSERT_NE(tray_.appUpdateAction("game"), nullptr);
    const int offers = occurrences(balloons(), offerLine("game"));
    c.lastBalloon(scheduler_, window_);
    emit tray_.icon()->messageClicked();
    if (c.onIcon) emit tray_.icon()->activated(QSystemTrayIcon::Trigger);
    settle();
    // "Update && restart" closes the program and ends the offer.
    EXPECT_EQ(tray_.appUpdateAction("game") == nullptr, c.updated);
    EXPECT_EQ(window_.isVisible(), c.onIcon);
    if (c.comesAgain) {
      // The covered offer shows once the balloon over it has gone; a press
      // now is on it.
      ASSERT_TRUE(qbdesktop::waitFor(
          [&] { return occurrences(balloons(), offerLine("game")) == offers + 1; }, 10000));
      emit tray_.icon()->messageClicked();
      settle();
      EXPECT_EQ(tray_.appUpdateAction("game"), nullptr);
    } else if (!c.updated) {
      // A second press finds no balloon to act on.
      emit tray_.icon()->messageClicked();
      settle();
      EXPECT_NE(tray_.appUpdateAction("game"), nullptr);
    }
    // Another program's offer stands as it was.
    EXPECT_EQ(tray_.appUpdateAction("tool") != nullptr, round == 5);
    window_.launcher()->closeRunningApp("game");
    window_.launcher()->closeRunningApp("tool");
    ASSERT_TRUE(tray_.appUpdateActions().isEmpty());
    closedProgramsSettle();
  }
}

// Every sync of a running program is blocked while it runs: the entry
// follows each offer, the balloon comes once per build.
TEST_F(TrayTest, OneUpdateReadyBalloonPerBuildOfARunningProgram) {
  for (const char* build : {"b3", "b3", "b3", "b4", "b4"}) {
    emit scheduler_.appUpdateBlocked("game", build);
    EXPECT_NE(tray_.appUpdateAction("game"), nullptr);
  }
  emit scheduler_.appUpdateBlocked("tool", "b4");
  EXPECT_EQ(balloons(), offerLine("game") + offerLine("game") + offerLine("tool"));
  ASSERT_NE(tray_.appUpdateAction("tool"), nullptr);
  EXPECT_EQ(tray_.appUpdateAction("tool")->text(), "Update && restart tool");
}

// Two programs wait for their updates: the menu lists an entry for each
// until its update is done, and each entry and each balloon acts on its own
// program, whichever offer came last.
TEST_F(TrayTest, EveryWaitingProgramKeepsItsOwnOfferUntilItIsDone) {
  runs("game");
  runs("tool");
  emit scheduler_.appUpdateBlocked("game", "b3");
  emit scheduler_.appUpdateBlocked("tool", "t7");
  EXPECT_EQ(menuEntries(tray_),
            QStringList({"Open", "Sync all now", "Restart to update (hidden)",
                         "Update && restart game", "Update && restart tool", "-", "Quit"}));
  EXPECT_EQ(window_.launcher()->pendingUpdates(), QStringList({"game", "tool"}));
  // Another build of the first program keeps its place.
  emit scheduler_.appUpdateBlocked("game", "b4");
  EXPECT_EQ(window_.launcher()->pendingUpdates(), QStringList({"game", "tool"}));

  // The first program's entry, chosen after the second's offer came.
  tray_.appUpdateAction("game")->trigger();
  EXPECT_EQ(window_.launcher()->pendingUpdates(), QStringList{"tool"});
  EXPECT_EQ(menuEntries(tray_), QStringList({"Open", "Sync all now", "Restart to update (hidden)",
                                             "Update && restart tool", "-", "Quit"}));
  // Its sync ends (its server cannot be reached) with a balloon that says
  // so: a press on it leaves the second program alone.
  const int toolOffers = occurrences(balloons(), offerLine("tool"));
  closedProgramsSettle();
  ASSERT_NE(balloons().find("Quillbeck - not updated\tgame was not updated: "), std::string::npos);
  emit tray_.icon()->messageClicked();
  settle();
  EXPECT_EQ(window_.launcher()->pendingUpdates(), QStringList{"tool"});
  // The second's balloon, which the first's covered, comes again; a press
  // on it updates the second.
  ASSERT_TRUE(qbdesktop::waitFor(
      [&] { return occurrences(balloons(), offerLine("tool")) == toolOffers + 1; }, 10000));
  emit tray_.icon()->messageClicked();
  settle();
  EXPECT_TRUE(window_.launcher()->pendingUpdates().isEmpty());
  EXPECT_EQ(menuEntries(tray_),
            QStringList({"Open", "Sync all now", "Restart to update (hidden)", "-", "Quit"}));
}

// A subscription removed while its program's update is offered takes the
// offer with it: its entry goes, and the program runs on, as nothing would
// update it.
TEST_F(TrayTest, AnOfferWhoseSubscriptionIsGoneGoesAndItsProgramRunsOn) {
  runs("game");
  runs("tool");
  emit scheduler_.appUpdateBlocked("game", "b3");
  emit scheduler_.appUpdateBlocked("tool", "t7");
  ASSERT_TRUE(quillbeck::ConfigStore().update([](quillbeck::Config& config) {
    config.subscriptions.removeIf(
        [](const quillbeck::Subscription& s) { return s.name == "game"; });
    return true;
  }));
  // Chosen from a menu opened before it went: nothing is closed.
  QAction* game = tray_.appUpdateAction("game");
  ASSERT_NE(game, nullptr);
  game->trigger();
  EXPECT_EQ(tray_.appUpdateAction("game"), nullptr);
  EXPECT_TRUE(window_.launcher()->runningLaunches().isRunning("game"));
  // Gone when the pages reload, too.
  emit scheduler_.appUpdateBlocked("game", "b4");
  scheduler_.reload();
  EXPECT_EQ(window_.launcher()->pendingUpdates(), QStringList{"tool"});
  EXPECT_TRUE(window_.launcher()->runningLaunches().isRunning("game"));
  EXPECT_NE(tray_.appUpdateAction("tool"), nullptr);
}

// The tray shows one balloon at a time: an offer covered by another balloon
// before its time was out comes again once that one's time is over, in the
// order they came, as long as it still stands.
TEST_F(TrayTest, AnOfferCoveredByAnotherBalloonIsShownAgain) {
  runs("game");
  runs("tool");
  emit scheduler_.appUpdateBlocked("game", "b3");
  emit scheduler_.appUpdateBlocked("tool", "t7");                   // covers game's
  emit scheduler_.notify("Quillbeck", "'docs': synced d2", false);  // covers tool's
  // game's offer ends before its turn comes (its program closed for the
  // update, which its unreachable server does not bring): only tool's
  // shows again, once the balloons over it have gone.
  window_.launcher()->closeRunningApp("game");
  ASSERT_EQ(window_.launcher()->pendingUpdates(), QStringList{"tool"});
  closedProgramsSettle();
  ASSERT_TRUE(
      qbdesktop::waitFor([&] { return occurrences(balloons(), offerLine("tool")) == 2; }, 30000))
      << balloons();
  const std::string log = balloons();
  const std::string shownFirst =
      offerLine("game") + offerLine("tool") + "Quillbeck\t'docs': synced d2\n";
  ASSERT_EQ(log.substr(0, shownFirst.size()), shownFirst);
  EXPECT_EQ(occurrences(log, offerLine("game")), 1);
  EXPECT_EQ(log.find("Quillbeck - not updated\tgame was not updated: "), shownFirst.size());
  EXPECT_EQ(log.substr(log.size() - offerLine("tool").size()), offerLine("tool"));
  // Its press, now, acts on it.
  emit tray_.icon()->messageClicked();
  settle();
  EXPECT_TRUE(window_.launcher()->pendingUpdates().isEmpty());

  // The client's own update offer comes again too, while it stands.
  const QString dir = installWith(log_, "q", {"b9", "b9"});
  emit scheduler_.selfUpdateReady(dir, "b9");
  emit scheduler_.notify("Quillbeck", "'docs': synced d3", false);
  const std::string self =
      "Quillbeck - update ready\tBuild b9 is ready. Right-click the tray icon and choose "
      "\"Restart to update\".\n";
  ASSERT_TRUE(qbdesktop::waitFor([&] { return occurrences(balloons(), self) == 2; }, 20000))
      << balloons();
}

// The Settings page's word on the tray's pop-ups holds: a sync that fails
// brings none (its status line and the History page tell of it), a server
// that cannot be followed does.
TEST_F(TrayTest, TheNotificationsHintSaysWhatPopsUp) {
  const QString closed = QString("http://127.0.0.1:%1").arg(qbclient::closedPort());
  const QString dir = QString::fromStdString(log_.str()) + "/games/nightly";
  cfg_.write(qbclient::compact(
      QJsonObject{{"schema_version", 2},
                  {"servers", QJsonArray{QJsonObject{{"server", closed}, {"token", "t"}}}},
                  {"subscriptions",
                   QJsonArray{qbclient::subscription("nightly", closed, "nightly", dir, "t")}}}));
  QSignalSpy ended(&scheduler_, &SyncScheduler::syncEnded);
  scheduler_.enqueue("nightly", false);
  ASSERT_TRUE(qbdesktop::waitFor([&] { return !ended.isEmpty(); }, 60000));
  EXPECT_TRUE(scheduler_.status("nightly").startsWith("'nightly': "))
      << str(scheduler_.status("nightly"));
  EXPECT_EQ(balloons(), "");
  scheduler_.setReconciler(&reconciler_);
  walkOnce(reconciler_);
  EXPECT_NE(balloons().find("Quillbeck - assignments not followed\t"), std::string::npos)
      << balloons();
  scheduler_.setReconciler(nullptr);

  window_.show();
  window_.showPage<SettingsPage>();
  QStringList hints;
  for (QLabel* label : window_.page<SettingsPage>()->findChildren<QLabel*>()) {
    if (label->text().startsWith("Pop-ups from the tray")) hints << label->text();
  }
  EXPECT_EQ(hints,
            QStringList{"Pop-ups from the tray when builds update or an update waits, when your "
                        "servers change what you follow, and when something needs you (a sign-in "
                        "that expired, a server that cannot be followed). Off = silent; the app "
                        "itself still shows everything, failed syncs included."});
}

// "Restart to update" hands the folder to the helper, which swaps in only a
// complete staged build: the tray offers it only while one waits.
TEST_F(TrayTest, RestartToUpdateIsOfferedOnlyForACompleteStagedBuild) {
  const struct {
    const char* what;
    Staged staged;
    bool offered;
  } cases[] = {
      {"complete", {"b2", "b2"}, true},
      {"a download under way or stopped half-way: no staged record", {"", "b2"}, false},
      {"a record of another build than the staging folder's", {"b1", "b2"}, false},
      {"a staging folder no download named", {"b2", ""}, false},
      {"a record without its staging folder", {"b2", "b2", false}, false},
      {"nothing staged", {"", "", false}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const QString dir = installWith(log_, QString("client%1").arg(++n), c.staged);
    emit scheduler_.selfUpdateReady(dir, "b2");
    EXPECT_EQ(tray_.restartToUpdateAction()->isVisible(), c.offered);
    // Chosen anyway (from a menu opened before the state changed), it
    // starts nothing for a build that is not complete.
    tray_.restartToUpdateAction()->trigger();
    EXPECT_EQ(appliedUpdates, c.offered ? QStringList{dir} : QStringList{});
    appliedUpdates.clear();
  }
  // The one complete build brought the one balloon.
  EXPECT_EQ(balloons(),
            "Quillbeck - update ready\tBuild b2 is ready. Right-click the tray icon and choose "
            "\"Restart to update\".\n");
}

// While the client's own folder syncs, its staging folder is being filled:
// the offer goes for that time and comes back when the sync has ended.
TEST_F(TrayTest, NoRestartToUpdateWhileTheClientsOwnFolderSyncs) {
  const QString dir = installWith(log_, "client", {"b2", "b2"});
  auto server = std::make_unique<qbclient::TestListener>(
      [](const std::string&) { return std::string(); });  // holds every request
  const QJsonObject self =
      qbclient::subscription("self", QString::fromStdString(server->url()), "client", dir, "t");
  cfg_.write(
      qbclient::compact(QJsonObject{{"schema_version", 2}, {"subscriptions", QJsonArray{self}}}));
  emit scheduler_.selfUpdateReady(dir, "b2");
  ASSERT_TRUE(tray_.restartToUpdateAction()->isVisible());

  scheduler_.enqueue("self", false);
  ASSERT_EQ(scheduler_.running(), QStringList{"self"});
  // Gone as the sync starts, before its first word or request.
  EXPECT_FALSE(tray_.restartToUpdateAction()->isVisible());
  ASSERT_TRUE(qbdesktop::waitFor([&] { return !server->requests().empty(); }, 60000));
  EXPECT_FALSE(tray_.restartToUpdateAction()->isVisible());
  tray_.restartToUpdateAction()->trigger();
  EXPECT_TRUE(appliedUpdates.isEmpty());
  // The menu looks again as it opens: still none.
  emit tray_.menu()->aboutToShow();
  EXPECT_FALSE(tray_.restartToUpdateAction()->isVisible());

  // The server goes away, the sync fails before it touched the staged build:
  // the offer is back.
  server.reset();
  ASSERT_TRUE(qbdesktop::waitFor([&] { return scheduler_.running().isEmpty(); }, 120000));
  EXPECT_TRUE(tray_.restartToUpdateAction()->isVisible());
  tray_.restartToUpdateAction()->trigger();
  EXPECT_EQ(appliedUpdates, QStringList{dir});
}

// The helper cannot swap a folder that another program keeps using; the
// client stays up and says which program that is, instead of quitting and
// coming back on the old build with the same offer.
TEST_F(TrayTest, RestartToUpdateSaysWhatStillHoldsTheFolder) {
  const QString dir = installWith(log_, "client", {"b2", "b2"});
  // The client's own files, held as the running client holds them, do not
  // count: the client ends before the swap.
  QFile own(dir + "/build.txt");
  ASSERT_TRUE(own.open(QIODevice::ReadOnly));
  auto holder = std::make_unique<qbtest::BackgroundProcess>(
      std::vector<std::string>{"/bin/sleep", "600"}, dir.toStdString());
  ASSERT_TRUE(holder->started());
  ASSERT_TRUE(qbdesktop::waitFor([&] { return !selfUpdateBlockers(dir).isEmpty(); }, 60000));
  emit scheduler_.selfUpdateReady(dir, "b2");
  ASSERT_TRUE(tray_.restartToUpdateAction()->isVisible());

  QString title, text;
  qbdesktop::answerNextBox([&](QMessageBox* box) {
    title = box->windowTitle();
    text = box->text();
    box->accept();
  });
  tray_.restartToUpdateAction()->trigger();
  EXPECT_TRUE(appliedUpdates.isEmpty());
  EXPECT_EQ(title, "Restart to update");
  EXPECT_EQ(text, QString("Couldn't restart to update: sleep (process %1) still holds %2. Close "
                          "it, then choose \"Restart to update\" again.")
                      .arg(holder->pid())
                      .arg(dir));
  EXPECT_TRUE(tray_.restartToUpdateAction()->isVisible());

  holder.reset();
  tray_.restartToUpdateAction()->trigger();
  EXPECT_EQ(appliedUpdates, QStringList{dir});
}

// A sender that holds back the token of a plain-http server nobody was
// asked about has the tray say so once, however many senders follow; a click
// on the balloon opens the Servers page, where the question is answered.
TEST_F(TrayTest, AHeldBackTokenIsToldOnceAndItsBalloonOpensTheServersPage) {
  const QString remote = "http://192.0.2.10:8080";
  ASSERT_TRUE(quillbeck::ConfigStore().update([&](quillbeck::Config& config) {
    quillbeck::upsertServer(config, remote, "remote-token", QString());
    return true;
  }));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(sendableToken(quillbeck::ConfigStore().read(), remote).isEmpty());
  }
  const std::string told =
      "Quillbeck - unencrypted connection\tSend the token to 192.0.2.10:8080 over plain http? "
      "Nothing is sent to it until you answer on the Servers page.\n";
  ASSERT_TRUE(qbdesktop::waitFor([&] { return !balloons().empty(); }, 20000));
  // The later senders raised nothing new.
  QCoreApplication::processEvents();
  EXPECT_EQ(balloons(), told);
  EXPECT_EQ(PlainHttpQuestions::instance()->waiting(), QStringList{remote});

  emit tray_.icon()->messageClicked();
  settle();
  EXPECT_TRUE(window_.isVisible());
  ServersPage* servers = window_.page<ServersPage>();
  ASSERT_NE(servers, nullptr);
  EXPECT_TRUE(servers->isVisible());
  auto* row = servers->findChild<QWidget*>("plainHttpQuestion");
  ASSERT_NE(row, nullptr);
  EXPECT_TRUE(row->isVisible());
}

// A server whose assignments cannot be followed (stopped, in maintenance,
// its token revoked) is told once however many walks fail, never as a
// change of the subscriptions, and the scheduler is neither reloaded nor
// made to sync; the Servers page shows why meanwhile. Once a walk gets
// through to it again, its next failure is told again.
TEST_F(TrayTest, AServerThatCannotBeFollowedIsToldOnceUntilAWalkGetsThrough) {
  std::atomic<int> status{503};
  qbclient::TestListener server([&status](const std::string&) {
    return status == 200 ? qbclient::TestListener::answer(200, R"({"channels":["alpha"]})")
                         : qbclient::TestListener::answer(status, R"({"error":"maintenance"})");
  });
  const QString url = QString::fromStdString(server.url());
  const QString closed = QString("http://127.0.0.1:%1").arg(qbclient::closedPort());
  ASSERT_TRUE(quillbeck::ConfigStore().update([&](quillbeck::Config& config) {
    quillbeck::upsertServer(config, url, "t1", QString::fromStdString(log_.str()) + "/builds");
    quillbeck::upsertServer(config, closed, "t2", QString());
    return true;
  }));
  scheduler_.setReconciler(&reconciler_);
  QSignalSpy reloads(&scheduler_, &SyncScheduler::linesReloaded);
  const std::string refused =
      str(closed) + ": reconcile failed: /api/me failed: Connection refused";
  const std::string maintenance =
      str(url) + ": reconcile failed: /api/me failed (HTTP 503): maintenance";
  const std::string tail =
      "\\nQuillbeck tries again on each sync interval; the Servers page shows this until "
      "then.\n";
  for (int i = 0; i < 3; ++i) walkOnce(reconciler_);
  EXPECT_EQ(balloons(),
            "Quillbeck - assignments not followed\t" + maintenance + "\\n" + refused + tail);
  EXPECT_EQ(reloads.count(), 0);
  EXPECT_TRUE(scheduler_.running().isEmpty());

  // The Servers page says why, for the server shown.
  QLabel* line = assignmentsLine(url);
  ASSERT_NE(line, nullptr);
  EXPECT_TRUE(line->isVisible());
  EXPECT_EQ(str(line->text()),
            "Assignments not followed: " + maintenance + "\nTried again on each sync interval.");

  // The server answers again: its channel is followed (one change, one
  // reload), the page's line goes, and the other server stays untold.
  status = 200;
  walkOnce(reconciler_);
  const std::string told = balloons();
  EXPECT_EQ(told.substr(told.find('\n') + 1),
            "Quillbeck - subscriptions updated\tsubscribed 'alpha' (alpha @ " + str(url) + ")\n");
  EXPECT_EQ(reloads.count(), 1);
  EXPECT_FALSE(line->isVisible());
  walkOnce(reconciler_);
  EXPECT_EQ(balloons(), told);
  EXPECT_EQ(reloads.count(), 1);

  // It fails again: told again, once.
  status = 401;
  walkOnce(reconciler_);
  walkOnce(reconciler_);
  EXPECT_EQ(balloons(), told + "Quillbeck - assignments not followed\t" + str(url) +
                            ": reconcile failed: /api/me failed (HTTP 401): maintenance" + tail);
  EXPECT_EQ(reloads.count(), 1);

  // A click on the balloon opens the Servers page.
  window_.hide();
  emit tray_.icon()->messageClicked();
  settle();
  EXPECT_TRUE(window_.page<ServersPage>()->isVisible());
  // The sync of the followed channel ends before the server goes.
  ASSERT_TRUE(qbdesktop::waitFor(
      [&] { return scheduler_.running().isEmpty() && scheduler_.waiting().isEmpty(); }, 60000));
}

// A server whose trouble changes kind (out of reach, then its token refused
// once it was disabled) is told again, once per kind; when a walk gets
// through to it again, the Servers page drops its line and the red dot an
// earlier ping left, without another ping.
TEST_F(TrayTest, AServersTroubleIsToldAgainWhenItsKindChangesAndClearsWhenItAnswers) {
  std::atomic<int> status{0};  // 0: an answer that is no HTTP at all
  qbclient::TestListener server([&status](const std::string&) {
    if (status == 0) return std::string("not http\r\n\r\n");
    return qbclient::TestListener::answer(
        status, status == 200 ? R"({"channels":[]})" : R"({"error":"token disabled"})");
  });
  const QString url = QString::fromStdString(server.url());
  ASSERT_TRUE(quillbeck::ConfigStore().update([&](quillbeck::Config& config) {
    quillbeck::upsertServer(config, url, "t1", QString::fromStdString(log_.str()) + "/builds");
    return true;
  }));
  scheduler_.setReconciler(&reconciler_);
  const auto told = [&] {
    const std::string all = balloons();
    int n = 0;
    for (std::size_t at = all.find("assignments not followed"); at != std::string::npos;
         at = all.find("assignments not followed", at + 1)) {
      ++n;
    }
    return n;
  };
  // The Servers page shows the server; its first ping finds it out of reach.
  QLabel* line = assignmentsLine(url);
  ASSERT_NE(line, nullptr);
  ServersPage* page = window_.page<ServersPage>();
  auto* list = page->findChild<QListWidget*>("serverList");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->count(), 1);
  ASSERT_TRUE(qbdesktop::waitFor(
      [&] { return list->item(0)->data(Qt::UserRole + 2).toString() == "offline"; }, 30000));
  const int pings = page->serverPingCount();

  walkOnce(reconciler_);
  walkOnce(reconciler_);
  EXPECT_EQ(told(), 1) << balloons();
  status = 401;
  walkOnce(reconciler_);
  walkOnce(reconciler_);
  EXPECT_EQ(told(), 2) << balloons();
  EXPECT_NE(balloons().rfind("(HTTP 401)"), std::string::npos) << balloons();
  EXPECT_TRUE(line->isVisible());

  status = 200;
  walkOnce(reconciler_);
  EXPECT_EQ(told(), 2);
  EXPECT_FALSE(line->isVisible());
  EXPECT_EQ(list->item(0)->data(Qt::UserRole + 2).toString(), "ok");
  EXPECT_EQ(page->serverPingCount(), pings);
}

// With no sync interval (on demand only) no walk comes by itself: the
// balloon and the Servers page say what asks the server again.
TEST_F(TrayTest, WithoutASyncIntervalAServerThatCannotBeFollowedIsTriedOnSyncAllNow) {
  QSettings().setValue("sync/default_interval_seconds", 0);
  const QString closed = QString("http://127.0.0.1:%1").arg(qbclient::closedPort());
  ASSERT_TRUE(quillbeck::ConfigStore().update([&](quillbeck::Config& config) {
    quillbeck::upsertServer(config, closed, "t2", QString());
    return true;
  }));
  scheduler_.setReconciler(&reconciler_);
  ASSERT_EQ(scheduler_.reconcileIntervalSeconds(), 0);
  walkOnce(reconciler_);
  const std::string refused =
      str(closed) + ": reconcile failed: /api/me failed: Connection refused";
  EXPECT_EQ(balloons(), "Quillbeck - assignments not followed\t" + refused +
                            "\\nQuillbeck tries again when you choose Sync all now; the Servers "
                            "page shows this until then.\n");
  QLabel* line = assignmentsLine(closed);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(str(line->text()),
            "Assignments not followed: " + refused + "\nTried again when you choose Sync all now.");
}

// Qt closes every window when the application quits: the tray's Quit keeps
// the geometry the last close of the window saved.
TEST_F(TrayTest, QuitDoesNotSaveTheWindowsGeometry) {
  window_.show();
  window_.setGeometry(100, 120, 900, 600);
  ASSERT_TRUE(QSettings().value("ui/geometry").isNull());
  QTimer::singleShot(0, &window_, [this] {
    for (QAction* action : tray_.menu()->actions()) {
      if (action->text() == "Quit") action->trigger();
    }
  });
  qApp->exec();
  EXPECT_FALSE(window_.isVisible());
  EXPECT_TRUE(QSettings().value("ui/geometry").isNull());

  // Closing the window afterwards is a person's close again: it saves.
  ASSERT_TRUE(qbdesktop::waitFor(
      [this] {
        window_.show();
        window_.close();
        return !QSettings().value("ui/geometry").isNull();
      },
      10000));
}

}  // namespace
