// Clicks on the real tray of an X display (trayer under Xvfb) while a program
// started from a launch target waits for its next build: only a click on the
// balloon that offers the update closes and restarts it. Another balloon
// clicked, or the tray icon pressed while a balloon shows (which the X11 tray
// also reports as a click on the balloon), leaves the program running.
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QProcess>
#include <QSet>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QWidget>

#include "launch_testing.h"
#include "pages/launch/launcher.h"
#include "qbtest/qt_process.h"
#include "quillbeck/config.h"
#include "quillbeck/launch_targets.h"
#include "ui/painted_icons.h"
#include "window/tray.h"

namespace qblaunch {
namespace {

QString run(const QString& program, const QStringList& arguments) {
  QProcess p;
  qbtest::dieWithTest(p);
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(program, arguments);
  p.waitForFinished(30000);
  return QString::fromUtf8(p.readAllStandardOutput());
}

// The shown top-level widget of that Qt class (the tray icon's docked window
// is "QSystemTrayIconSys", a balloon "QBalloonTip"); null when none shows.
QWidget* shownWidgetOfClass(const char* className) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (qstrcmp(w->metaObject()->className(), className) == 0 && w->isVisible()) return w;
  }
  return nullptr;
}

// The balloon that shows the text; null while none does.
QWidget* shownBalloon(const QString& text) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (qstrcmp(w->metaObject()->className(), "QBalloonTip") != 0 || !w->isVisible()) continue;
    for (const QLabel* label : w->findChildren<QLabel*>()) {
      if (label->text().contains(text)) return w;
    }
  }
  return nullptr;
}

// A real press of the first button on the tray icon's docked window
// (through the X server) at that spot of it, once the X server shows it.
// Two presses at spots more than a few pixels apart never make a double
// click, however soon the second comes.
bool clickOnIcon(QWidget* icon, const QPoint& spot) {
  const QString id = QString::number(icon->winId());
  QString seen;
  if (!qbdesktop::waitFor(
          [&] {
            seen = run("xwininfo", {"-id", id});
            return seen.contains("Map State: IsViewable");
          },
          20000)) {
    ADD_FAILURE() << "the tray icon is not shown: " << seen.toStdString();
    return false;
  }
  run("xdotool", {"mousemove", "--window", id, QString::number(spot.x()), QString::number(spot.y()),
                  "click", "1"});
  return true;
}

// A real press of the first button on the balloon, where the screen shows
// it: near its lower left corner, away from the icon it points at.
void clickOnBalloon(QWidget* balloon) {
  const QPoint at = balloon->mapToGlobal(QPoint(12, balloon->height() - 12));
  run("xdotool", {"mousemove", QString::number(at.x()), QString::number(at.y()), "click", "1"});
}

// Runs the event loop until everything posted before now has been handled.
bool settled() {
  bool done = false;
  QMetaObject::invokeMethod(
      qApp, [&] { done = true; }, Qt::QueuedConnection);
  return qbdesktop::waitFor([&] { return done; }, 10000);
}

class BalloonClick : public LaunchTest {
 protected:
  // A real system tray on the display, and no release check out of the
  // machine.
  void SetUp() override {
    LaunchTest::SetUp();
    qputenv("QUILLBECK_VERSION_URL",
            QStringLiteral("http://127.0.0.1:%1/v").arg(qbclient::closedPort()).toUtf8());
    startTray();
  }
  void TearDown() override {
    qunsetenv("QUILLBECK_VERSION_URL");
    LaunchTest::TearDown();
  }
};

