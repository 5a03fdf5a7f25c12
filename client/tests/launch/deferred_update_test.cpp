// Running a launch target and updating it while it runs, on a real X display
// (Xvfb) against the real quillbeckd: the small windowed test program is
// published as b1 and b2 of a channel and started from its launch target.
#include <signal.h>

#include <QDir>
#include <QFileInfo>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTimer>

#include "launch_testing.h"
#include "pages/launch/launcher.h"
#include "pages/subscriptions/subscriptions_page.h"
#include "qbtest/process.h"
#include "quillbeck/config.h"
#include "quillbeck/launch_targets.h"
#include "ui/painted_icons.h"
#include "window/tray.h"

namespace qblaunch {
namespace {

QPushButton* buttonWithText(QWidget* root, const QString& text) {
  for (QPushButton* b : root->findChildren<QPushButton*>()) {
    if (b->text() == text) return b;
  }
  return nullptr;
}

const QStringList kArguments{"--level", "3", "two words"};

// Whether the process runs (an ended one that waits to be collected does not).
bool runs(qint64 pid) {
  const QByteArray stat = qbdesktop::fileBytes(QString("/proc/%1/stat").arg(pid));
  const int close = stat.lastIndexOf(')');
  return close >= 0 && stat.size() > close + 2 && stat.at(close + 2) != 'Z' &&
         stat.at(close + 2) != 'X';
}

class DeferredUpdate : public LaunchTest {};

TEST_F(DeferredUpdate, RunStartsTheProgramWithItsArgumentsInItsFolder) {
  publishProgram("viewer", "b1", politeProgram());
  writeConfig({followChannel("viewer", "viewer")});
  ASSERT_TRUE(syncOnce("viewer"));
  auto window = makeWindow();
  window->showPage<SubscriptionsPage>()->selectSubscriptionRow("viewer");
  QPushButton* run = buttonWithText(window->page<SubscriptionsPage>(), "\u25b6  Viewer");
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->toolTip(), "bin/viewer --level 3 \"two words\"");
  run->click();

  ProgramEvent start;
  ASSERT_TRUE(waitForEvent("start", 1, &start));
  EXPECT_EQ(start.arguments, kArguments);
  EXPECT_EQ(start.workingDir, installDir("viewer"));
  EXPECT_EQ(start.build, "b1");
  const RunningLaunch entry = window->launcher()->runningLaunches().value("viewer");
  ASSERT_TRUE(entry.process);
  EXPECT_EQ(entry.processId(), start.pid);
  EXPECT_EQ(entry.label, "Viewer");
  EXPECT_TRUE(window->launcher()->runningLaunches().isRunning("viewer"));

