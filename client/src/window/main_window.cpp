#include "window/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QSettings>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTimer>
#include <QUrlQuery>
#include <QVBoxLayout>

#include "admin/admin_page.h"
#include "admin/admin_tabs.h"
#include "admin/invites/invites_tab.h"
#include "local/local_environments.h"
#include "pages/favorites/favorites_page.h"
#include "pages/history/download_history.h"
#include "pages/history/history_page.h"
#include "pages/launch/launch_commands.h"
#include "pages/launch/launcher.h"
#include "pages/launch/self_update.h"
#include "pages/launch_editor/launch_editor_page.h"
#include "pages/servers/servers_page.h"
#include "pages/settings/settings_page.h"
#include "pages/subscriptions/subscriptions_page.h"
#include "pages/welcome/welcome_page.h"
#include "quillbeck/config.h"
#include "quillbeck/reconciler.h"
#include "shell/sync_scheduler.h"
#include "ui/painted_icons.h"

namespace {

// How long after the construction the release check starts.
constexpr int kReleaseCheckDelayMs = 1500;

}  // namespace

MainWindow::MainWindow(SyncScheduler* scheduler_, quillbeck::Reconciler* reconciler_,
                       ThemeImages* themeImages_, quillbeck::ConfigStore* config, Frame frame)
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
  connect(launcher_, &Launcher::statusMessage, this,
          [this](const QString& text) { statusBar()->showMessage(text); });
  clientUpdates_ = new ClientUpdates(context(), this);

  setWindowTitle(QCoreApplication::applicationName() + QLatin1Char(' ') +
                 QCoreApplication::applicationVersion());
  setMinimumWidth(800);
  resize(820, 480);

  localEnvironments = new LocalEnvironments(context(), this);
  buildRows();

  connect(scheduler, &SyncScheduler::appUpdateBlocked, launcher_, &Launcher::onAppUpdateBlocked);
  connect(scheduler, &SyncScheduler::syncFinished, this, &MainWindow::onSyncFinished);
  connect(scheduler, &SyncScheduler::syncEnded, launcher_, &Launcher::relaunchAfterUpdate);
  connect(qApp, &QCoreApplication::aboutToQuit, this, &MainWindow::onQuit);
  qApp->installEventFilter(this);

  const QByteArray geometry = QSettings().value(QStringLiteral("ui/geometry")).toByteArray();
  if (!geometry.isEmpty()) restoreGeometry(geometry);

  connect(clientUpdates_, &ClientUpdates::updateAvailable, this,
          [this](const QString& version, const QString& local, const QString& download) {
            page<WelcomePage>()->showUpdateBanner(version, local, download);
            openOnRow(0);
          });
  if (frame == Frame::Now) buildFrame();
  // The release check asks the maker's feed over TLS: it waits until the
  // start-up is over, as nothing of the start depends on it.
  QTimer::singleShot(kReleaseCheckDelayMs, clientUpdates_, &ClientUpdates::start);
}

void MainWindow::ensureFrame() const {
  if (!navList) const_cast<MainWindow*>(this)->buildFrame();
}

void MainWindow::buildFrame() {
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
  pageStack = new QStackedWidget;
  // A page built on demand waits behind an empty widget in its row's place;
  // one built before the frame stood takes its place now.
  for (const Row& row : rows) {
    navList->addItem(row.title);
    pageStack->addWidget(row.page ? static_cast<QWidget*>(row.page) : new QWidget);
  }
  for (int row = 0; row < rows.size(); ++row) {
    if (!rows[row].onDemand) pageAt(row);
  }
  columnLayout->addWidget(navList, 1);
  frame->addWidget(column);
  frame->addWidget(pageStack, 1);
  setCentralWidget(central);

  connect(navList, &QListWidget::currentRowChanged, this, &MainWindow::onNavigation);

  int section = openRow_;
  openRow_ = -1;
  if (section < 0) section = QSettings().value(QStringLiteral("ui/section"), 0).toInt();
  if (section < 0 || section >= navList->count()) section = 0;
  // Making the row current runs the navigation handler as a click does; a
  // row that is current already gets the handler run directly.
  if (navList->currentRow() == section) {
    onNavigation(section);
  } else {
    navList->setCurrentRow(section);
  }

  page<SubscriptionsPage>()->refreshSubscriptionList();
  page<FavoritesPage>()->refreshFavorites();
  page<ServersPage>()->refreshServerList();
}

