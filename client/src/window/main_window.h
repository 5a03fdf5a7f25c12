// The one top-level window of quillbeck-client: a brand bar and navigation
// column on the left, the seven pages in a stack on the right. Closing it
// only hides it; the client keeps running in the tray.
#pragma once

#include <QCoreApplication>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMainWindow>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

#include "common/client_context.h"
#include "quillbeck/api_client.h"
#include "quillbeck/config_store.h"
#include "shell/running_launches.h"
#include "ui/theme.h"

class FavoritesPage;
class AdminPage;
class ClientUpdates;
class Launcher;
class SettingsPage;
class HistoryPage;
class LocalEnvironments;
class QAction;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QMenu;
class QNetworkReply;
class QPlainTextEdit;
class QPoint;
class QProcess;
class QPushButton;
class QStackedWidget;
class QTableWidget;
class QToolBar;
class QToolButton;
class QVBoxLayout;
class ServersPage;
class SubscriptionsPage;
class SyncScheduler;
class WelcomePage;
namespace quillbeck {
class Reconciler;
}

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  // The theme's images are the ones the start-up painted when given, else
  // the window's own; the same for the config store.
  MainWindow(SyncScheduler* scheduler, quillbeck::Reconciler* reconciler,
             ThemeImages* themeImages = nullptr, quillbeck::ConfigStore* config = nullptr);
  ~MainWindow() override;

  static constexpr int kPageCount = 7;

  // Shows, raises and activates the window.
  void bringToFront();
  // One "quillbeck://" link from the command line or a second start.
  void handleAppLink(const QString& link);

  QListWidget* navigation() const { return navList; }
  QStackedWidget* pages() const { return pageStack; }
  SubscriptionsPage* subscriptionsView() const { return subscriptionsPage; }
  // The History, Admin and Settings pages are built when first shown or
  // asked for.
  HistoryPage* historyView() const;
  AdminPage* adminView() const;
  FavoritesPage* favoritesView() const { return favoritesPage; }
  WelcomePage* welcomeView() const { return welcomePage; }
  SettingsPage* settingsView();
  Launcher* launcher() const { return launcher_; }
  ClientUpdates* clientUpdates() const { return clientUpdates_; }
  ServersPage* serversView() const { return serversPage; }
  // How often the Servers page list was refreshed and its servers pinged.
  int serverListRefreshCount() const;
  int serverPingCount() const;

  void refreshSubscriptionList();
  // Shows the Subscriptions page with that subscription selected.
  void selectSubscription(const QString& name);
  void refreshFavorites();
  void refreshServerList();
  void pingAllServers();
  void refreshHistoryTable();

  // The Servers page's, for the callers outside it.
  void selectServer(const QString& url);
  void addServerDialog();
  void openJoinDialog();
  void addSubscriptionWizard();
  void logDownload(const QString& sub, const QString& outcome, const QString& detail);
  void onSyncProgress(const QString& sub, int pct);

  // Shows that step of the Settings page (for the documentation capture).
  void showSettingsStep(int step);
  void openJoinDialogForAdminServer();
  // Shows the Admin page working on url (after a join, sign-in, claim or
  // local start as admin).
  void openAdminOn(const QString& url);

  // The Servers page's local server button follows the local server.
  void updateLocalServerButton();
  QPushButton* localServerStartButton() const;
  LocalEnvironments* local() const { return localEnvironments; }

  QNetworkAccessManager* networkAccess() { return &network; }

  // Launch-target settings: "Details & edit…" and the favourite switch of
  // one target.
  void showLaunchSettingsDialog(const QJsonObject& subscription, const QJsonObject& target);
  void setLaunchTargetFavorite(const QJsonObject& subscription, const QJsonObject& target, bool on);

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void onSyncFinished(const QString& subName, bool downloaded);
  QWidget* buildSubscriptions();
  void testLaunchSelected();
  // Puts a page built on demand in its row's place in the stack.
  void placePage(int row, QWidget* page);
  // The subscription list follows config.json when a sync's status changes.
  void refreshSubscriptionsIfConfigChanged();
  void onNavigation(int row);
  void onQuit();

  SyncScheduler* scheduler;
  quillbeck::Reconciler* reconciler;
  LocalEnvironments* localEnvironments = nullptr;
  QListWidget* navList = nullptr;
  QStackedWidget* pageStack = nullptr;
  SubscriptionsPage* subscriptionsPage = nullptr;
  HistoryPage* historyPage = nullptr;
  AdminPage* adminPage = nullptr;
  FavoritesPage* favoritesPage = nullptr;
  WelcomePage* welcomePage = nullptr;
  bool serversPinged = false;
  ServersPage* serversPage = nullptr;
  QNetworkAccessManager network;
  // The program's store, or ownConfigStore when none was given.
  std::unique_ptr<quillbeck::ConfigStore> ownConfigStore;
  quillbeck::ConfigStore* configStore = nullptr;
  quillbeck::ApiClient api{network};
  // The start-up's images, or ownThemeImages when none were given.
  std::unique_ptr<ThemeImages> ownThemeImages;
  ThemeImages* themeImages = nullptr;
  SettingsPage* settingsPage = nullptr;
  Launcher* launcher_ = nullptr;
  ClientUpdates* clientUpdates_ = nullptr;
  // config.json's time and size when the subscription list last read it.
  QString shownConfigStamp;
  // The application is quitting: Qt closes the window then, and that close
  // keeps the geometry a person's own close saved.
  bool quitting_ = false;
  // What the pages are built from.
  ClientContext context() const;
};
