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

#include "common/client_context.h"
#include "quillbeck/api_client.h"
#include "quillbeck/config_store.h"
#include "shell/running_launches.h"
#include "ui/theme.h"

class FavoritesPage;
class AdminPage;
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
  MainWindow(SyncScheduler* scheduler, quillbeck::Reconciler* reconciler);
  ~MainWindow() override;

  static constexpr int kPageCount = 7;

  // Shows, raises and activates the window.
  void bringToFront();
  // One "quillbeck://" link from the command line or a second start.
  void handleAppLink(const QString& link);
  // "Update && restart": closes the program whose update waits.
  void closeRunningApp();

  QListWidget* navigation() const { return navList; }
  QStackedWidget* pages() const { return pageStack; }
  SubscriptionsPage* subscriptionsView() const { return subscriptionsPage; }
  HistoryPage* historyView() const { return historyPage; }
  AdminPage* adminView() const { return adminPage; }
  FavoritesPage* favoritesView() const { return favoritesPage; }
  WelcomePage* welcomeView() const { return welcomePage; }
  ServersPage* serversView() const { return serversPage; }
  QString pendingUpdate() const { return pendingAppUpdate; }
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
  void checkForUpdate();
  void logDownload(const QString& sub, const QString& outcome, const QString& detail);
  void onSyncProgress(const QString& sub, int pct);

  // The Settings page. Its widgets are public: the documentation capture and
  // the tests select steps and read the page through them.
  void styleSettingsSteps();
  // Makes that step current: its button bold, its page shown.
  void showSettingsStep(int step);
  void resetClient();
  QWidget* buildSettingsGeneral();
  QWidget* buildSettingsAutoSync();
  QWidget* buildSettingsAbout();
  void openJoinDialogForAdminServer();
  // Shows the Admin page working on url (after a join, sign-in, claim or
  // local start as admin).
  void openAdminOn(const QString& url);
  QStackedWidget* settingsStack = nullptr;
  QList<QPushButton*> settingsStepButtons;
  int currentSettingsStep() const { return settingsStep; }
  // The program that "Reset client…" starts again: this client itself.
  QString clientProgram = QCoreApplication::applicationFilePath();
  // The images behind the theme that the Settings page switches to.
  ThemeImages themeImages;

  // The launch-target editor of the Subscriptions page.
  void saveLaunchTarget();
  void testLaunchSelected();

  // The Servers page's local server button follows the local server.
  void updateLocalServerButton();
  QPushButton* localServerStartButton() const;
  LocalEnvironments* local() const { return localEnvironments; }

 public:
  // Running launch targets: the one way to run a target, the Launch Targets
  // panel of the subscription inspector, and the client's own update.
  void launchTarget(const QJsonObject& subscription, const QJsonObject& target);
  void refreshLaunchPanel(const QJsonObject& subscription);
  void addPrimaryRunButton(const QJsonObject& subscription, const QJsonObject& target);
  void addRunButton(const QJsonObject& subscription, const QJsonObject& target,
                    bool providedByChannel);
  void addLaunchSectionHeader(const QString& text);
  void onVersionReply(QNetworkReply* reply);
  RunningLaunches& runningLaunches() const;
  QNetworkAccessManager* networkAccess() { return &network; }
  QHash<QString, RunningLaunch> relaunchesPending() const { return pendingRelaunches; }

  // Launch-target settings: "Details & edit…" and the favourite switch of
  // one target.
  void showLaunchSettingsDialog(const QJsonObject& subscription, const QJsonObject& target);
  void setLaunchTargetFavorite(const QJsonObject& subscription, const QJsonObject& target, bool on);

 signals:
  void updateAvailable(QString version, QString url);
  void appUpdateOffer(QString appName, QString buildId);
  void appUpdateCleared();
  void notifyRelaunched(QString label);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private slots:
  void onAppUpdateBlocked(QString subName, QString buildId);
  void onSyncFinished(QString subName, bool downloaded);

 private:
  QWidget* buildSubscriptions();
  void connectLaunchEditor();
  QWidget* buildHistory();
  QWidget* buildSettings();
  void onNavigation(int row);
  void onQuit();
  void relaunchAfterUpdate(const QString& subName);

  SyncScheduler* scheduler;
  quillbeck::Reconciler* reconciler;
  QString pendingAppUpdate;
  QHash<QString, RunningLaunch> pendingRelaunches;
  LocalEnvironments* localEnvironments = nullptr;
  QListWidget* navList = nullptr;
  QStackedWidget* pageStack = nullptr;
  SubscriptionsPage* subscriptionsPage = nullptr;
  HistoryPage* historyPage = nullptr;
  AdminPage* adminPage = nullptr;
  FavoritesPage* favoritesPage = nullptr;
  WelcomePage* welcomePage = nullptr;
  int settingsStep = 0;
  bool serversPinged = false;
  ServersPage* serversPage = nullptr;
  QNetworkAccessManager network;
  quillbeck::ConfigStore configStore;
  quillbeck::ApiClient api{network};
  // What the pages are built from.
  ClientContext context() const;

  // "Update && restart" is closing a program: a second request waits out.
  bool closingRunningApp_ = false;
  // Programs closed for an update while their subscription's sync was
  // already running: they wait for the sync after that one.
  QSet<QString> relaunchAfterNextSync_;
};