TEST_F(BalloonClick, OnlyTheUpdateBalloonRestartsTheRunningProgram) {
  publishProgram("viewer", "b1", politeProgram());
  writeConfig({followChannel("viewer", "viewer")});
  ASSERT_TRUE(syncOnce("viewer"));
  auto window = makeWindow();
  Tray tray(makeAppIcon(), window.get(), &scheduler_, nullptr);
  tray.show();
  QWidget* icon = nullptr;
  ASSERT_TRUE(
      qbdesktop::waitFor([&] { return (icon = shownWidgetOfClass("QSystemTrayIconSys")); }, 20000));
  QSignalSpy balloonClicks(tray.icon(), &QSystemTrayIcon::messageClicked);

  const QJsonObject sub = quillbeck::findSubscription(quillbeck::loadConfig(), "viewer");
  window->launcher()->launchTarget(sub, quillbeck::effectiveLaunchTargets(sub).at(0).toObject());
  ProgramEvent first;
  ASSERT_TRUE(waitForEvent("start", 1, &first));
  ASSERT_TRUE(waitForEvent("shown", 1, nullptr));
  publishProgram("viewer", "b2", politeProgram());
  ASSERT_TRUE(syncOnce("viewer"));
  ASSERT_NE(tray.appUpdateAction("viewer"), nullptr);
  ASSERT_EQ(window->launcher()->pendingUpdates(), QStringList{"viewer"});

  // A press that leaves the program running: the balloon goes, the offer
  // stays, and nothing asked the program to close.
  const auto leftRunning = [&](const char* what, int clicks) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(qbdesktop::waitFor([&] { return balloonClicks.count() == clicks; }, 20000));
    ASSERT_TRUE(settled());
    EXPECT_NE(tray.appUpdateAction("viewer"), nullptr);
    EXPECT_EQ(window->launcher()->pendingUpdates(), QStringList{"viewer"});
    EXPECT_EQ(countEvents("closing"), 0);
    EXPECT_EQ(countEvents("start"), 1);
  };

  // Another subscription's balloon, clicked.
  emit scheduler_.notify("Quillbeck", "'tool': synced build t3", false);
  QWidget* balloon = nullptr;
  ASSERT_TRUE(
      qbdesktop::waitFor([&] { return (balloon = shownBalloon("synced build t3")); }, 20000));
  clickOnBalloon(balloon);
  leftRunning("another balloon clicked", 1);
  if (HasFatalFailure()) return;
  EXPECT_FALSE(window->isVisible());

  // The icon pressed to open the window while that balloon shows again.
  emit scheduler_.notify("Quillbeck", "'tool': synced build t4", false);
  ASSERT_TRUE(qbdesktop::waitFor([&] { return shownBalloon("synced build t4"); }, 20000));
  ASSERT_TRUE(clickOnIcon(icon, {4, 4}));
  leftRunning("the icon pressed while a balloon shows", 2);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(qbdesktop::waitFor([&] { return window->isVisible(); }, 20000));

  // The icon pressed while the update balloon itself shows opens the window
  // too, and updates nothing.
  window->hide();
  // (The balloon comes once per build: each round names a build of its own.)
  emit scheduler_.notify("Quillbeck", "'tool': synced build t5", false);
  ASSERT_TRUE(qbdesktop::waitFor([&] { return shownBalloon("synced build t5"); }, 20000));
  emit scheduler_.appUpdateBlocked("viewer", "b2-again");
  ASSERT_TRUE(qbdesktop::waitFor([&] { return shownBalloon("An update for viewer"); }, 20000));
  ASSERT_TRUE(clickOnIcon(icon, {16, 20}));
  leftRunning("the icon pressed while the update balloon shows", 3);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(qbdesktop::waitFor([&] { return window->isVisible(); }, 20000));

  // The update balloon clicked: the program closes and runs again on b2.
  emit scheduler_.notify("Quillbeck", "'tool': synced build t6", false);
  ASSERT_TRUE(qbdesktop::waitFor([&] { return shownBalloon("synced build t6"); }, 20000));
  emit scheduler_.appUpdateBlocked("viewer", "b2-once-more");
  ASSERT_TRUE(
      qbdesktop::waitFor([&] { return (balloon = shownBalloon("An update for viewer")); }, 20000));
  clickOnBalloon(balloon);
  ProgramEvent second;
  ASSERT_TRUE(waitForEvent("start", 2, &second, 60000));
  EXPECT_EQ(second.build, "b2");
  EXPECT_EQ(countEvents("closing"), 1);
  EXPECT_NE(second.pid, first.pid);
}