void MainWindow::setVisible(bool visible) {
  if (visible) ensureFrame();
  QMainWindow::setVisible(visible);
}

void MainWindow::openOnRow(int row) {
  if (navList) {
    navList->setCurrentRow(row);
  } else {
    openRow_ = row;
  }
}

// The pages in navigation order, and every signal that ties one page to
// another, to the launcher, the scheduler or the local environments.
void MainWindow::buildRows() {
  // What the local environments ask of the window as a whole.
  const LocalEvents* localEvents = localEnvironments->events();
  connect(
      localEvents, &LocalEvents::statusMessage, this,
      [this](const QString& text, int timeoutMs) { statusBar()->showMessage(text, timeoutMs); });
  connect(localEvents, &LocalEvents::adminServerChosen, this,
          [this](const QString& url) { page<AdminPage>()->chooseServer(url); });
  connect(localEvents, &LocalEvents::adminPageRequested, this, [this] { showPage<AdminPage>(); });

  // A subscription just added or followed: the list is read again and shows
  // it selected.
  const auto chooseSubscription = [this](const QString& name) {
    auto* subscriptions = page<SubscriptionsPage>();
    subscriptions->refreshSubscriptionList();
    showPage<SubscriptionsPage>();
    subscriptions->selectSubscriptionRow(name);
  };

  addRow<WelcomePage>(QStringLiteral("Welcome"), [this, chooseSubscription] {
    auto* welcome = new WelcomePage(context());
    connect(welcome, &WelcomePage::joinRequested, this,
            [this] { page<ServersPage>()->openJoinDialog(); });
    connect(welcome, &WelcomePage::localServerSetupRequested, this,
            [this] { localEnvironments->wizard()->setUpLocalServer(); });
    connect(welcome, &WelcomePage::fennickRequested, this,
            [this] { showPage<SettingsPage>()->showSettingsStep(SettingsPage::kFennickStep); });
    connect(welcome, &WelcomePage::subscriptionChosen, this, chooseSubscription);
    connect(scheduler, &SyncScheduler::statusChanged, welcome, &WelcomePage::updateFollowButtons);
    return welcome;
  });

  addRow<FavoritesPage>(QStringLiteral("Favorites"), [this] {
    auto* favorites = new FavoritesPage(context());
    connect(favorites, &FavoritesPage::runRequested, launcher_, &Launcher::launchTarget);
    return favorites;
  });

  addRow<SubscriptionsPage>(QStringLiteral("Subscriptions"), [this] {
    SubscriptionsPageContext pageContext;
    pageContext.scheduler = scheduler;
    pageContext.reconciler = reconciler;
    pageContext.network = &network;
    pageContext.statusBar = statusBar();
    pageContext.config = configStore;
    pageContext.api = &api;
    auto* subscriptions = new SubscriptionsPage(pageContext);
    connect(subscriptions, &SubscriptionsPage::addSubscriptionRequested, this,
            [this] { page<ServersPage>()->addSubscriptionWizard(); });
    connect(subscriptions->launchEditor(), &LaunchEditorPage::testLaunchRequested, this,
            &MainWindow::testLaunchSelected);
    connect(subscriptions, &SubscriptionsPage::launchPanelRequested, this,
            [this, subscriptions](const QJsonObject& subscription) {
              launcher_->refreshLaunchPanel(subscription, subscriptions->launchPanelLayout(),
                                            subscriptions->launchPanelTitle());
            });
    // A channel's details stored in the background change only the
    // launch targets the shelf shows.
    connect(subscriptions, &SubscriptionsPage::channelDetailsApplied, this,
            [this](const QString&, bool stored) {
              if (stored) page<FavoritesPage>()->refreshFavorites();
            });
    connect(launcher_, &Launcher::configureLaunchRequested, subscriptions,
            &SubscriptionsPage::showLaunchTargetsPage);
    // A message of the launcher that ended gives the line back to the
    // subscription count.
    connect(launcher_, &Launcher::statusMessageEnded, subscriptions,
            [this, subscriptions](const QString& text) {
              if (!text.isEmpty() && statusBar()->currentMessage() == text) {
                subscriptions->showSubscriptionCount();
              }
            });
    // The list is filled from config.json when the scheduler read it again;
    // a status tick only redraws the selected subscription's line, unless
    // config.json is another file by then.
    connect(scheduler, &SyncScheduler::linesReloaded, subscriptions,
            &SubscriptionsPage::refreshSubscriptionList);
    connect(scheduler, &SyncScheduler::statusChanged, subscriptions, [subscriptions] {
      subscriptions->refreshIfConfigChanged();
      subscriptions->showSyncStatus();
    });
    connect(localEnvironments->events(), &LocalEvents::subscriptionsChanged, subscriptions,
            &SubscriptionsPage::refreshSubscriptionList);
    return subscriptions;
  });

  addRow<ServersPage>(QStringLiteral("Servers"), [this, chooseSubscription] {
    auto* servers = new ServersPage(context(), localEnvironments->server());
    connect(servers, &ServersPage::subscriptionChosen, this, chooseSubscription);
    connect(servers, &ServersPage::subscriptionsPageRequested, this,
            [this] { showPage<SubscriptionsPage>(); });
    connect(servers, &ServersPage::serversPageRequested, this, [this] { showPage<ServersPage>(); });
    // After a join, sign-in or claim as admin the Admin page works on that
    // server.
    connect(servers, &ServersPage::adminServerChosen, this, [this](const QString& url) {
      page<AdminPage>()->chooseServer(url);
      showPage<AdminPage>();
    });
    connect(localEnvironments->events(), &LocalEvents::serversChanged, servers,
            &ServersPage::refreshServerList);
    connect(localEnvironments->events(), &LocalEvents::serverChosen, servers,
            &ServersPage::selectServer);
    connect(localEnvironments->events(), &LocalEvents::localServerStateChanged, servers,
            &ServersPage::updateLocalServerButton);
    return servers;
  });

  // The Admin, History and Settings pages are built when first needed.
  addRow<AdminPage>(
      QStringLiteral("Admin"),
      [this] {
        auto* admin = new AdminPage(context());
        addAdminTabs(*admin);
        auto* servers = page<ServersPage>();
        connect(admin, &AdminPage::setTokenRequested, servers, &ServersPage::setTokenDialog);
        connect(admin, &AdminPage::addServerRequested, servers, &ServersPage::addServerDialog);
        return admin;
      },
      true);

  addRow<HistoryPage>(
      QStringLiteral("History"),
      [this] { return new HistoryPage(context(), downloadHistoryPath()); },
      true);
  // Downloads and their progress are logged whether or not the page was
  // shown yet.
  connect(scheduler, &SyncScheduler::downloadLogged, this,
          [this](const QString& sub, const QString& outcome, const QString& detail,
                 const QString& build, const QString& engine) {
            page<HistoryPage>()->logDownload(sub, outcome, detail, build, engine);
          });
  connect(scheduler, &SyncScheduler::syncProgress, this, [this](const QString& sub, int pct) {
    page<HistoryPage>()->onSyncProgress(sub, pct, historyShown());
  });

  addRow<SettingsPage>(
      QStringLiteral("Settings"),
      [this] {
        auto* settings = new SettingsPage(
            context(),
            [this] { return page<AdminPage>()->tab<InvitesTab>()->buildSettingsInvites(); },
            [this] { return localEnvironments->demo()->buildPage(); });
        connect(settings, &SettingsPage::fennickStepShown, localEnvironments->demo(),
                &DemoEnvironment::refreshDockerStatus);
        return settings;
      },
      true);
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

void MainWindow::handleAppLink(const QString& link) {
  const QUrl url(link.trimmed(), QUrl::TolerantMode);
  if (url.scheme() != QStringLiteral("quillbeck")) return;
  bringToFront();
  if (url.host() != QStringLiteral("join")) return;
  // The link only fills the dialog in: nothing is sent or stored until the
  // person at the machine presses Join.
  const QUrlQuery query(url);
  page<ServersPage>()->joinServer(
      query.queryItemValue(QStringLiteral("server"), QUrl::FullyDecoded),
      query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded));
}

