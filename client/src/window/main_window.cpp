#include "window/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QProcess>
#include <QSettings>
#include <QStackedWidget>
#include <QStatusBar>
#include <QUrlQuery>
#include <QVBoxLayout>

#include "admin/admin_page.h"
#include "local/local_environments.h"
#include "pages/favorites/favorites_page.h"
#include "pages/servers/servers_page.h"
#include "pages/subscriptions/subscriptions_page.h"
#include "pages/welcome/welcome_page.h"
#include "quillbeck/config.h"
#include "quillbeck/reconciler.h"
#include "shell/sync_scheduler.h"
#include "ui/painted_icons.h"

MainWindow::MainWindow(SyncScheduler* scheduler_, quillbeck::Reconciler* reconciler_)
    : QMainWindow(nullptr), scheduler(scheduler_), reconciler(reconciler_) {
  setWindowTitle(QCoreApplication::applicationName() + QLatin1Char(' ') +
                 QCoreApplication::applicationVersion());
  setMinimumWidth(800);
  resize(820, 480);

  auto* central = new QWidget;
  auto* frame = new QHBoxLayout(central);
  frame->setContentsMargins(0, 0, 0, 0);
  frame->setSpacing(0);

  auto* column = new QWidget;
  column->setFixedWidth(150);
  auto* columnLayout = new QVBoxLayout(column);
  columnLayout->setContentsMargins(0, 0, 0, 0);
  columnLayout->setSpacing(0);

  auto* brand = new QWidget;
  brand->setFixedHeight(48);
  auto* brandLayout = new QHBoxLayout(brand);
  brandLayout->setContentsMargins(14, 0, 10, 0);
  brandLayout->setSpacing(9);
  auto* logo = new QLabel;
  logo->setPixmap(makeAppIcon().pixmap(26, 26));
  brandLayout->addWidget(logo);
  auto* brandName = new QLabel(QStringLiteral("Quillbeck"));
  brandName->setObjectName(QStringLiteral("brandName"));
  brandLayout->addWidget(brandName);
  brandLayout->addStretch();
  columnLayout->addWidget(brand);

  navList = new QListWidget;
  for (const char* row :
       {"Welcome", "Favorites", "Subscriptions", "Servers", "Admin", "History", "Settings"}) {
    navList->addItem(QString::fromLatin1(row));
  }
  columnLayout->addWidget(navList, 1);
  frame->addWidget(column);

  pageStack = new QStackedWidget;
  localEnvironments = new LocalEnvironments(context(), this);
  connect(localEnvironments, &LocalEnvironments::serversChanged, this,
          &MainWindow::refreshServerList);
  connect(localEnvironments, &LocalEnvironments::subscriptionsChanged, this,
          &MainWindow::refreshSubscriptionList);
  connect(localEnvironments, &LocalEnvironments::serverChosen, this, &MainWindow::selectServer);
  connect(localEnvironments, &LocalEnvironments::adminServerChosen, this,
          [this](const QString& url) { adminPage->chooseServer(url); });
  connect(localEnvironments, &LocalEnvironments::adminPageRequested, this,
          [this] { navList->setCurrentRow(4); });
  connect(localEnvironments, &LocalEnvironments::localServerStateChanged, this,
          &MainWindow::updateLocalServerButton);
  connect(
      localEnvironments, &LocalEnvironments::statusMessage, this,
      [this](const QString& text, int timeoutMs) { statusBar()->showMessage(text, timeoutMs); });
  welcomePage = new WelcomePage(scheduler);
  connect(welcomePage, &WelcomePage::joinRequested, this,
          [this] { serversPage->openJoinDialog(); });
  connect(welcomePage, &WelcomePage::localServerSetupRequested, this,
          [this] { localEnvironments->setUpLocalServer(); });
  connect(welcomePage, &WelcomePage::fennickRequested, this, [this] {
    navList->setCurrentRow(6);
    showSettingsStep(3);
  });
  connect(welcomePage, &WelcomePage::subscriptionChosen, this, [this](const QString& name) {
    refreshSubscriptionList();
    selectSubscription(name);
  });
  pageStack->addWidget(welcomePage);
  favoritesPage = new FavoritesPage;
  connect(favoritesPage, &FavoritesPage::runRequested, this, &MainWindow::launchTarget);
  connect(favoritesPage, &FavoritesPage::detailsRequested, this,
          &MainWindow::showLaunchSettingsDialog);
  connect(favoritesPage, &FavoritesPage::unfavoriteRequested, this,
          [this](const QJsonObject& subscription, const QJsonObject& target) {
            setLaunchTargetFavorite(subscription, target, false);
          });
  pageStack->addWidget(favoritesPage);
  pageStack->addWidget(buildSubscriptions());
  serversPage = new ServersPage(context(), localEnvironments);
  connect(serversPage, &ServersPage::subscriptionsChanged, this,
          &MainWindow::refreshSubscriptionList);
  connect(serversPage, &ServersPage::subscriptionChosen, this, [this](const QString& name) {
    refreshSubscriptionList();
    selectSubscription(name);
  });
  connect(serversPage, &ServersPage::subscriptionsPageRequested, this,
          [this] { navList->setCurrentRow(2); });
  connect(serversPage, &ServersPage::serversPageRequested, this,
          [this] { navList->setCurrentRow(3); });
  connect(serversPage, &ServersPage::adminServerChosen, this, &MainWindow::openAdminOn);
  pageStack->addWidget(serversPage);
  adminPage = new AdminPage(&network);
  connect(adminPage, &AdminPage::setTokenRequested, serversPage, &ServersPage::setTokenDialog);
  connect(adminPage, &AdminPage::addServerRequested, serversPage, &ServersPage::addServerDialog);
  pageStack->addWidget(adminPage);
  pageStack->addWidget(buildHistory());
  pageStack->addWidget(buildSettings());
  frame->addWidget(pageStack, 1);
  setCentralWidget(central);

  connect(navList, &QListWidget::currentRowChanged, this, &MainWindow::onNavigation);
  // The list is filled from config.json when the scheduler read it again;
  // a status tick only redraws the selected subscription's line.
  connect(scheduler, &SyncScheduler::linesReloaded, this, &MainWindow::refreshSubscriptionList);
  connect(scheduler, &SyncScheduler::statusChanged, this,
          [this] { subscriptionsPage->showSyncStatus(); });
  connect(scheduler, &SyncScheduler::statusChanged, welcomePage, &WelcomePage::updateFollowButtons);
  connect(scheduler, &SyncScheduler::appUpdateBlocked, this, &MainWindow::onAppUpdateBlocked);
  connect(scheduler, &SyncScheduler::syncFinished, this, &MainWindow::onSyncFinished);
  connect(scheduler, &SyncScheduler::syncEnded, this, &MainWindow::relaunchAfterUpdate);
  connect(scheduler, &SyncScheduler::downloadLogged, this, &MainWindow::logDownload);
  connect(scheduler, &SyncScheduler::syncProgress, this, &MainWindow::onSyncProgress);
  connect(qApp, &QCoreApplication::aboutToQuit, this, &MainWindow::onQuit);

  QSettings settings;
  const QByteArray geometry = settings.value(QStringLiteral("ui/geometry")).toByteArray();
  if (!geometry.isEmpty()) restoreGeometry(geometry);
  int section = settings.value(QStringLiteral("ui/section"), 0).toInt();
  if (section < 0 || section >= navList->count()) section = 0;
  // Making the row current runs the navigation handler as a click does; a
  // row that is current already gets the handler run directly.
  if (navList->currentRow() == section) {
    onNavigation(section);
  } else {
    navList->setCurrentRow(section);
  }

  refreshSubscriptionList();
  refreshFavorites();
  refreshServerList();
  checkForUpdate();
}