// The tray menu's shown entry of that text; null when it shows none.
QAction* shownEntry(const Tray& tray, const QString& text) {
  for (QAction* action : tray.menu()->actions()) {
    if (action->isVisible() && action->text() == text) return action;
  }
  return nullptr;
}

// Two programs run from launch targets and both have a new build waiting:
// the tray lists an "Update && restart" entry for each until that one is
// done, the offer of one that another balloon covered comes again, and a
// real click on it restarts that program, whichever offer came last.
TEST_F(BalloonClick, EveryWaitingProgramIsOfferedAndEachOfferUpdatesItsOwn) {
  publishProgram("viewer", "b1", politeProgram());
  publishProgram("tool", "t1", politeProgram());
  writeConfig({followChannel("viewer", "viewer"), followChannel("tool", "tool")});
  ASSERT_TRUE(syncOnce("viewer"));
  ASSERT_TRUE(syncOnce("tool"));
  auto window = makeWindow();
  Tray tray(makeAppIcon(), window.get(), &scheduler_, nullptr);
  tray.show();
  ASSERT_TRUE(qbdesktop::waitFor([&] { return shownWidgetOfClass("QSystemTrayIconSys"); }, 20000));

  // The requests to close that reached the subscription's programs.
  const auto closings = [&](const QString& name) {
    QSet<qint64> pids;
    for (const ProgramEvent& e : startsIn(name)) pids.insert(e.pid);
    int n = 0;
    for (const ProgramEvent& e : events()) n += e.kind == "closing" && pids.contains(e.pid);
    return n;
  };
  launch(*window, "viewer");
  launch(*window, "tool");
  ASSERT_TRUE(waitForEvent("shown", 2, nullptr));

  // Both wait, the viewer's offer first.
  publishProgram("viewer", "b2", politeProgram());
  publishProgram("tool", "t2", politeProgram());
  ASSERT_TRUE(syncOnce("viewer"));
  ASSERT_TRUE(syncOnce("tool"));
  EXPECT_NE(shownEntry(tray, "Update && restart viewer"), nullptr);
  ASSERT_NE(shownEntry(tray, "Update && restart tool"), nullptr);

  // A newer build of the viewer brings its balloon, which another balloon
  // covers at once.
  publishProgram("viewer", "b3", politeProgram());
  ASSERT_TRUE(syncOnce("viewer"));
  ASSERT_TRUE(qbdesktop::waitFor([&] { return shownBalloon("An update for viewer"); }, 20000));
  emit scheduler_.notify("Quillbeck", "'docs': synced build d4", false);
  ASSERT_TRUE(qbdesktop::waitFor([&] { return shownBalloon("synced build d4"); }, 20000));

  // The viewer's offer comes again once that balloon has gone; clicked, it
  // updates the viewer alone.
  QWidget* balloon = nullptr;
  ASSERT_TRUE(
      qbdesktop::waitFor([&] { return (balloon = shownBalloon("An update for viewer")); }, 30000));
  clickOnBalloon(balloon);
  ASSERT_TRUE(qbdesktop::waitFor([&] { return startsIn("viewer").size() == 2; }, 60000));
  EXPECT_EQ(startsIn("viewer").back().build, "b3");
  EXPECT_EQ(closings("viewer"), 1);
  EXPECT_EQ(closings("tool"), 0);
  ASSERT_TRUE(
      qbdesktop::waitFor([&] { return !shownEntry(tray, "Update && restart viewer"); }, 20000));
  // The tool's offer still stands; its entry updates it.
  QAction* tool = shownEntry(tray, "Update && restart tool");
  ASSERT_NE(tool, nullptr);
  tool->trigger();
  ASSERT_TRUE(qbdesktop::waitFor([&] { return startsIn("tool").size() == 2; }, 60000));
  EXPECT_EQ(startsIn("tool").back().build, "t2");
  EXPECT_EQ(closings("tool"), 1);
  EXPECT_EQ(startsIn("viewer").size(), 2u);
  EXPECT_EQ(shownEntry(tray, "Update && restart tool"), nullptr);
}

}  // namespace
}  // namespace qblaunch
