// The local environments: the Fennick demo step of the Settings page and its
// set-up, claiming a server on this machine, the demo pushes and
// subscriptions, and the local test server behind the Servers page's button.
// Built from the client context and the window its dialogs belong to; what
// the other pages must show afterwards is said by signals. Its handlers and
// widgets are public: the Settings frame, the Welcome page and the tests
// reach them.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>

#include "common/client_context.h"

namespace quillbeck {
struct ApiAnswer;
}  // namespace quillbeck

class QLabel;
class QMenu;
class QPlainTextEdit;
class QProcess;
class QPushButton;
class QWidget;

class LocalEnvironments : public QObject {
  Q_OBJECT

 public:
  // window: the parent of the dialogs.
  LocalEnvironments(const ClientContext& context, QWidget* window);

  // --- the Fennick page ------------------------------------------------------
  QWidget* buildSettingsFennick();
  // Asks Docker for its state on a worker thread and shows the answer when
  // it comes; meanwhile the page shows what is known.
  void refreshDockerStatus();
  // Shows the last known state of Docker and the environment.
  void showDockerStatus();
  void onFennickVersionReply(const quillbeck::ApiAnswer& answer);
  void runFennickCompose(const QStringList& args, const QString& label,
                         std::function<void(bool)> completion = {});
  void appendFennickLog(const QString& text);
  void startFennick();
  void stopFennick();
  void resetFennick();
  void updateFennick();
  void backupDemoServer();
  void listDemoSnapshots();
  void launchDockerDesktop();
  void openDockerDownloadPage();
  void openFennickBuildFolder();
  void openFennickSyncedFolder();
  void openFennickStorageView();

  QLabel* fennickDockerLabel = nullptr;
  QPushButton* fennickInstallButton = nullptr;
  QPushButton* fennickStartDockerButton = nullptr;
  QPushButton* fennickRetryButton = nullptr;
  QLabel* fennickEnvLabel = nullptr;
  QPushButton* fennickStartButton = nullptr;
  QPushButton* fennickStopButton = nullptr;
  QPushButton* fennickResetButton = nullptr;
  QPushButton* fennickUpdateButton = nullptr;
  QPushButton* fennickSetupButton = nullptr;
  QPushButton* fennickClaimButton = nullptr;
  QWidget* fennickDemoBox = nullptr;
  QPushButton* fennickOpenBuildButton = nullptr;
  QPushButton* fennickPushButton = nullptr;
  QPushButton* fennickOpenSyncedButton = nullptr;
  QPushButton* fennickStorageViewButton = nullptr;
  QPushButton* fennickBackupButton = nullptr;
  QPlainTextEdit* fennickLog = nullptr;
  QProcess* fennickProcess = nullptr;
  QString fennickServerVersion;
  bool fennickVersionAsking = false;
  // Docker's last answer: -1 not asked yet, 0 not installed, 1 installed
  // but not running, 2 running; whether the environment was up then.
  int dockerKnownState = -1;
  bool fennickKnownUp = false;
  // Whether Docker is being asked, and how many answers the page showed.
  bool dockerAsking = false;
  quint64 dockerAnswers = 0;

  // --- the demo set-up -------------------------------------------------------
  void setupFennickDemo();

  // --- claiming --------------------------------------------------------------
  using ClaimCompletion = std::function<void(bool ok, const QString& message)>;
  void claimFennickServer(ClaimCompletion completion);
  // Keeps the token a claim of the demo server answered.
  void finishFennickClaim(const QString& server, const quillbeck::ApiAnswer& answer,
                          const ClaimCompletion& completion);
  void claimFennickManually();
  void setUpLocalServer();
  static QJsonObject configWithoutServer(const QJsonObject& config, const QString& url);

  // --- demo pushes and subscriptions -----------------------------------------
  QString findCliProgram() const;
  QString findVarnProgram() const;
  QString findServerProgram() const;
  void pushFennickDemoBuild(std::function<void(bool ok, const QString& message)> completion);
  void pushDemoFromButton();
  // Both write the demo subscription; false with the reason when config.json
  // could not be saved.
  bool addFennickDemoSubscription(QString* error = nullptr);
  bool addLocalDemoSubscription(const QString& server, const QString& token,
                                QString* error = nullptr);

  // The folder the sibling programs are looked up in; empty: the client's own.
  QString siblingProgramDir;

  // --- the local test server -------------------------------------------------
  QString localServerDataDir() const;
  void runLocalServerDialog();
  void startLocalServerFresh();
  void startLocalServer(int port, bool fresh);
  void stopLocalServer();
  void showLocalServerMenu(QMenu* menu);
  void openLocalServerDataFolder();
  // The stored admin token of the local server, unsealed; empty when none
  // is stored or it does not open.
  QString localServerToken() const;
  void seedLocalServer(const QString& server, const QString& token);
  void promoteLocalDemoUpdate();
  // The running local server (null when none).
  QProcess* runningLocalServer() const { return localServerProcess; }
  // At the client's exit: the local server does not outlive it.
  void stopOnQuit();

 signals:
  // config.json's servers or subscriptions changed.
  void serversChanged();
  void subscriptionsChanged();
  // A server to select on the Servers page, and the one the admin console
  // should work on.
  void serverChosen(QString url);
  void adminServerChosen(QString url);
  void adminPageRequested();
  // The local test server started or stopped.
  void localServerStateChanged();
  // A line for the window's status bar; timeoutMs 0 keeps it until the next.
  void statusMessage(QString text, int timeoutMs = 0);

 private:
  SyncScheduler* scheduler;
  quillbeck::Reconciler* reconciler;
  quillbeck::ConfigStore* config_;
  ClientContext ctx_;
  QWidget* window_;
  QProcess* localServerProcess = nullptr;
  bool dockerAskAgain = false;
};