MainWindow::~MainWindow() = default;

ClientContext MainWindow::context() const {
  auto* self = const_cast<MainWindow*>(this);
  return {scheduler,          reconciler,         &self->network,
          &self->themeImages, &self->configStore, &self->api};
}

void MainWindow::refreshFavorites() { favoritesPage->refreshFavorites(); }

void MainWindow::refreshServerList() { serversPage->refreshServerList(); }
void MainWindow::pingAllServers() { serversPage->pingAllServers(); }
void MainWindow::selectServer(const QString& url) { serversPage->selectServer(url); }
void MainWindow::addServerDialog() { serversPage->addServerDialog(); }
void MainWindow::openJoinDialog() { serversPage->openJoinDialog(); }
void MainWindow::openJoinDialogForAdminServer() {
  serversPage->joinServer(adminPage->adminServer, QString());
}
void MainWindow::addSubscriptionWizard() { serversPage->addSubscriptionWizard(); }
void MainWindow::updateLocalServerButton() {
  if (serversPage) serversPage->updateLocalServerButton();
}
QPushButton* MainWindow::localServerStartButton() const {
  return serversPage->localServerStartButton();
}
int MainWindow::serverListRefreshCount() const { return serversPage->serverListRefreshCount(); }
int MainWindow::serverPingCount() const { return serversPage->serverPingCount(); }

void MainWindow::handleAppLink(const QString& link) {
  const QUrl url(link.trimmed(), QUrl::TolerantMode);
  if (url.scheme() != QStringLiteral("quillbeck")) return;
  bringToFront();
  if (url.host() != QStringLiteral("join")) return;
  // The link only fills the dialog in: nothing is sent or stored until the
  // person at the machine presses Join.
  const QUrlQuery query(url);
  serversPage->joinServer(query.queryItemValue(QStringLiteral("server"), QUrl::FullyDecoded),
                          query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded));
}

void MainWindow::bringToFront() {
  show();
  setWindowState(windowState() & ~Qt::WindowMinimized);
  raise();
  activateWindow();
}

void MainWindow::openAdminOn(const QString& url) {
  adminPage->chooseServer(url);
  navList->setCurrentRow(4);
}

void MainWindow::onNavigation(int row) {
  if (row < 0) return;
  pageStack->setCurrentIndex(row);
  QSettings().setValue(QStringLiteral("ui/section"), row);
  if (row == 3) {
    refreshServerList();
    if (!serversPinged) {
      serversPinged = true;
      pingAllServers();
    }
  } else if (row == 4) {
    adminPage->refreshAdminServers();
  } else if (row == 5) {
    refreshHistoryTable();
  }
}

void MainWindow::closeEvent(QCloseEvent* event) {
  QSettings settings;
  settings.setValue(QStringLiteral("ui/geometry"), saveGeometry());
  settings.setValue(QStringLiteral("ui/section"), navList->currentRow());
  QMainWindow::closeEvent(event);
}

void MainWindow::onQuit() { localEnvironments->stopOnQuit(); }

void MainWindow::onAppUpdateBlocked(QString subName, QString buildId) {
  pendingAppUpdate = subName;
  emit appUpdateOffer(subName, buildId);
}
