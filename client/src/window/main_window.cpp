#include "window/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QProcess>
#include <QSettings>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTimer>
#include <QUrlQuery>
#include <QVBoxLayout>

#include "admin/admin_page.h"
#include "local/local_environments.h"
#include "pages/favorites/favorites_page.h"
#include "pages/history/download_history.h"
#include "pages/history/history_page.h"
#include "pages/launch/launch_commands.h"
#include "pages/launch/launcher.h"
#include "pages/launch/self_update.h"
#include "pages/launch_editor/launch_editor_page.h"
#include "pages/launch_editor/launch_records.h"
#include "pages/launch_editor/launch_settings_dialog.h"
#include "pages/servers/servers_page.h"
#include "pages/settings/settings_page.h"
#include "pages/subscriptions/subscriptions_page.h"
#include "pages/welcome/welcome_page.h"
#include "quillbeck/config.h"
#include "quillbeck/reconciler.h"
#include "shell/sync_scheduler.h"
#include "ui/painted_icons.h"

namespace {

constexpr int kSubscriptionsPage = 2;
constexpr int kAdminPage = 4;
constexpr int kHistoryPage = 5;
constexpr int kSettingsPage = 6;

}  // namespace

MainWindow::MainWindow(SyncScheduler* scheduler_, quillbeck::Reconciler* reconciler_,
                       ThemeImages* themeImages_, quillbeck::ConfigStore* config)
    : QMainWindow(nullptr),
      scheduler(scheduler_),
      reconciler(reconciler_),
      configStore(config),
      themeImages(themeImages_) {
  if (!themeImages) {
    ownThemeImages = std::make_unique<ThemeImages>();
    themeImages = ownThemeImages.get();
  }
  if (!configStore) {
    ownConfigStore = std::make_unique<quillbeck::ConfigStore>();
    configStore = ownConfigStore.get();
  }
  launcher_ = new Launcher(context(), this, this);
  connect(launcher_, &Launcher::configureLaunchRequested, this,
          [this] { subscriptionsPage->showLaunchTargetsPage(); });
  connect(launcher_, &Launcher::statusMessage, this,
          [this](const QString& text) { statusBar()->showMessage(text); });
  // A message of the launcher that ended gives the line back to the
  // subscription count.
  connect(launcher_, &Launcher::statusMessageEnded, this, [this](const QString& text) {
    if (!text.isEmpty() && statusBar()->currentMessage() == text) {
      subscriptionsPage->showSubscriptionCount();
    }
  });
  clientUpdates_ = new ClientUpdates(context(), this);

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
  const LocalEvents* localEvents = localEnvironments->events();
  connect(localEvents, &LocalEvents::serversChanged, this, &MainWindow::refreshServerList);
  connect(localEvents, &LocalEvents::subscriptionsChanged, this,
          &MainWindow::refreshSubscriptionList);
  connect(localEvents, &LocalEvents::serverChosen, this, &MainWindow::selectServer);
  connect(localEvents, &LocalEvents::adminServerChosen, this,
          [this](const QString& url) { adminView()->chooseServer(url); });
  connect(localEvents, &LocalEvents::adminPageRequested, this,
          [this] { navList->setCurrentRow(kAdminPage); });
  connect(localEvents, &LocalEvents::localServerStateChanged, this,
          &MainWindow::updateLocalServerButton);
  connect(
      localEvents, &LocalEvents::statusMessage, this,
      [this](const QString& text, int timeoutMs) { statusBar()->showMessage(text, timeoutMs); });
  welcomePage = new WelcomePage(context());
  connect(welcomePage, &WelcomePage::joinRequested, this,
          [this] { serversPage->openJoinDialog(); });
  connect(welcomePage, &WelcomePage::localServerSetupRequested, this,
          [this] { localEnvironments->wizard()->setUpLocalServer(); });
  connect(welcomePage, &WelcomePage::fennickRequested, this, [this] {
    navList->setCurrentRow(kSettingsPage);
    showSettingsStep(SettingsPage::kFennickStep);
  });
  connect(welcomePage, &WelcomePage::subscriptionChosen, this, [this](const QString& name) {
    refreshSubscriptionList();
    selectSubscription(name);
  });
  pageStack->addWidget(welcomePage);
  favoritesPage = new FavoritesPage(context());
  connect(favoritesPage, &FavoritesPage::runRequested, launcher_, &Launcher::launchTarget);
  connect(favoritesPage, &FavoritesPage::detailsRequested, this,
          &MainWindow::showLaunchSettingsDialog);
  connect(favoritesPage, &FavoritesPage::unfavoriteRequested, this,
          [this](const QJsonObject& subscription, const QJsonObject& target) {
            setLaunchTargetFavorite(subscription, target, false);
          });
  pageStack->addWidget(favoritesPage);
  pageStack->addWidget(buildSubscriptions());
  serversPage = new ServersPage(context(), localEnvironments->server());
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
  // The Admin, History and Settings pages are built when first needed; until
  // then their rows hold an empty widget.
  while (pageStack->count() < kPageCount) pageStack->addWidget(new QWidget);
  frame->addWidget(pageStack, 1);
  setCentralWidget(central);

  connect(navList, &QListWidget::currentRowChanged, this, &MainWindow::onNavigation);
  // The list is filled from config.json when the scheduler read it again;
  // a status tick only redraws the selected subscription's line.
  connect(scheduler, &SyncScheduler::linesReloaded, this, &MainWindow::refreshSubscriptionList);
  connect(scheduler, &SyncScheduler::statusChanged, this, [this] {
    refreshSubscriptionsIfConfigChanged();
    subscriptionsPage->showSyncStatus();
  });
  connect(scheduler, &SyncScheduler::statusChanged, welcomePage, &WelcomePage::updateFollowButtons);
  connect(scheduler, &SyncScheduler::appUpdateBlocked, launcher_, &Launcher::onAppUpdateBlocked);
  connect(scheduler, &SyncScheduler::syncFinished, this, &MainWindow::onSyncFinished);
  connect(scheduler, &SyncScheduler::syncEnded, launcher_, &Launcher::relaunchAfterUpdate);
  connect(scheduler, &SyncScheduler::downloadLogged, this, &MainWindow::logDownload);
  connect(scheduler, &SyncScheduler::syncProgress, this, &MainWindow::onSyncProgress);
  connect(qApp, &QCoreApplication::aboutToQuit, this, &MainWindow::onQuit);
  qApp->installEventFilter(this);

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
  connect(clientUpdates_, &ClientUpdates::updateAvailable, this,
          [this](const QString& version, const QString& local, const QString& download) {
            welcomePage->showUpdateBanner(version, local, download);
            navList->setCurrentRow(0);
          });
  clientUpdates_->start();
}

