// The main window frame: its pages and navigation rows, the section and
// geometry it restores and saves, and the scheduler signals it follows.
#include <gtest/gtest.h>

#include <QAction>
#include <QCloseEvent>
#include <QFileInfo>
#include <QJsonArray>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTableWidget>

#include "client_testing.h"
#include "common/client_context.h"
#include "desktop_testing.h"
#include "local/local_environments.h"
#include "pages/history/history_page.h"
#include "pages/launch/launcher.h"
#include "pages/servers/servers_page.h"
#include "pages/subscriptions/subscriptions_page.h"
#include "quillbeck/api_client.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"
#include "quillbeck/reconciler.h"
#include "shell/sync_scheduler.h"
#include "ui/theme.h"
#include "window/main_window.h"

namespace {

class Window : public ::testing::Test {
 protected:
  void SetUp() override { QSettings().clear(); }
  void TearDown() override { QSettings().clear(); }
  qbclient::ConfigDir cfg_;
  SyncScheduler scheduler_;
  quillbeck::Reconciler reconciler_;
};

TEST_F(Window, FrameHoldsTheSevenPagesInNavigationOrder) {
  MainWindow window(&scheduler_, &reconciler_);
  EXPECT_EQ(window.windowTitle(), "Quillbeck 0.7.10+g3f9c2ad");
  EXPECT_EQ(window.minimumWidth(), 800);
  EXPECT_EQ(window.size(), QSize(820, 480));
  EXPECT_FALSE(window.isVisible());
  QStringList rows;
  for (int i = 0; i < window.navigation()->count(); ++i)
    rows << window.navigation()->item(i)->text();
  EXPECT_EQ(rows, QStringList({"Welcome", "Favorites", "Subscriptions", "Servers", "Admin",
                               "History", "Settings"}));
  EXPECT_EQ(window.pages()->count(), MainWindow::kPageCount);
  const auto* brand = window.findChild<QLabel*>("brandName");
  ASSERT_NE(brand, nullptr);
  EXPECT_EQ(brand->text(), "Quillbeck");
  EXPECT_EQ(window.navigation()->parentWidget()->width(), 150);
  EXPECT_EQ(window.statusBar()->currentMessage(), "No subscriptions");
}

TEST_F(Window, RestoresTheSavedSectionAndPingsServersOnlyOnTheFirstVisit) {
  struct Case {
    QVariant saved;
    int row;
  };
  for (const Case& c :
       std::vector<Case>{{3, 3}, {7, 0}, {-1, 0}, {"x", 0}, {6, 6}, {QVariant(), 0}}) {
    SCOPED_TRACE(c.saved.toString().toStdString());
    if (c.saved.isValid()) {
      QSettings().setValue("ui/section", c.saved);
    } else {
      QSettings().remove("ui/section");
    }
    MainWindow window(&scheduler_, &reconciler_);
    EXPECT_EQ(window.navigation()->currentRow(), c.row);
    EXPECT_EQ(window.pages()->currentIndex(), c.row);
    EXPECT_EQ(QSettings().value("ui/section").toInt(), c.row);  // written back at once
    EXPECT_EQ(window.page<ServersPage>()->serverPingCount(), c.row == 3 ? 1 : 0);
  }

  QSettings().setValue("ui/section", 3);
  MainWindow window(&scheduler_, &reconciler_);
  const int refreshes = window.page<ServersPage>()->serverListRefreshCount();
  window.navigation()->setCurrentRow(5);
  EXPECT_EQ(QSettings().value("ui/section").toInt(), 5);
  window.navigation()->setCurrentRow(3);
  EXPECT_EQ(window.page<ServersPage>()->serverPingCount(), 1);
  EXPECT_EQ(window.page<ServersPage>()->serverListRefreshCount(), refreshes + 1);
}

// A page stands on what a ClientContext lends it: no window around it.
TEST_F(Window, PagesAreBuiltAloneFromAClientContext) {
  QNetworkAccessManager network;
  quillbeck::ConfigStore config;
  quillbeck::ApiClient api{network};
  ThemeImages images;
  const ClientContext context{&scheduler_, &reconciler_, &network, &images, &config, &api};
  const QString server = QString("http://127.0.0.1:%1").arg(qbclient::closedPort());
  ASSERT_TRUE(quillbeck::saveConfig(QJsonObject{
      {"schema_version", 2},
      {"servers", QJsonArray{QJsonObject{{"server", server}}}},
      {"subscriptions",
       QJsonArray{QJsonObject{{"name", "game"}, {"server", server}, {"channel", "main"}}}}}));

  const QString historyFile = cfg_.dir() + "/download-history.json";
  HistoryPage history(context, historyFile);
  history.show();
  history.shown();
  EXPECT_EQ(history.table()->rowCount(), 0);
  history.logDownload("game", "failed", "disk full");
  // Written on the history's own thread; the table follows the write.
  ASSERT_TRUE(qbdesktop::waitFor([&] { return history.table()->rowCount() == 1; }, 30000));
  EXPECT_EQ(history.table()->item(0, 1)->text(), "game");
  EXPECT_EQ(history.table()->item(0, 2)->text(), "main");
  ASSERT_TRUE(QFileInfo::exists(historyFile));

  QWidget holder;
  LocalEnvironments local(context, &holder);
  ServersPage servers(context, local.server());
  servers.show();
  EXPECT_EQ(servers.serverPingCount(), 0);
  servers.shown();
  auto* list = servers.findChild<QListWidget*>("serverList");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->count(), 1);
  EXPECT_EQ(list->item(0)->data(Qt::UserRole).toString(), server);
  EXPECT_EQ(servers.serverPingCount(), 1);
  // Shown again, it reads the list again but pings only once.
  servers.shown();
  EXPECT_EQ(servers.serverListRefreshCount(), 2);
  EXPECT_EQ(servers.serverPingCount(), 1);
}

