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
  // the window's own.
  MainWindow(SyncScheduler* scheduler, quillbeck::Reconciler* reconciler,
             ThemeImages* themeImages = nullptr);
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
  // How often the Servers page list was refreshed and its servers pinged.
  int serverListRefreshCount() const { return serverListRefreshes_; }
  int serverPingCount() const { return serverPings_; }

  void refreshSubscriptionList();
  // Shows the Subscriptions page with that subscription selected.
  void selectSubscription(const QString& name);
  void refreshFavorites();
  void refreshServerList();
  void pingAllServers();
  void refreshHistoryTable();

  // Servers page: the server list with status dots, the server panel, the
  // channel browser, and the dialogs that add, join and sign in to servers.
  void refreshServerPanel();
  QString currentServerUrl() const;
  void selectServer(const QString& url);
  void updateServerActions();
  void setServerStatus(const QString& url, const QString& status, const QString& tooltip);
  void pingServer(const QString& url);
  void fetchServerVersion(const QString& url, QPointer<QLabel> label);
  void browseChannels();
  void loadServerChannels();
  void showBrowserChannel();
  QString channelBrowserTitle(const QString& channel) const;
  void addServerDialog();
  void setTokenDialog(const QString& url);
  void changeInstallRoot(const QString& url);
  void openServerInstallRoot(const QString& url);
  void removeServer();
  void joinServer(const QString& server, const QString& code);
  void openJoinDialog();
  void signInWithOrganisation(const QString& url, const QString& installRoot);
  void requestAccess(const QString& url);
  void requestRecoveryInvite(const QString& url);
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
  QPushButton* localServerStartButton() const { return localServerButton; }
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
  QWidget* buildServers();
  // Puts a page built on demand in its row's place in the stack.
  void placePage(int row, QWidget* page);
  // The subscription list follows config.json when a sync's status changes.
  void refreshSubscriptionsIfConfigChanged();
  void onNavigation(int row);
  void onQuit();
  QWidget* followedChannelRow(const QString& channel, const QString& name);
  void onChannelsReply(QNetworkReply* reply);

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
  QHash<QString, QString> serverStatus;
  QHash<QString, QString> serverStatusTips;
  QNetworkAccessManager network;
  quillbeck::ConfigStore configStore;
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

  // Servers page widgets (owned by the page's widget tree).
  QStackedWidget* serversStack = nullptr;
  QStackedWidget* serversHeaderStack = nullptr;
  QStackedWidget* serversListStack = nullptr;
  QStackedWidget* serversDetailStack = nullptr;
  QListWidget* serverList = nullptr;
  QListWidget* channelList = nullptr;
  QWidget* channelColumn = nullptr;
  QVBoxLayout* serverPanelLayout = nullptr;
  QVBoxLayout* channelPageLayout = nullptr;
  QLabel* browserTitleLabel = nullptr;
  QPushButton* localServerButton = nullptr;
  QToolButton* localServerMenuButton = nullptr;
  QAction* browseChannelsAction = nullptr;
  QAction* pingAction = nullptr;
  QAction* setTokenAction = nullptr;
  QAction* openFolderAction = nullptr;
  QAction* changeInstallRootAction = nullptr;
  QAction* removeServerAction = nullptr;

  int serverListRefreshes_ = 0;
  int serverPings_ = 0;
};