void MainWindow::bringToFront() {
  show();
  setWindowState(windowState() & ~Qt::WindowMinimized);
  raise();
  activateWindow();
}

int MainWindow::rowOf(const QMetaObject& kind) const {
  for (int row = 0; row < rows.size(); ++row) {
    if (rows[row].kind->inherits(&kind)) return row;
  }
  return -1;
}

Page* MainWindow::pageAt(int row) const {
  Row& entry = rows[row];
  if (entry.page) return entry.page;
  auto* self = const_cast<MainWindow*>(this);
  Page* built = entry.make();
  entry.page = built;
  connect(built, &Page::changed, self, [self, built] { self->onPageChanged(built); });
  if (!pageStack) {
    // Built for the background before the frame stands: kept hidden under
    // the window until the frame puts it in its row's place.
    built->setParent(self);
    built->hide();
    return built;
  }
  QWidget* placeholder = pageStack->widget(row);
  const bool current = pageStack->currentIndex() == row;
  pageStack->insertWidget(row, built);
  pageStack->removeWidget(placeholder);
  delete placeholder;
  if (current) pageStack->setCurrentIndex(row);
  return built;
}

void MainWindow::showRow(int row) { navigation()->setCurrentRow(row); }

void MainWindow::onNavigation(int row) {
  if (row < 0) return;
  Page* shown = pageAt(row);
  pageStack->setCurrentIndex(row);
  QSettings().setValue(QStringLiteral("ui/section"), row);
  shown->shown();
}

