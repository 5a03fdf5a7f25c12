// The Servers page: the list of configured servers with their status dots,
// and for the selected one a panel with the channels followed there and the
// server's address, kind of access, install root and version. The channel
// browser takes the place of list and panel while it is open. The page also
// runs the dialogs that add, join and sign in to servers and the
// add-subscription wizard; what the other pages must show afterwards is said
// by signals.
//
// The page keeps no copy of the configuration: every refresh reads
// config.json afresh, every change goes through the context's config store
// and every request through its API client. Everything runs on the GUI
// thread.
#pragma once

#include <QHash>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "common/client_context.h"
#include "common/page.h"

class ElidedLabel;
class JoinDialog;
class LocalServer;
class QAction;
class QLabel;
class MiddleElidedLabel;
class QListWidget;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;
namespace quillbeck {
struct ApiAnswer;
}

class ServersPage : public Page {
  Q_OBJECT

 public:
  // server: the local test server behind the toolbar's button.
  ServersPage(const ClientContext& context, LocalServer* server, QWidget* parent = nullptr);

  // --- the list and the panel ------------------------------------------------
  void refreshServerList();
  void refreshServerPanel();
  QString currentServerUrl() const;
  void selectServer(const QString& url);
  void updateServerActions();
  // The local server button follows the local server.
  void updateLocalServerButton();
  QPushButton* localServerStartButton() const { return localServerButton; }
  // How often the list was refreshed and its servers pinged.
  int serverListRefreshCount() const { return serverListRefreshes_; }
  int serverPingCount() const { return serverPings_; }
  // Shown: the list is read again, and its servers are pinged on the first
  // showing.
  void shown() override;
  void refresh() override { refreshServerList(); }

  // --- status dots and the version line ----------------------------------------
  void setServerStatus(const QString& url, const QString& status, const QString& tooltip);
  // The server answered, but only with a token: what its entry needs, a
  // token or a sign-in (refused: the token that went was refused).
  void showNeeds(const QString& url, bool refused);
  // The server answered: a red dot goes, and with tokenTaken a dot that
  // asked for a token or a sign-in too.
  void showAnswered(const QString& server, bool tokenTaken);
  // The tooltip of a server that answered.
  QString reachableTip(const QString& url) const;
  void pingServer(const QString& url);
  void pingAllServers();
  void fetchServerVersion(const QString& url, QPointer<QLabel> label);

  // --- the channel browser -------------------------------------------------------
  void browseChannels();
  void loadServerChannels();
  void showBrowserChannel();
  QString channelBrowserTitle(const QString& channel) const;

  // --- the dialogs -----------------------------------------------------------------
  void addServerDialog();
  void setTokenDialog(const QString& url);
  void changeInstallRoot(const QString& url);
  void openServerInstallRoot(const QString& url);
  void removeServer();
  // Opens the Join dialog prefilled. While a join runs, the link goes to
  // it: its form, when still open, is filled in; otherwise its open box
  // comes to the front.
  void joinServer(const QString& server, const QString& code);
  void openJoinDialog();
  // The dialog of the join that runs now (its form shown or not), if any.
  JoinDialog* openJoin() const;
  void signInWithOrganisation(const QString& url, const QString& installRoot);
  void requestAccess(const QString& url);
  void requestRecoveryInvite(const QString& url);
  void addSubscriptionWizard();

 signals:
  // config.json's subscriptions changed: the Subscriptions page reloads.
  void subscriptionsChanged();
  // A subscription to show on the Subscriptions page.
  void subscriptionChosen(QString name);
  // The Subscriptions page, or this page, should be shown.
  void subscriptionsPageRequested();
  void serversPageRequested();
  // The Admin page should work on that server and be shown.
  void adminServerChosen(QString url);

 private:
  void build();
  // A followed channel with its Unsubscribe, which a managed one offers not.
  QWidget* followedChannelRow(const QString& channel, const QString& name, bool managed);
  void onChannelsReply(const QString& url, const quillbeck::ApiAnswer& answer);
  // Follows the channel; a refusal is said in a message box.
  void subscribeTo(const QString& url, const QString& channel);
  // Asks the server for the Varn channel's last push and shows it in
  // details (with publicLine after it), while the page still shows it.
  void showLastPush(const QString& url, const QString& channel, const QString& publicLine,
                    MiddleElidedLabel* details);
  // After a join or sign-in: the Admin page for an admin, else the
  // Subscriptions page when channels came with it, else this page.
  void showJoined(const QString& url, const QString& role, const QStringList& channels);

  ClientContext ctx;
  LocalServer* localServer = nullptr;
  QHash<QString, QString> serverStatus;
  QHash<QString, QString> serverStatusTips;
  // Servers (normalised) that refused the token a walk or a sync sent, until
  // a walk gets through: a ping, which sends none, cannot tell otherwise.
  QSet<QString> refusedServers_;
  QPointer<JoinDialog> joinDialog_;
  int serverListRefreshes_ = 0;
  int serverPings_ = 0;
  bool pinged_ = false;

  // The question about a server's token over plain http that a background
  // sender raised, with Yes and No; hidden while none waits.
  QWidget* buildPlainHttpRow();
  void showPlainHttpQuestion();
  void answerPlainHttp(bool yes);
  QString plainHttpServer_;
  // Why the reconciler could not follow the shown server's assignments;
  // hidden while it could.
  void showReconcileProblem();
  QPointer<QLabel> reconcileLine_;
  QWidget* plainHttpRow = nullptr;
  QLabel* plainHttpText = nullptr;

  // Widgets (owned by the page's widget tree).
  QStackedWidget* serversStack = nullptr;
  QStackedWidget* serversHeaderStack = nullptr;
  QStackedWidget* serversListStack = nullptr;
  QStackedWidget* serversDetailStack = nullptr;
  QListWidget* serverList = nullptr;
  QListWidget* channelList = nullptr;
  QWidget* channelColumn = nullptr;
  QVBoxLayout* serverPanelLayout = nullptr;
  QVBoxLayout* channelPageLayout = nullptr;
  ElidedLabel* browserTitleLabel = nullptr;
  QPushButton* localServerButton = nullptr;
  QToolButton* localServerMenuButton = nullptr;
  QAction* browseChannelsAction = nullptr;
  QAction* pingAction = nullptr;
  QAction* setTokenAction = nullptr;
  QAction* openFolderAction = nullptr;
  QAction* changeInstallRootAction = nullptr;
  QAction* removeServerAction = nullptr;
};
