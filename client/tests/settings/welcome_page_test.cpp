// The Welcome page under the offscreen platform, with a real quillbeckd as
// the public build server: its texts, the follow buttons, following one of
// the client's own channels (which drops the other), and the first sync of
// that channel, which never swaps the running client's folder.
#include "pages/welcome/welcome_page.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QLabel>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStackedWidget>
#include <cstdlib>

#include "client_testing.h"
#include "desktop_testing.h"
#include "pages/settings/settings_page.h"
#include "pages/subscriptions/subscriptions_page.h"
#include "qbtest/qt_process.h"
#include "quillbeck/config.h"
#include "quillbeck/reconciler.h"
#include "shell/sync_scheduler.h"
#include "window/main_window.h"

namespace {

namespace fs = std::filesystem;
using qbclient::str;

// Runs a real MainWindow against a local server standing in as the public one. SetUp points the
// environment variable at team_ and gives the scheduler a client folder of its own; a test may
// then seed config.json with writeSubs, builds the window and clicks its buttons. Results are read
// from the stored configuration, the scheduler and the button labels. The window is a local of
// each test and holds pointers to scheduler_ and reconciler_, so it goes before them.
class Welcome : public ::testing::Test {
 protected:
  void SetUp() override {
    // Settings are stored outside the fixture, so they are cleared here and again in TearDown;
    // otherwise one test's values would reach the next.
    QSettings().clear();
    ::setenv("QUILLBECK_PUBLIC_SERVER_URL", str(team_.url()).c_str(), 1);
    ownFolder_ = QString::fromStdString(work_.str()) + "/client";
    fs::create_directories(ownFolder_.toStdString());
    // One file with known content, so that comparing the whole tree later shows both a changed
    // file and an added one.
    qbtest::writeFile(ownFolder_.toStdString() + "/quillbeck-client", "running build");
    // Has to be set before a follow button is clicked: the new subscription's dir is expected to
    // be this folder.
    scheduler_.ownInstallDir = ownFolder_;
  }
  // The environment belongs to the whole process, so the variable would outlive this test if it
  // were left set.
  void TearDown() override {
    ::unsetenv("QUILLBECK_PUBLIC_SERVER_URL");
    QSettings().clear();
  }
  // Replaces the whole subscription list; an empty array clears it. The ASSERT leaves only this
  // helper, so after a failed save the calling test is marked failed but still runs on.
  void writeSubs(const QJsonArray& subs) {
    ASSERT_TRUE(quillbeck::saveConfig(QJsonObject{{"schema_version", 2}, {"subscriptions", subs}}));
  }
  // Each name gets its own folder under "/other/", apart from the client's folder, which is
  // "/client".
  QJsonObject sub(const QString& name, const QString& server, const QString& channel) const {
    return qbclient::subscription(name, server, channel,
                                  QString::fromStdString(work_.str()) + "/other/" + name);
  }
  // Read from the stored configuration in its order, not from the page, so a comparison checks
  // order as well as content.
  static QStringList names() {
    QStringList out;
    for (const QJsonValue& v : qbclient::configSubscriptions(quillbeck::loadConfig()))
      out << v.toObject().value("name").toString();
    return out;
  }
  // A sync may be queued or already running, so both lists must be empty. False means that 60
  // seconds were not enough.
  bool idle() {
    return qbdesktop::waitFor(
        [this] { return scheduler_.running().isEmpty() && scheduler_.waiting().isEmpty(); }, 60000);
  }

  // Members are destroyed in reverse order: the scheduler goes before the work folder, the server
  // and the configuration folder that its syncs use.
  qbclient::ConfigDir cfg_;
  qbclient::Team team_;
  qbtest::TempDir work_{"qbwelcome"};
  QString ownFolder_;
  SyncScheduler scheduler_;
  quillbeck::Reconciler reconciler_;
};

TEST_F(Welcome, PageTextsAndButtonsOfAFreshClient) {
  MainWindow w(&scheduler_, &reconciler_);
  QWidget* page = w.pages()->widget(0);
  const auto* title = page->findChild<QLabel*>("pageTitle");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text(), "Welcome to Quillbeck 0.7.10+g3f9c2ad");
  bool tagline = false;
  for (const QLabel* label : page->findChildren<QLabel*>())
    tagline |= label->text().endsWith("Quillbeck ships to your team.");
  EXPECT_TRUE(tagline);
  QStringList buttons;
  for (const QPushButton* b : page->findChildren<QPushButton*>()) {
    buttons << b->text();
    EXPECT_EQ(b->cursor().shape(), Qt::PointingHandCursor) << str(b->text());
  }
  // Compares the full list, so an added, missing or reordered button fails too.
  EXPECT_EQ(buttons,
            QStringList({"Join with invite…", "Set up a local server…", "Open Fennick…",
                         "Follow latest — every build", "Follow stable — curated releases"}));
  ASSERT_NE(w.page<WelcomePage>()->updateBanner, nullptr);
  EXPECT_TRUE(w.page<WelcomePage>()->updateBanner->isHidden());
  EXPECT_TRUE(w.page<WelcomePage>()->updateBanner->text().isEmpty());
  EXPECT_TRUE(w.page<WelcomePage>()->updateBanner->wordWrap());
}