MainWindow::~MainWindow() {
  // Hidden while the pages and what they borrow still stand: a field that
  // loses its focus as the window goes saves through the config store.
  hide();
}

ClientContext MainWindow::context() const {
  auto* self = const_cast<MainWindow*>(this);
  return {scheduler, reconciler, &self->network, themeImages, self->configStore, &self->api};
}

void MainWindow::refreshFavorites() { favoritesPage->refreshFavorites(); }

void MainWindow::refreshServerList() { serversPage->refreshServerList(); }
void MainWindow::pingAllServers() { serversPage->pingAllServers(); }
void MainWindow::selectServer(const QString& url) { serversPage->selectServer(url); }
void MainWindow::addServerDialog() { serversPage->addServerDialog(); }
void MainWindow::openJoinDialog() { serversPage->openJoinDialog(); }
void MainWindow::openJoinDialogForAdminServer() {
  serversPage->joinServer(adminView()->adminServer, QString());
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
  adminView()->chooseServer(url);
  navList->setCurrentRow(kAdminPage);
}

SettingsPage* MainWindow::settingsView() {
  if (settingsPage) return settingsPage;
  settingsPage = new SettingsPage(
      context(), [this] { return adminView()->buildSettingsInvites(); },
      [this] { return localEnvironments->demo()->buildPage(); });
  connect(settingsPage, &SettingsPage::fennickStepShown, localEnvironments->demo(),
          &DemoEnvironment::refreshDockerStatus);
  placePage(kSettingsPage, settingsPage);
  return settingsPage;
}

