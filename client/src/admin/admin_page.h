// The Admin page: the server picker and access line at the top, below it
// the tab row with the admin tabs (Channels, Builds, Users, Groups, Invites,
// Storage, SSO), a state page saying why they are not available, or the page
// shown while the access check runs. It works on one server of config.json
// at a time, through its one request function. Its handlers and widgets are
// public: the documentation capture and the tests select tabs and read the
// pages through them. Signing in and adding a server are asked of the
// window.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>

#include "common/client_context.h"
#include "quillbeck/api_client.h"
#include "quillbeck/api_records.h"

class QComboBox;
class QLabel;
class QNetworkAccessManager;
class QNetworkReply;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;
class BuildsTab;
class ChannelsTab;
class GroupsTab;
class InvitesTab;
class SsoTab;
class StorageTab;
class UsersTab;

class AdminPage : public QWidget {
  Q_OBJECT

 public:
  explicit AdminPage(const ClientContext& context, QWidget* parent = nullptr);

  // Fills the server picker from config.json (keeping the chosen server when
  // it is still there) and checks access again.
  void refreshAdminServers();
  // Makes url the server the console works on; the picker shows it at the
  // next refresh (at once when the page is showing).
  void chooseServer(const QString& url);
  // The store config.json is read through.
  const quillbeck::ConfigStore& configStore() const { return *config_; }

  // One query item of an admin request; keys may repeat, order is kept.
  using AdminQuery = QList<QPair<QString, QString>>;

  // --- requests and shared lookups -----------------------------------------
  // The client every request of the console goes through: the API client's
  // answer cap, deadline and encoding, every request typed, and the
  // console's own limit while no data arrives (tests set it short).
  static constexpr int kAdminNoDataTimeoutMs = 15000;
  quillbeck::ApiClient adminApi;

  // Sends one route to adminServer with its stored token and waits for the
  // answer in a local event loop. Nothing is sent when no server is chosen.
  quillbeck::ApiAnswer adminCall(const quillbeck::ApiRequest& route);
  // The same, read as ok (a success status only), the status and the
  // answer's JSON object (empty for any other body).
  QJsonObject adminRequest(const quillbeck::ApiRequest& route, bool* ok, int* status = nullptr);
  // A request written out: body, when given, is a JSON object's text.
  QJsonObject adminRequest(const QString& method, const QString& path, const AdminQuery& query,
                           bool* ok, int* status = nullptr, const QByteArray& body = {});
  // One read as its answer record: false when the request failed or the
  // answer does not have the record's shape. answer, when given, gets the
  // answer as it came (its status, and the server's error text).
  template <typename Record>
  bool adminRead(const quillbeck::ApiRequest& route, Record& record,
                 quillbeck::ApiAnswer* answer = nullptr) {
    const quillbeck::ApiAnswer got = adminCall(route);
    if (answer) *answer = got;
    QString error;
    return quillbeck::readAnswer(got, QString(), record, error);
  }
  QJsonArray adminGetJson(const quillbeck::ApiRequest& route, const QString& key, bool* ok);
  QJsonArray adminGetJson(const QString& path, const QString& key, bool* ok);
  // One read for a tab's status label: true with the answer; false with the
  // label showing failureText(status) in the error colour.
  template <typename Record>
  bool adminReadStatus(QLabel* label, const quillbeck::ApiRequest& route,
                       const std::function<QString(int status)>& failureText, Record* record) {
    quillbeck::ApiAnswer answer;
    const bool ok = adminRead(route, *record, &answer);
    if (!ok) showReadFailure(label, failureText(answer.status));
    return ok;
  }
  // The label shows text in the error colour.
  static void showReadFailure(QLabel* label, const QString& text);
  void adminError(const QString& words, const QJsonObject& answer, int status);
  // One change: the request, and the error box under `words` when it fails.
  // True when it succeeded and the console still shows the server it went
  // to, so that the caller may reload its tab.
  bool adminChange(const QString& words, const quillbeck::ApiRequest& route);
  bool adminChange(const QString& words, const QString& method, const QString& path,
                   const AdminQuery& query = {});
  QStringList adminChannelNames();
  QStringList adminGroupNames();
  QStringList adminUserNames();
  QStringList adminGroupsWithChannel(const QString& channel);
  // The token to send to a server: its stored one, unless the address is
  // plain http to another machine and the user declined to send it there.
  QString adminTokenFor(const QString& server);

  // --- the page frame -------------------------------------------------------
  enum class AdminAction { None, SetToken, AddServer, Ping };
  void checkAdminAccess();
  void onAdminAccessReply(QNetworkReply* reply, const QString& server, quint64 sequence);
  void refreshAdminPanel();
  void showAdminState(const QString& title, const QString& text, AdminAction action);
  void styleAdminTabs();
  void selectAdminTab(int position);

  QComboBox* adminServerCombo = nullptr;
  QString adminServer;
  QWidget* adminTopBar = nullptr;
  QLabel* adminAccessLabel = nullptr;
  QPushButton* adminSetTokenButton = nullptr;
  QPushButton* adminPingButton = nullptr;
  QStackedWidget* adminPageStack = nullptr;
  int adminCheckingPageIndex = 2;
  QVBoxLayout* adminStateLayout = nullptr;
  QStackedWidget* adminTabStack = nullptr;
  QList<QPushButton*> adminTabButtons;
  int adminCurrentTab = 0;
  bool adminAccessOk = false;
  QString adminSignedInUser;
  // Numbers the access checks; only the answer to the latest one counts.
  quint64 adminAccessSequence = 0;

  // The Channels tab's create dialog and the Invites tab's create dialog,
  // for callers that hold the page.
  void adminCreateChannel();
  void adminCreateInvite();
  // The Settings step that edits the invite message's template (the
  // Invites tab's); the caller owns the widget.
  QWidget* buildSettingsInvites();

  // --- the tabs ----------------------------------------------------------------
  ChannelsTab* channelsTab = nullptr;
  BuildsTab* buildsTab = nullptr;
  UsersTab* usersTab = nullptr;
  GroupsTab* groupsTab = nullptr;
  InvitesTab* invitesTab = nullptr;
  StorageTab* storageTab = nullptr;
  SsoTab* ssoTab = nullptr;

 signals:
  // "Set token…" for that server, and "Add a server": the Servers page's
  // dialogs. Both are handled before emit returns.
  void setTokenRequested(QString server);
  void addServerRequested();

 private:
  QNetworkAccessManager& network;
  quillbeck::ConfigStore* config_;
};