TEST_F(Welcome, OpenFennickShowsTheSettingsStepOfTheDemo) {
  MainWindow w(&scheduler_, &reconciler_);
  for (QPushButton* b : w.pages()->widget(0)->findChildren<QPushButton*>())
    if (b->text() == "Open Fennick…") b->click();
  // Navigation rows and page indexes run in step, both from 0: row 6 is page 6, and row 0 is the
  // Welcome page.
  EXPECT_EQ(w.navigation()->currentRow(), 6);
  EXPECT_EQ(w.pages()->currentIndex(), 6);
  EXPECT_EQ(w.page<SettingsPage>()->currentSettingsStep(), 3);
  EXPECT_EQ(w.page<SettingsPage>()->settingsStack->currentIndex(), 3);
  EXPECT_TRUE(w.page<SettingsPage>()->settingsStepButtons.at(3)->property("active").toBool());
}

TEST_F(Welcome, FollowingLatestInstallsItOverTheClientThroughTheSelfUpdate) {
  team_.publish("latest", "L1", {{"quillbeck-client", "new build"}, {"notes.txt", "hello"}});
  ASSERT_EQ(team_.call("POST", "/api/channels/latest/public?value=true").status, 200);
  // The client's folder is in use while the client runs.
  QProcess holder;
  holder.setWorkingDirectory(ownFolder_);
  // Set up before the start, so that the 600-second sleep does not outlast a test that ends early.
  qbtest::dieWithTest(holder);
  holder.start("sleep", {"600"});
  ASSERT_TRUE(holder.waitForStarted());
  // A spy records only what is emitted after it is made, so it has to exist before the click
  // starts the sync.
  QSignalSpy ready(&scheduler_, &SyncScheduler::selfUpdateReady);

  MainWindow w(&scheduler_, &reconciler_);
  w.page<WelcomePage>()->followLatestButton->click();
  const QJsonObject followed =
      quillbeck::findSubscription(quillbeck::loadConfig(), "quillbeck-latest");
  EXPECT_EQ(followed.value("server").toString(), team_.url());
  EXPECT_EQ(followed.value("channel").toString(), "latest");
  EXPECT_EQ(followed.value("dir").toString(), ownFolder_);
  // toInt() gives 0 for a missing key, so -1 here and below proves that both values were really
  // stored.
  EXPECT_EQ(followed.value("interval_seconds").toInt(), -1);
  EXPECT_EQ(followed.value("self_heal").toInt(), -1);
  // Passes for an empty token and for no token key alike, as toString() gives "" for both.
  EXPECT_EQ(followed.value("token").toString(), "");
  // Whether the sync has started or still waits its turn is left open; either shows that the click
  // asked for it.
  EXPECT_TRUE(scheduler_.isRunning("quillbeck-latest") ||
              scheduler_.waiting().contains("quillbeck-latest"));
  EXPECT_EQ(w.page<WelcomePage>()->followLatestButton->text(), "✓ Following latest — show");
  EXPECT_EQ(w.page<WelcomePage>()->followStableButton->text(), "Follow stable — curated releases");
  EXPECT_EQ(w.navigation()->currentRow(), 2);
  EXPECT_EQ(w.page<SubscriptionsPage>()->selectedSubscriptionName(), "quillbeck-latest");

  // Without a token, from the public server; staged, and the running
  // client's folder is left as it is for the update helper.
  ASSERT_TRUE(idle());
  ASSERT_EQ(ready.count(), 1) << str(scheduler_.status("quillbeck-latest"));
  EXPECT_EQ(ready.at(0).at(1).toString(), "L1");
  EXPECT_EQ(qbclient::tree(ownFolder_.toStdString()),
            (std::map<std::string, std::string>{{"quillbeck-client", "running build"}}));
  // Ends the process and waits for it, so that it no longer sits in the folder when work_ is
  // cleaned up.
  holder.kill();
  holder.waitForFinished();
}