  // A program that ended is no longer counted as running.
  ASSERT_TRUE(waitForEvent("shown", 1, nullptr));
  entry.process->kill();
  ASSERT_TRUE(entry.process->waitForExit(10000));
  EXPECT_FALSE(window->launcher()->runningLaunches().isRunning("viewer"));
}

// How the running program meets "Update && restart".
struct CloseCase {
  const char* name;
  bool stubborn;      // refuses to close: ended by force
  bool closedByHand;  // the user ended it after the offer
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class UpdateAndRestart : public LaunchTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(UpdateAndRestart, ClosesUpdatesAndRelaunchesWithTheSameArguments) {
  const CloseCase c = GetParam();
  const QString program = c.stubborn ? stubbornProgram() : politeProgram();
  publishProgram("viewer", "b1", program);
  writeConfig({followChannel("viewer", "viewer")});
  ASSERT_TRUE(syncOnce("viewer"));
  auto window = makeWindow();
  Tray tray(makeAppIcon(), window.get(), &scheduler_, nullptr);
  QSignalSpy notices(&scheduler_, &SyncScheduler::notify);
  QSignalSpy offers(window->launcher(), &Launcher::appUpdateOffer);
  QSignalSpy cleared(window->launcher(), &Launcher::appUpdateCleared);
  QSignalSpy relaunched(window->launcher(), &Launcher::notifyRelaunched);
  QSignalSpy statusLines(window->launcher(), &Launcher::statusMessage);

  window->launcher()->launchTarget(
      quillbeck::findSubscription(quillbeck::loadConfig(), "viewer"),
      quillbeck::effectiveLaunchTargets(
          quillbeck::findSubscription(quillbeck::loadConfig(), "viewer"))
          .at(0)
          .toObject());
  ProgramEvent first;
  ASSERT_TRUE(waitForEvent("start", 1, &first));
  ASSERT_TRUE(waitForEvent("shown", 1, nullptr));

  // A new build while it runs waits, and is reported once.
  publishProgram("viewer", "b2", program);
  ASSERT_TRUE(syncOnce("viewer"));
  ASSERT_TRUE(syncOnce("viewer"));
  int waiting = 0;
  for (const auto& n : notices) waiting += n.at(0).toString() == "Quillbeck - update waiting";
  EXPECT_EQ(waiting, 1);
  ASSERT_EQ(offers.count(), 2);
  EXPECT_EQ(offers.at(0).at(0).toString(), "viewer");
  EXPECT_EQ(offers.at(0).at(1).toString(), "b2");
  EXPECT_NE(tray.appUpdateAction("viewer"), nullptr);
  EXPECT_EQ(window->launcher()->pendingUpdates(), QStringList{"viewer"});
  EXPECT_EQ(qbdesktop::fileBytes(installDir("viewer") + "/bin/build.txt"), "b1");

  if (c.closedByHand) {
    const RunningLaunch entry = window->launcher()->runningLaunches().value("viewer");
    ASSERT_TRUE(entry.process);
    entry.process->kill();
    ASSERT_TRUE(entry.process->waitForExit(10000));
  }
  // A second request while the first one waits for the program does nothing.
  QTimer::singleShot(50, window.get(), [&] { window->launcher()->closeRunningApp("viewer"); });
  tray.appUpdateAction("viewer")->trigger();

  ProgramEvent second;
  ASSERT_TRUE(waitForEvent("start", 2, &second, 60000));
  EXPECT_EQ(second.build, "b2");
  EXPECT_EQ(second.arguments, first.arguments);
  EXPECT_EQ(second.workingDir, first.workingDir);
  EXPECT_NE(second.pid, first.pid);
  if (!c.closedByHand) {
    EXPECT_EQ(countEvents(c.stubborn ? "refused" : "closing"), 1);
  }
  EXPECT_EQ(qbdesktop::fileBytes(installDir("viewer") + "/bin/build.txt"), "b2");
  ASSERT_TRUE(qbdesktop::waitFor([&] { return relaunched.count() == 1; }, 10000));
  EXPECT_EQ(relaunched.at(0).at(0).toString(), "viewer");
  // The status line told of the close while it ran, and gives way to the
  // subscription count with the update's end.
  const QString closing = QStringLiteral("Closing viewer to apply the update\u2026");
  ASSERT_EQ(statusLines.count(), 1);
  EXPECT_EQ(statusLines.at(0).at(0).toString(), closing);
  EXPECT_EQ(window->statusBar()->currentMessage(), "1 subscription(s)");
  EXPECT_EQ(cleared.count(), 1);
  EXPECT_EQ(tray.appUpdateAction("viewer"), nullptr);
  EXPECT_TRUE(window->launcher()->pendingUpdates().isEmpty());
  EXPECT_TRUE(window->launcher()->relaunchesPending().isEmpty());
  // The relaunched program is the one the registry holds now.
  const RunningLaunch now = window->launcher()->runningLaunches().value("viewer");
  ASSERT_TRUE(now.process);
  EXPECT_EQ(now.processId(), second.pid);
  EXPECT_EQ(countEvents("start"), 2);
}

INSTANTIATE_TEST_SUITE_P(Programs, UpdateAndRestart,
                         ::testing::Values(CloseCase{"polite", false, false},
                                           CloseCase{"stubborn", true, false},
                                           CloseCase{"closedByHand", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A program that ends by itself while its update waits: the offer goes (the
// tray entry with it) and the ended process is collected; the next sync
// then puts the build in place. An offer whose build a sync put in place
// goes as well.
TEST_F(DeferredUpdate, TheOfferGoesWhenTheProgramEndsByItselfOrItsBuildIsInPlace) {
  publishProgram("viewer", "b1", politeProgram());
  writeConfig({followChannel("viewer", "viewer")});
  ASSERT_TRUE(syncOnce("viewer"));
  auto window = makeWindow();
  Tray tray(makeAppIcon(), window.get(), &scheduler_, nullptr);
  QSignalSpy cleared(window->launcher(), &Launcher::appUpdateCleared);
  const auto launch = [&] {
    const QJsonObject sub = quillbeck::findSubscription(quillbeck::loadConfig(), "viewer");
    window->launcher()->launchTarget(sub, quillbeck::effectiveLaunchTargets(sub).at(0).toObject());
  };
  launch();
  ProgramEvent first;
  ASSERT_TRUE(waitForEvent("start", 1, &first));
  ASSERT_TRUE(waitForEvent("shown", 1, nullptr));
  publishProgram("viewer", "b2", politeProgram());
  ASSERT_TRUE(syncOnce("viewer"));
  ASSERT_NE(tray.appUpdateAction("viewer"), nullptr);
  ASSERT_EQ(window->launcher()->pendingUpdates(), QStringList{"viewer"});

  // The person closes the program themselves (nothing of the client asks).
  ASSERT_EQ(::kill(static_cast<pid_t>(first.pid), SIGTERM), 0);
  ASSERT_TRUE(qbdesktop::waitFor([&] { return cleared.count() == 1; }, 30000));
  EXPECT_EQ(tray.appUpdateAction("viewer"), nullptr);
  EXPECT_TRUE(window->launcher()->pendingUpdates().isEmpty());
  EXPECT_FALSE(window->launcher()->runningLaunches().contains("viewer"));
  // Collected: no finished process is left under the client.
  EXPECT_FALSE(QFileInfo::exists(QString("/proc/%1").arg(first.pid)));
  ASSERT_TRUE(syncOnce("viewer"));
  EXPECT_EQ(qbdesktop::fileBytes(installDir("viewer") + "/bin/build.txt"), "b2");

  // Running again on b2, it holds b3 back; a sync that reports the build in
  // place (the program may have ended between two looks) ends the offer too.
  launch();
  ASSERT_TRUE(waitForEvent("shown", 2, nullptr));
  publishProgram("viewer", "b3", politeProgram());
  ASSERT_TRUE(syncOnce("viewer"));
  ASSERT_NE(tray.appUpdateAction("viewer"), nullptr);
  emit scheduler_.syncFinished("other", true);
  EXPECT_NE(tray.appUpdateAction("viewer"), nullptr);
  emit scheduler_.syncFinished("viewer", false);
  EXPECT_NE(tray.appUpdateAction("viewer"), nullptr);
  emit scheduler_.syncFinished("viewer", true);
  EXPECT_EQ(tray.appUpdateAction("viewer"), nullptr);
  EXPECT_EQ(cleared.count(), 2);
}

// Two programs wait for their updates; "Update && restart" of the second
// is chosen while the first, which refuses to close, is still being ended:
// the second's close follows the first's, and both run again on their new
// builds.
TEST_F(DeferredUpdate, AnUpdateChosenWhileAnotherProgramClosesFollowsIt) {
  publishProgram("viewer", "b1", stubbornProgram());
  publishProgram("tool", "t1", politeProgram());
  writeConfig({followChannel("viewer", "viewer"), followChannel("tool", "tool")});
  ASSERT_TRUE(syncOnce("viewer"));
  ASSERT_TRUE(syncOnce("tool"));
  auto window = makeWindow();
  Tray tray(makeAppIcon(), window.get(), &scheduler_, nullptr);
  launch(*window, "viewer");
  launch(*window, "tool");
  ASSERT_TRUE(waitForEvent("shown", 2, nullptr));
  publishProgram("viewer", "b2", stubbornProgram());
  publishProgram("tool", "t2", politeProgram());
  ASSERT_TRUE(syncOnce("viewer"));
  ASSERT_TRUE(syncOnce("tool"));
  ASSERT_NE(tray.appUpdateAction("viewer"), nullptr);
  ASSERT_NE(tray.appUpdateAction("tool"), nullptr);

  // The viewer's close waits for it to refuse; meanwhile the tool's entry.
  bool chosenMeanwhile = false;
  QObject::connect(window->launcher(), &Launcher::statusMessage, window.get(),
                   [&](const QString& text) {
                     if (text != QStringLiteral("Closing viewer to apply the update\u2026")) return;
                     QTimer::singleShot(100, window.get(), [&] {
                       chosenMeanwhile = window->launcher()->pendingUpdates().contains("viewer");
                       tray.appUpdateAction("tool")->trigger();
                     });
                   });
  tray.appUpdateAction("viewer")->trigger();
  const auto builds = [&](const QString& name) {
    QStringList started;
    for (const ProgramEvent& e : startsIn(name)) started << e.build;
    return started;
  };
  ASSERT_TRUE(qbdesktop::waitFor(
      [&] { return builds("viewer").size() == 2 && builds("tool").size() == 2; }, 90000))
      << builds("viewer").join(' ').toStdString() << " / "
      << builds("tool").join(' ').toStdString();
  EXPECT_TRUE(chosenMeanwhile);
  EXPECT_EQ(builds("viewer"), QStringList({"b1", "b2"}));
  EXPECT_EQ(builds("tool"), QStringList({"t1", "t2"}));
  EXPECT_EQ(countEvents("refused"), 1);
  EXPECT_EQ(countEvents("closing"), 1);
  EXPECT_TRUE(window->launcher()->pendingUpdates().isEmpty());
  EXPECT_TRUE(tray.appUpdateActions().isEmpty());
}

// A program closed for its update starts again only on a new build: when
// the sync fails, it stays closed and the user is told why.
TEST_F(DeferredUpdate, ProgramClosedForAnUpdateIsNotStartedAgainWhenTheSyncFails) {
  publishProgram("viewer", "b1", politeProgram());
  writeConfig({followChannel("viewer", "viewer")});
  ASSERT_TRUE(syncOnce("viewer"));
  auto window = makeWindow();
  QSignalSpy relaunched(window->launcher(), &Launcher::notifyRelaunched);
  QSignalSpy notUpdated(window->launcher(), &Launcher::notUpdated);
  QSignalSpy ended(&scheduler_, &SyncScheduler::syncEnded);
  const QJsonObject sub = quillbeck::findSubscription(quillbeck::loadConfig(), "viewer");
  window->launcher()->launchTarget(sub, quillbeck::effectiveLaunchTargets(sub).at(0).toObject());
  ASSERT_TRUE(waitForEvent("shown", 1, nullptr));
  publishProgram("viewer", "b2", politeProgram());
  ASSERT_TRUE(syncOnce("viewer"));
  ASSERT_EQ(window->launcher()->pendingUpdates(), QStringList{"viewer"});

  // The server refuses the next sync: the user is disabled, so that no
  // token of this machine is taken (a refused copy alone would give way to
  // the entry's token).
  ASSERT_EQ(team_.call("POST", "/api/users/mem/disabled?value=true").status, 200);
  ended.clear();
  window->launcher()->closeRunningApp("viewer");
  ASSERT_TRUE(waitForEvent("closing", 1, nullptr));
  ASSERT_TRUE(qbdesktop::waitFor([&] { return notUpdated.count() == 1; }, 60000));
  EXPECT_EQ(notUpdated.at(0).at(0).toString(), "viewer");
  const QString why = notUpdated.at(0).at(1).toString();
  EXPECT_TRUE(why.startsWith("'viewer': sync failed (HTTP 401)")) << why.toStdString();
  EXPECT_EQ(ended.count(), 1);
  EXPECT_EQ(relaunched.count(), 0);
  EXPECT_EQ(countEvents("start"), 1);
  EXPECT_FALSE(window->launcher()->runningLaunches().isRunning("viewer"));
  EXPECT_TRUE(window->launcher()->relaunchesPending().isEmpty());
}

// A launch target that is a launcher script running the program as its
// child: "Update && restart" closes the script's whole session, and the
// program that the script ran in a session of its own as well. The program
// starts again only once all of it has ended and the new build is in place;
// when something outside the session still holds the folder, the user is
// told what, and no second copy starts on the old build.
struct WrappedCase {
  const char* name;
  bool stubborn;       // the child refuses to close: its session is ended by force
  bool outsideHolder;  // another program, not started by the client, works in the folder
  const char* script = "bin/wrap.sh";
};

void PrintTo(const WrappedCase& c, std::ostream* os) { *os << c.name; }

class WrappedProgram : public LaunchTest, public ::testing::WithParamInterface<WrappedCase> {
 protected:
  void TearDown() override {
    qunsetenv("QUILLBECK_BALLOON_LOG");
    LaunchTest::TearDown();
  }
};

TEST_P(WrappedProgram, UpdateAndRestartEndsTheScriptsSessionAndTellsWhatHappened) {
  const WrappedCase c = GetParam();
  const QString balloons = QString::fromStdString(temp_.str()) + "/balloons.log";
  qputenv("QUILLBECK_BALLOON_LOG", balloons.toUtf8());
  const QString program = c.stubborn ? stubbornProgram() : politeProgram();
  publishProgram("viewer", "b1", program);
  writeConfig({followChannel("viewer", "viewer", c.script)});
  ASSERT_TRUE(syncOnce("viewer"));
  auto window = makeWindow();
  Tray tray(makeAppIcon(), window.get(), &scheduler_, nullptr);
  QSignalSpy relaunched(window->launcher(), &Launcher::notifyRelaunched);
  QSignalSpy notUpdated(window->launcher(), &Launcher::notUpdated);

  const QJsonObject sub = quillbeck::findSubscription(quillbeck::loadConfig(), "viewer");
  window->launcher()->launchTarget(sub, quillbeck::effectiveLaunchTargets(sub).at(0).toObject());
  ProgramEvent first;
  ASSERT_TRUE(waitForEvent("start", 1, &first));
  ASSERT_TRUE(waitForEvent("shown", 1, nullptr));
  // The client holds the script; the program is the script's child.
  const RunningLaunch script = window->launcher()->runningLaunches().value("viewer");
  ASSERT_TRUE(script.process);
  EXPECT_NE(script.processId(), first.pid);
  EXPECT_EQ(first.build, "b1");
  EXPECT_EQ(first.arguments, kArguments);

  publishProgram("viewer", "b2", program);
  ASSERT_TRUE(syncOnce("viewer"));
  ASSERT_EQ(window->launcher()->pendingUpdates(), QStringList{"viewer"});
  ASSERT_NE(tray.appUpdateAction("viewer"), nullptr);

  std::unique_ptr<qbtest::BackgroundProcess> holder;
  if (c.outsideHolder) {
    holder = std::make_unique<qbtest::BackgroundProcess>(
        std::vector<std::string>{"/bin/sleep", "600"}, installDir("viewer").toStdString());
    ASSERT_TRUE(holder->started());
  }
  tray.appUpdateAction("viewer")->trigger();
  // Nothing of the script's session runs any more, the program included.
  EXPECT_FALSE(runs(first.pid));
  EXPECT_FALSE(script.isRunning());

  if (!c.outsideHolder) {
    ProgramEvent second;
    ASSERT_TRUE(waitForEvent("start", 2, &second, 60000));
    EXPECT_EQ(second.build, "b2");
    EXPECT_EQ(second.arguments, first.arguments);
    EXPECT_EQ(second.workingDir, first.workingDir);
    ASSERT_TRUE(qbdesktop::waitFor([&] { return relaunched.count() == 1; }, 10000));
    EXPECT_EQ(notUpdated.count(), 0);
    EXPECT_EQ(qbdesktop::fileBytes(installDir("viewer") + "/bin/build.txt"), "b2");
    EXPECT_TRUE(
        qbdesktop::fileBytes(balloons).contains("Quillbeck\tviewer was updated and relaunched.\n"));
    EXPECT_TRUE(window->launcher()->runningLaunches().isRunning("viewer"));
    return;
  }
  ASSERT_TRUE(qbdesktop::waitFor([&] { return notUpdated.count() == 1; }, 60000));
  const QString why = QString("sleep (process %1) still holds %2")
                          .arg(holder->pid())
                          .arg(QDir::toNativeSeparators(installDir("viewer")));
  EXPECT_EQ(notUpdated.at(0).at(1).toString(), why);
  EXPECT_TRUE(qbdesktop::fileBytes(balloons).contains(
      ("Quillbeck - not updated\tviewer was not updated: " + why + ".\n").toUtf8()))
      << qbdesktop::fileBytes(balloons).toStdString();
  EXPECT_FALSE(qbdesktop::fileBytes(balloons).contains("was updated and relaunched"));
  EXPECT_EQ(relaunched.count(), 0);
  EXPECT_EQ(countEvents("start"), 1);
  EXPECT_EQ(qbdesktop::fileBytes(installDir("viewer") + "/bin/build.txt"), "b1");
  EXPECT_FALSE(window->launcher()->runningLaunches().isRunning("viewer"));
  // Once the other program has gone, the next sync swaps the build in.
  holder.reset();
  ASSERT_TRUE(syncOnce("viewer"));
  EXPECT_EQ(qbdesktop::fileBytes(installDir("viewer") + "/bin/build.txt"), "b2");
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, WrappedProgram,
    ::testing::Values(WrappedCase{"childCloses", false, false},
                      WrappedCase{"childRefusesAndAnotherProgramHoldsTheFolder", true, true},
                      WrappedCase{"childLeftTheSessionCloses", false, false, "bin/leave.sh"},
                      WrappedCase{"childLeftTheSessionRefuses", true, false, "bin/leave.sh"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qblaunch