AdminPage* MainWindow::adminView() const {
  if (adminPage) return adminPage;
  auto* self = const_cast<MainWindow*>(this);
  self->adminPage = new AdminPage(self->context());
  connect(adminPage, &AdminPage::setTokenRequested, serversPage, &ServersPage::setTokenDialog);
  connect(adminPage, &AdminPage::addServerRequested, serversPage, &ServersPage::addServerDialog);
  self->placePage(kAdminPage, adminPage);
  return adminPage;
}

HistoryPage* MainWindow::historyView() const {
  if (historyPage) return historyPage;
  auto* self = const_cast<MainWindow*>(this);
  self->historyPage = new HistoryPage(context(), downloadHistoryPath());
  self->placePage(kHistoryPage, historyPage);
  return historyPage;
}

void MainWindow::placePage(int row, QWidget* page) {
  QWidget* placeholder = pageStack->widget(row);
  const bool shown = pageStack->currentIndex() == row;
  pageStack->insertWidget(row, page);
  pageStack->removeWidget(placeholder);
  delete placeholder;
  if (shown) pageStack->setCurrentIndex(row);
}

void MainWindow::showSettingsStep(int step) { settingsView()->showSettingsStep(step); }

void MainWindow::onNavigation(int row) {
  if (row < 0) return;
  if (row == kAdminPage) adminView();
  if (row == kHistoryPage) historyView();
  if (row == kSettingsPage) settingsView();
  pageStack->setCurrentIndex(row);
  QSettings().setValue(QStringLiteral("ui/section"), row);
  if (row == 3) {
    refreshServerList();
    if (!serversPinged) {
      serversPinged = true;
      pingAllServers();
    }
  } else if (row == kAdminPage) {
    adminPage->refreshAdminServers();
  } else if (row == kHistoryPage) {
    refreshHistoryTable();
  }
}

void MainWindow::closeEvent(QCloseEvent* event) {
  QSettings settings;
  if (!quitting_) settings.setValue(QStringLiteral("ui/geometry"), saveGeometry());
  settings.setValue(QStringLiteral("ui/section"), navList->currentRow());
  QMainWindow::closeEvent(event);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  // Quitting closes every window before the event loop ends.
  if (watched == qApp && event->type() == QEvent::Quit) {
    quitting_ = true;
    // A quit that a window refused leaves the loop running: later closes
    // are a person's again.
    QTimer::singleShot(0, this, [this] { quitting_ = false; });
  }
  return QMainWindow::eventFilter(watched, event);
}

void MainWindow::onQuit() { localEnvironments->server()->stopOnQuit(); }

void MainWindow::onSyncFinished(const QString& subName, bool downloaded) {
  if (downloaded) {
    const quillbeck::Config config = configStore->read();
    const quillbeck::Subscription* synced = config.findSubscription(subName);
    if (synced && !synced->dir.isEmpty()) notifyShellOfInstall(synced->dir);
  }
  historyView()->clearRunningDownload(pageStack->currentIndex() == kHistoryPage);
}