// A page that changed config.json says so once; every other page follows.
TEST_F(Window, APageThatChangedConfigIsFollowedByTheOthers) {
  MainWindow window(&scheduler_, &reconciler_);
  auto* subscriptions = window.page<SubscriptionsPage>();
  auto* servers = window.page<ServersPage>();
  ASSERT_NE(subscriptions, nullptr);
  ASSERT_NE(servers, nullptr);
  EXPECT_EQ(window.page<SubscriptionsPage>(), subscriptions);  // one page of each kind
  EXPECT_EQ(subscriptions->list()->count(), 0);
  const int refreshes = servers->serverListRefreshCount();

  ASSERT_TRUE(quillbeck::saveConfig(QJsonObject{
      {"schema_version", 2},
      {"servers", QJsonArray{QJsonObject{{"server", "http://127.0.0.1:9"}}}},
      {"subscriptions", QJsonArray{QJsonObject{{"name", "a"}}, QJsonObject{{"name", "b"}}}}}));
  emit servers->subscriptionsChanged();
  EXPECT_EQ(subscriptions->list()->count(), 2);
  EXPECT_EQ(servers->serverListRefreshCount(), refreshes);  // the page that changed it

  // Leaving a subscription on the Subscriptions page: the Servers page
  // reads the file again.
  subscriptions->selectSubscriptionRow("a");
  qbdesktop::answerNextBox([](QMessageBox* box) { box->buttons().at(0)->click(); });
  subscriptions->action("Unsubscribe")->trigger();
  EXPECT_EQ(subscriptions->list()->count(), 1);
  EXPECT_EQ(servers->serverListRefreshCount(), refreshes + 1);
  EXPECT_EQ(servers->findChild<QListWidget*>("serverList")->count(), 1);
}

// A window that starts into the tray builds no frame and no page until it
// is first shown; what the background asks of a page before then builds that
// page alone, and the frame puts it in its row when it stands.
TEST_F(Window, AWindowThatWaitsBuildsItsFrameWhenFirstShown) {
  QSettings().setValue("ui/section", 3);
  MainWindow window(&scheduler_, &reconciler_, nullptr, nullptr,
                    MainWindow::Frame::WhenFirstNeeded);
  EXPECT_FALSE(window.frameBuilt());
  EXPECT_EQ(window.findChild<QListWidget*>(), nullptr);
  EXPECT_EQ(window.findChildren<Page*>().size(), 0);

  // A download is logged while nothing of the window stands.
  emit scheduler_.downloadLogged("a", "Downloaded", "", "b1", "wendle");
  const QList<HistoryPage*> history = window.findChildren<HistoryPage*>();
  ASSERT_EQ(history.size(), 1);
  EXPECT_EQ(window.findChildren<Page*>().size(), 1);
  EXPECT_FALSE(history.first()->isVisible());
  EXPECT_FALSE(window.frameBuilt());
  // The row asked for before the frame stood wins over the saved section.
  window.openOnRow(1);
  EXPECT_FALSE(window.frameBuilt());

  window.show();
  ASSERT_TRUE(window.frameBuilt());
  EXPECT_EQ(window.navigation()->count(), MainWindow::kPageCount);
  EXPECT_EQ(window.navigation()->currentRow(), 1);
  EXPECT_EQ(window.pages()->currentIndex(), 1);
  EXPECT_EQ(window.pages()->widget(5), history.first());
  EXPECT_EQ(window.page<HistoryPage>(), history.first());
  EXPECT_EQ(window.findChildren<HistoryPage*>().size(), 1);
  window.navigation()->setCurrentRow(5);
  EXPECT_TRUE(history.first()->isVisible());
  EXPECT_EQ(window.statusBar()->currentMessage(), "No subscriptions");
}

