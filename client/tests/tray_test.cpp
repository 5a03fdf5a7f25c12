// The tray: its menu, and which balloons its signals bring, through the
// balloon log and the notifications switch.
#include "window/tray.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSettings>
#include <QTimer>

#include "client_testing.h"
#include "desktop_testing.h"
#include "pages/launch/launcher.h"
#include "pages/launch/self_update.h"
#include "quillbeck/reconciler.h"
#include "shell/sync_scheduler.h"
#include "ui/painted_icons.h"
#include "window/main_window.h"

namespace {

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QSettings().clear();
    qputenv("QUILLBECK_BALLOON_LOG",
            QByteArray::fromStdString((log_.path() / "balloons").string()));
  }
  void TearDown() override {
    qunsetenv("QUILLBECK_BALLOON_LOG");
    QSettings().clear();
  }
  std::string balloons() const {
    const auto path = log_.path() / "balloons";
    return std::filesystem::exists(path) ? qbtest::readFile(path) : "";
  }
  qbtest::TempDir log_{"qbtray"};
  qbclient::ConfigDir cfg_;
  SyncScheduler scheduler_;
  quillbeck::Reconciler reconciler_;
  MainWindow window_{&scheduler_, &reconciler_};
  Tray tray_{makeAppIcon(), &window_, &scheduler_, &reconciler_, nullptr};
};

TEST_F(TrayTest, MenuEntriesInOrderWithTheUpdateEntriesHidden) {
  QStringList entries;
  for (QAction* action : tray_.menu()->actions()) {
    entries << (action->isSeparator() ? "-" : action->text()) +
                   (action->isVisible() ? "" : " (hidden)");
  }
  EXPECT_EQ(entries, QStringList({"Open", "Sync all now", "Restart to update (hidden)",
                                  "Update && restart (hidden)", "-", "Quit"}));
  EXPECT_EQ(tray_.icon()->toolTip(), "Quillbeck");
  // "Open" shows the window.
  tray_.menu()->actions().at(0)->trigger();
  EXPECT_TRUE(window_.isVisible());
}

TEST_F(TrayTest, BalloonsFollowTheSignalsAndTheNotificationsSwitch) {
  emit scheduler_.notify("Quillbeck - update waiting", "'g': build b2 is downloaded", true);
  emit reconciler_.finished({});  // no change: no balloon
  emit reconciler_.finished({"subscribed 'a' (a @ s)", "s: reconcile failed: x"});
  emit window_.clientUpdates()->updateAvailable("0.8.0", "0.7.10", "https://example.invalid/q.zip");
  emit scheduler_.selfUpdateReady("/opt/q", "b9");
  EXPECT_TRUE(tray_.restartToUpdateAction()->isVisible());
  emit scheduler_.selfUpdateReady("/opt/q2", "b10");  // shown already: no second balloon
  emit scheduler_.appUpdateBlocked("game", "b3");     // the window offers the update
  EXPECT_EQ(tray_.appUpdateAction()->text(), "Update && restart game");
  EXPECT_TRUE(tray_.appUpdateAction()->isVisible());
  emit window_.launcher()->notifyRelaunched("game");
  EXPECT_EQ(balloons(),
            "Quillbeck - update waiting\t'g': build b2 is downloaded\n"
            "Quillbeck - subscriptions updated\tsubscribed 'a' (a @ s)\\ns: reconcile failed: x\n"
            "Quillbeck 0.8.0 is available\tOpen Quillbeck to download the latest version.\n"
            "Quillbeck - update ready\tBuild b9 is ready. Right-click the tray icon and choose "
            "\"Restart to update\".\n"
            "Quillbeck - update ready\tAn update for game is ready. Click here to update & restart "
            "it (or use the tray menu).\n"
            "Quillbeck\tgame was updated and relaunched.\n");

  // A click on a balloon while the offer stands closes the program.
  emit tray_.icon()->messageClicked();
  EXPECT_FALSE(tray_.appUpdateAction()->isVisible());

  // Switched off: no balloon, but the entries still follow.
  QSettings().setValue("tray/notifications", false);
  const std::string before = balloons();
  emit scheduler_.notify("Quillbeck", "'a': synced", false);
  emit window_.launcher()->appUpdateOffer("tool", "b4");
  EXPECT_EQ(balloons(), before);
  EXPECT_TRUE(tray_.appUpdateAction()->isVisible());
  EXPECT_EQ(tray_.appUpdateAction()->text(), "Update && restart tool");
}

// Every sync of a running program is blocked while it runs: the entry
// follows each offer, the balloon comes once per build.
TEST_F(TrayTest, OneUpdateReadyBalloonPerBuildOfARunningProgram) {
  for (const char* build : {"b3", "b3", "b3", "b4", "b4"}) {
    emit scheduler_.appUpdateBlocked("game", build);
    EXPECT_TRUE(tray_.appUpdateAction()->isVisible());
  }
  emit scheduler_.appUpdateBlocked("tool", "b4");
  const std::string line =
      "Quillbeck - update ready\tAn update for %1 is ready. Click here to update & restart it "
      "(or use the tray menu).\n";
  const auto offer = [&](const char* name) {
    return QString::fromStdString(line).arg(name).toStdString();
  };
  EXPECT_EQ(balloons(), offer("game") + offer("game") + offer("tool"));
  EXPECT_EQ(tray_.appUpdateAction()->text(), "Update && restart tool");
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