void MainWindow::refreshPages() { onPageChanged(nullptr); }

void MainWindow::onPageChanged(Page* sender) {
  for (const Row& row : rows) {
    if (row.page && row.page != sender) row.page->refresh();
  }
}

bool MainWindow::historyShown() const {
  return pageStack && pageStack->currentIndex() == rowOf(HistoryPage::staticMetaObject);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  QSettings settings;
  if (!quitting_) settings.setValue(QStringLiteral("ui/geometry"), saveGeometry());
  // A window that was never built has no section of its own to keep.
  if (navList) settings.setValue(QStringLiteral("ui/section"), navList->currentRow());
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
  // A running download is known only to a History page that was built.
  const int history = rowOf(HistoryPage::staticMetaObject);
  if (history >= 0 && rows[history].page) {
    static_cast<HistoryPage*>(rows[history].page)->clearRunningDownload(subName, historyShown());
  }
}

// "Test launch" in the launch-target editor of the Subscriptions page.
void MainWindow::testLaunchSelected() {
  LaunchEditorPage* editor = page<SubscriptionsPage>()->launchEditor();
  // A field still being edited is part of the test; a refused write stops it.
  if (!editor->saveLaunchTarget()) return;
  QJsonObject subscription;
  QJsonObject target;
  if (editor->shownTarget(&subscription, &target)) launcher_->launchTarget(subscription, target);
}