// The Subscriptions page.
QWidget* MainWindow::buildSubscriptions() {
  SubscriptionsPageContext pageContext;
  pageContext.scheduler = scheduler;
  pageContext.reconciler = reconciler;
  pageContext.network = &network;
  pageContext.statusBar = statusBar();
  pageContext.config = configStore;
  pageContext.api = &api;
  subscriptionsPage = new SubscriptionsPage(pageContext);
  connect(subscriptionsPage, &SubscriptionsPage::addSubscriptionRequested, this,
          &MainWindow::addSubscriptionWizard);
  connect(subscriptionsPage, &SubscriptionsPage::unsubscribed, this,
          &MainWindow::refreshServerList);
  connect(subscriptionsPage, &SubscriptionsPage::channelDetailsApplied, this,
          [this](const QString&, bool stored) {
            if (stored) refreshFavorites();
          });
  LaunchEditorPage* editor = subscriptionsPage->launchEditor();
  connect(editor, &LaunchEditorPage::launchTargetsChanged, this, &MainWindow::refreshFavorites);
  connect(editor, &LaunchEditorPage::testLaunchRequested, this, &MainWindow::testLaunchSelected);
  connect(subscriptionsPage, &SubscriptionsPage::launchPanelRequested, this,
          [this](const QJsonObject& subscription) {
            launcher_->refreshLaunchPanel(subscription, subscriptionsPage->launchPanelLayout(),
                                          subscriptionsPage->launchPanelTitle());
          });
  return subscriptionsPage;
}

namespace {

// When and how large the file was: a change of either means a new file.
QString fileStamp(const QString& path) {
  const QFileInfo file(path);
  if (!file.exists()) return {};
  return QString::number(file.lastModified().toMSecsSinceEpoch()) + QLatin1Char(' ') +
         QString::number(file.size());
}

}  // namespace

void MainWindow::refreshSubscriptionList() {
  shownConfigStamp = fileStamp(configStore->path());
  subscriptionsPage->refreshSubscriptionList();
}

void MainWindow::refreshSubscriptionsIfConfigChanged() {
  if (fileStamp(configStore->path()) != shownConfigStamp) refreshSubscriptionList();
}

void MainWindow::selectSubscription(const QString& name) {
  navList->setCurrentRow(kSubscriptionsPage);
  subscriptionsPage->selectSubscriptionRow(name);
}

// The launch-target editor of the Subscriptions page and the settings of one
// launch target.
void MainWindow::testLaunchSelected() {
  LaunchEditorPage* editor = subscriptionsPage->launchEditor();
  // A field still being edited is part of the test; a refused write stops it.
  if (!editor->saveLaunchTarget()) return;
  QJsonObject subscription;
  QJsonObject target;
  if (editor->shownTarget(&subscription, &target)) launcher_->launchTarget(subscription, target);
}

void MainWindow::showLaunchSettingsDialog(const QJsonObject& subscription,
                                          const QJsonObject& target) {
  LaunchSettingsDialog dialog(*configStore, subscription, target, this);
  if (dialog.exec() == QDialog::Accepted) subscriptionsPage->launchTargetsEdited();
  if (dialog.result() == QDialog::Accepted || dialog.targetWasGone()) refreshFavorites();
}

void MainWindow::setLaunchTargetFavorite(const QJsonObject& subscription, const QJsonObject& target,
                                         bool on) {
  const TargetEdit edit =
      editStoredTarget(*configStore, subscription.value(QStringLiteral("name")).toString(),
                       LaunchTargetRef::of(target),
                       [on](QJsonObject& r) { r.insert(QStringLiteral("favorite"), on); });
  if (edit.result == TargetEditResult::NoSubscription) return;
  // A target that has gone is left alone and the user is told; the shelf
  // then shows the file as it is.
  if (edit.result == TargetEditResult::TargetGone) {
    QMessageBox::warning(this, QStringLiteral("Remove from Favorites"),
                         QStringLiteral("This launch target changed elsewhere (for example when "
                                        "the channel's launch targets were updated). It was not "
                                        "removed from Favorites."));
  }
  if (edit.result == TargetEditResult::Saved) subscriptionsPage->launchTargetsEdited();
  refreshFavorites();
}

// The History page.
void MainWindow::refreshHistoryTable() {
  if (historyPage) historyPage->refreshHistoryTable();
}

void MainWindow::logDownload(const QString& sub, const QString& outcome, const QString& detail) {
  historyView()->logDownload(sub, outcome, detail);
}

void MainWindow::onSyncProgress(const QString& sub, int pct) {
  historyView()->onSyncProgress(sub, pct, pageStack->currentIndex() == kHistoryPage);
}