TEST_F(Window, ClosingHidesAndSavesGeometryAndSectionForTheNextStart) {
  QRect geometry;
  {
    MainWindow window(&scheduler_, &reconciler_);
    window.show();
    window.setGeometry(100, 120, 900, 600);
    window.navigation()->setCurrentRow(2);
    QSettings().setValue("ui/section", 0);  // close writes the current row again
    geometry = window.geometry();
    EXPECT_TRUE(window.close());
    EXPECT_FALSE(window.isVisible());
  }
  EXPECT_FALSE(QSettings().value("ui/geometry").toByteArray().isEmpty());
  EXPECT_EQ(QSettings().value("ui/section").toInt(), 2);
  MainWindow again(&scheduler_, &reconciler_);
  EXPECT_EQ(again.navigation()->currentRow(), 2);
  EXPECT_EQ(again.size(), geometry.size());
}

TEST_F(Window, FollowsTheSchedulerAndOffersTheBlockedProgramsUpdate) {
  MainWindow window(&scheduler_, &reconciler_);
  QJsonObject config{
      {"schema_version", 2},
      {"subscriptions", QJsonArray{QJsonObject{{"name", "a"}}, QJsonObject{{"name", "b"}}}}};
  ASSERT_TRUE(quillbeck::saveConfig(config));
  scheduler_.reload();  // emits statusChanged
  EXPECT_EQ(window.statusBar()->currentMessage(), "2 subscription(s)");

  QSignalSpy offer(window.launcher(), &Launcher::appUpdateOffer);
  QSignalSpy cleared(window.launcher(), &Launcher::appUpdateCleared);
  emit scheduler_.appUpdateBlocked("game", "b7");
  ASSERT_EQ(offer.count(), 1);
  EXPECT_EQ(offer.at(0).at(0).toString(), "game");
  EXPECT_EQ(offer.at(0).at(1).toString(), "b7");
  EXPECT_EQ(window.launcher()->pendingUpdates(), QStringList{"game"});
  window.launcher()->closeRunningApp("game");
  ASSERT_EQ(cleared.count(), 1);
  EXPECT_EQ(cleared.at(0).at(0).toString(), "game");
  EXPECT_TRUE(window.launcher()->pendingUpdates().isEmpty());
}

// A subscription written to config.json by hand (not through the scheduler)
// shows at the next status change; a status change with the file as it was
// does not rebuild the list.
TEST_F(Window, TheSubscriptionListFollowsConfigJsonAtEachStatusChange) {
  MainWindow window(&scheduler_, &reconciler_);
  EXPECT_EQ(window.statusBar()->currentMessage(), "No subscriptions");
  emit scheduler_.statusChanged();
  EXPECT_EQ(window.statusBar()->currentMessage(), "No subscriptions");

  ASSERT_TRUE(quillbeck::saveConfig(QJsonObject{
      {"schema_version", 2},
      {"subscriptions", QJsonArray{QJsonObject{{"name", "a"}}, QJsonObject{{"name", "b"}}}}}));
  emit scheduler_.statusChanged();
  EXPECT_EQ(window.statusBar()->currentMessage(), "2 subscription(s)");
  EXPECT_EQ(window.page<SubscriptionsPage>()->list()->count(), 2);

  window.statusBar()->showMessage("kept");
  emit scheduler_.statusChanged();
  EXPECT_EQ(window.statusBar()->currentMessage(), "kept");
  EXPECT_EQ(window.page<SubscriptionsPage>()->list()->count(), 2);
}

}  // namespace