TEST_F(Welcome, FollowingOneOwnChannelDropsTheOtherAndKeepsEverythingElse) {
  const QString pub = team_.url();
  // Only "quillbeck-latest" matches both the public server and an own channel. "mine" has the
  // channel but another server, "tools" the server but another channel, and "quillbeck-stable"
  // only the name, so these three must stay.
  writeSubs({sub("mine", "http://127.0.0.1:1", "latest"), sub("quillbeck-latest", pub, "latest"),
             sub("tools", pub, "nightly"), sub("quillbeck-stable", "http://127.0.0.1:1", "x")});
  MainWindow w(&scheduler_, &reconciler_);
  EXPECT_EQ(w.page<WelcomePage>()->followLatestButton->text(), "✓ Following latest — show");
  EXPECT_EQ(w.page<WelcomePage>()->followStableButton->text(), "Follow stable — curated releases");

  w.page<WelcomePage>()->followStableButton->click();
  // The name is taken by another server's subscription: the next free one.
  EXPECT_EQ(names(), QStringList({"mine", "tools", "quillbeck-stable", "quillbeck-stable-2"}));
  const QJsonObject stable =
      quillbeck::findSubscription(quillbeck::loadConfig(), "quillbeck-stable-2");
  EXPECT_EQ(stable.value("server").toString(), pub);
  EXPECT_EQ(stable.value("channel").toString(), "stable");
  EXPECT_EQ(w.page<WelcomePage>()->followLatestButton->text(), "Follow latest — every build");
  EXPECT_EQ(w.page<WelcomePage>()->followStableButton->text(), "✓ Following stable — show");
  EXPECT_EQ(w.page<SubscriptionsPage>()->selectedSubscriptionName(), "quillbeck-stable-2");
  // The result is not checked: the wait only gives the sync begun by the click time to end before
  // the window and server go.
  idle();
}

TEST_F(Welcome, AFollowedButtonOnlyShowsItsSubscription) {
  const QString pub = team_.url();
  // Both followed by other means: both buttons show them, neither changes anything.
  writeSubs({sub("a", pub, "latest"), sub("b", pub, "stable")});
  MainWindow w(&scheduler_, &reconciler_);
  EXPECT_EQ(w.page<WelcomePage>()->followLatestButton->text(), "✓ Following latest — show");
  EXPECT_EQ(w.page<WelcomePage>()->followStableButton->text(), "✓ Following stable — show");
  w.page<WelcomePage>()->followStableButton->click();
  EXPECT_EQ(w.page<SubscriptionsPage>()->selectedSubscriptionName(), "b");
  // Back to the Welcome page first, so that row 2 below can only come from the second click.
  w.navigation()->setCurrentRow(0);
  w.page<WelcomePage>()->followLatestButton->click();
  EXPECT_EQ(w.page<SubscriptionsPage>()->selectedSubscriptionName(), "a");
  EXPECT_EQ(w.navigation()->currentRow(), 2);
  // Nothing added or removed (showing a subscription may refresh its
  // channel's details, nothing else).
  EXPECT_EQ(names(), QStringList({"a", "b"}));
  // With nothing queued or running, the clicks started no sync either.
  EXPECT_TRUE(scheduler_.waiting().isEmpty());
  EXPECT_TRUE(scheduler_.running().isEmpty());
}

TEST_F(Welcome, ButtonsFollowTheConfigurationAtEachStatusChange) {
  const QString pub = team_.url();
  MainWindow w(&scheduler_, &reconciler_);
  EXPECT_EQ(w.page<WelcomePage>()->followLatestButton->text(), "Follow latest — every build");
  // Written past the page, straight to the configuration, so the label can only change once the
  // reload makes the page look again.
  writeSubs({sub("elsewhere", pub, "latest")});
  scheduler_.reload();  // a status change relabels
  EXPECT_EQ(w.page<WelcomePage>()->followLatestButton->text(), "✓ Following latest — show");
  // The other direction: with the subscription gone, the label must fall back as well.
  writeSubs({});
  scheduler_.reload();
  EXPECT_EQ(w.page<WelcomePage>()->followLatestButton->text(), "Follow latest — every build");
}

}  // namespace
