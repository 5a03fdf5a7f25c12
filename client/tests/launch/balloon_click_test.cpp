// Clicks on the real tray of an X display (trayer under Xvfb) while a program
// started from a launch target waits for its next build: only a click on the
// balloon that offers the update closes and restarts it. Another balloon
// clicked, or the tray icon pressed while a balloon shows (which the X11 tray
// also reports as a click on the balloon), leaves the program running.
#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QProcess>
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
  QMetaObject::invokeMethod(qApp, [&] { done = true; }, Qt::QueuedConnection);
  return qbdesktop::waitFor([&] { return done; }, 10000);
}

class BalloonClick : public LaunchTest {
 protected:
  void TearDown() override {
    qunsetenv("QUILLBECK_VERSION_URL");
    if (trayer_.state() != QProcess::NotRunning) {
      trayer_.kill();
      trayer_.waitForFinished();
    }
    LaunchTest::TearDown();
  }
  QProcess trayer_;
};

TEST_F(BalloonClick, OnlyTheUpdateBalloonRestartsTheRunningProgram) {
  qbtest::dieWithTest(trayer_);
  trayer_.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "request",
                           "--height", "28", "--SetDockType", "true"});
  ASSERT_TRUE(trayer_.waitForStarted());
  ASSERT_TRUE(qbdesktop::waitFor(
      [] { return !run("xdotool", {"search", "--class", "trayer"}).trimmed().isEmpty(); }, 20000));

  // No release check goes out of the machine.
  qputenv("QUILLBECK_VERSION_URL",
          QStringLiteral("http://127.0.0.1:%1/v").arg(qbclient::closedPort()).toUtf8());
  publishProgram("viewer", "b1", politeProgram());
  writeConfig({followChannel("viewer", "viewer")});
  ASSERT_TRUE(syncOnce("viewer"));
  auto window = makeWindow();
  Tray tray(makeAppIcon(), window.get(), &scheduler_, nullptr);
  tray.show();
  QWidget* icon = nullptr;
  ASSERT_TRUE(qbdesktop::waitFor([&] { return (icon = shownWidgetOfClass("QSystemTrayIconSys")); },
                                 20000));
  QSignalSpy balloonClicks(tray.icon(), &QSystemTrayIcon::messageClicked);

  const QJsonObject sub = quillbeck::findSubscription(quillbeck::loadConfig(), "viewer");
  window->launcher()->launchTarget(sub, quillbeck::effectiveLaunchTargets(sub).at(0).toObject());
  ProgramEvent first;
  ASSERT_TRUE(waitForEvent("start", 1, &first));
  ASSERT_TRUE(waitForEvent("shown", 1, nullptr));
  publishProgram("viewer", "b2", politeProgram());
  ASSERT_TRUE(syncOnce("viewer"));
  ASSERT_TRUE(tray.appUpdateAction()->isVisible());
  ASSERT_EQ(window->launcher()->pendingUpdate(), "viewer");

  // A press that leaves the program running: the balloon goes, the offer
  // stays, and nothing asked the program to close.
  const auto leftRunning = [&](const char* what, int clicks) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(qbdesktop::waitFor([&] { return balloonClicks.count() == clicks; }, 20000));
    ASSERT_TRUE(settled());
    EXPECT_TRUE(tray.appUpdateAction()->isVisible());
    EXPECT_EQ(window->launcher()->pendingUpdate(), "viewer");
    EXPECT_EQ(countEvents("closing"), 0);
    EXPECT_EQ(countEvents("start"), 1);
  };

  // Another subscription's balloon, clicked.
  emit scheduler_.notify("Quillbeck", "'tool': synced build t3", false);
  QWidget* balloon = nullptr;
  ASSERT_TRUE(qbdesktop::waitFor([&] { return (balloon = shownBalloon("synced build t3")); },
                                 20000));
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
  ASSERT_TRUE(qbdesktop::waitFor([&] { return (balloon = shownBalloon("An update for viewer")); },
                                 20000));
  clickOnBalloon(balloon);
  ProgramEvent second;
  ASSERT_TRUE(waitForEvent("start", 2, &second, 60000));
  EXPECT_EQ(second.build, "b2");
  EXPECT_EQ(countEvents("closing"), 1);
  EXPECT_NE(second.pid, first.pid);
}

}  // namespace
}  // namespace qblaunch
