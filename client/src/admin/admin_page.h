// The Admin page: the server picker and access line at the top, below it
// the tab row with the admin tabs (Channels, Builds, Users, Groups, Invites,
// Storage, SSO), a state page saying why they are not available, or the page
// shown while the access check runs. It works on one server of config.json
// at a time, through its one request function. Its handlers and widgets are
// public: the documentation capture and the tests select tabs and read the
// pages through them. Signing in and adding a server are asked of the
// window.
#pragma once

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>

#include "common/client_context.h"
#include "common/page.h"
#include "quillbeck/api_client.h"
#include "quillbeck/api_records.h"

class QComboBox;
class QLabel;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;
class AdminTab;
class QNetworkAccessManager;

class AdminPage : public Page {
  Q_OBJECT

 public:
  explicit AdminPage(const ClientContext& context, QWidget* parent = nullptr);

  // Fills the server picker from config.json (keeping the chosen server when
  // it is still there) and checks access again.
  void refreshAdminServers();
  // Shown: the picker is filled again and access checked.
  void shown() override { refreshAdminServers(); }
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
  // The access check's client: the same cap, and a deadline of its own
  // (tests set it short).
  quillbeck::ApiClient accessApi;

  // An answer of the console with the server it was asked of. The console
  // waits for answers while the window keeps running, so the picker may
  // show another server by the time one arrives.
  struct AdminAnswer : quillbeck::ApiAnswer {
    QString server;
  };
  // Whether the console still manages that server: only then may its
  // answer change what the page shows.
  bool shows(const QString& server) const { return !server.isEmpty() && server == adminServer; }

  // Sends one route to adminServer with its stored token and waits for the
  // answer in a local event loop. Nothing is sent when no server is chosen.
  AdminAnswer adminCall(const quillbeck::ApiRequest& route);
  // The same to a given server of config.json: the end of a step that began
  // there.
  AdminAnswer adminCallOn(const QString& server, const quillbeck::ApiRequest& route);
  // The first bytes (at most cap) of each of a build's files on adminServer,
  // all asked at once and waited for in a local event loop until deadlineMs;
  // a file that could not be read by then is missing from the answer.
  QHash<QString, QByteArray> adminFileHeads(const QString& build, const QStringList& paths, int cap,
                                            int deadlineMs);
  // One read as its answer record: false when the request failed, the answer
  // does not have the record's shape or it came for a server no longer
  // shown. answer, when given, gets the answer as it came (its server, its
  // status, and the server's error text).
  template <typename Record>
  bool adminRead(const quillbeck::ApiRequest& route, Record& record,
                 AdminAnswer* answer = nullptr) {
    const AdminAnswer got = adminCall(route);
    if (answer) *answer = got;
    QString error;
    return shows(got.server) && quillbeck::readAnswer(got, QString(), record, error);
  }
  // One read for a tab's status label: true with the answer; false with the
  // label showing failureText(status) in the error colour, or untouched when
  // the answer came for a server no longer shown.
  template <typename Record>
  bool adminReadStatus(QLabel* label, const quillbeck::ApiRequest& route,
                       const std::function<QString(int status)>& failureText, Record* record) {
    AdminAnswer answer;
    const bool ok = adminRead(route, *record, &answer);
    if (!ok && shows(answer.server)) showReadFailure(label, failureText(answer.status));
    return ok;
  }
  // One read for an action: true with the record. Otherwise, while the
  // console still shows the server asked, the error box under `words`: the
  // server's error text or the HTTP status of a refusal, or which member of
  // an answer of the wrong shape is missing or wrong.
  template <typename Record>
  bool adminFetch(const QString& words, const quillbeck::ApiRequest& route, Record& record) {
    const AdminAnswer got = adminCall(route);
    if (!shows(got.server)) return false;
    if (!got.ok) {
      adminError(words, got.json, got.status);
      return false;
    }
    QString error;
    if (quillbeck::readAnswer(got, words, record, error)) return true;
    adminErrorBox(words, error);
    return false;
  }
  // The label shows text in the error colour.
  static void showReadFailure(QLabel* label, const QString& text);
  // The error box of a refused request: the server's error text, else the
  // HTTP status.
  void adminError(const QString& words, const QJsonObject& answer, int status);
  // A warning box titled `words` with the message as plain text.
  void adminErrorBox(const QString& words, const QString& message);
  // One change whose answer the caller reads: the error box under `words`
  // when it failed. False when it failed or came for a server no longer
  // shown (no box then: the console has moved on).
  bool adminSend(const QString& words, const quillbeck::ApiRequest& route, AdminAnswer* answer);
  // One change: the request, and the error box under `words` when it fails.
  // True when it succeeded and the console still shows the server it went
  // to, so that the caller may reload its tab.
  bool adminChange(const QString& words, const quillbeck::ApiRequest& route);
  QStringList adminChannelNames();
  QStringList adminGroupNames();
  QStringList adminUserNames();
  QStringList adminGroupsWithChannel(const QString& channel);
  // The token to send to a server: its stored one, unless the address is
  // plain http to another machine and the person, asked until they say Yes,
  // declined to send it there (the No is kept for every sender).
  QString adminTokenFor(const QString& server);

  // --- the page frame -------------------------------------------------------
  enum class AdminAction { None, SetToken, AddServer, Ping };
  void checkAdminAccess();
  void onAdminAccessAnswer(const QString& server, bool ok, const quillbeck::MeRecord& me,
                           const QString& error, const quillbeck::ApiAnswer& answer);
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

  // --- the tabs ----------------------------------------------------------------
  // The tabs in the order of the tab row.
  QList<AdminTab*> adminTabs;
  // The tab of that kind; null when the page has none.
  template <typename Tab>
  Tab* tab() const {
    for (AdminTab* each : adminTabs)
      if (auto* found = qobject_cast<Tab*>(each)) return found;
    return nullptr;
  }

 signals:
  // "Set token…" for that server, and "Add a server": the Servers page's
  // dialogs. Both are handled before emit returns.
  void setTokenRequested(QString server);
  void addServerRequested();

 private:
  // The token config.json holds for the server; empty when none.
  QString storedToken(const QString& server) const;
  void showEvent(QShowEvent* event) override;
  // The access check waits for the page to be seen before it asks whether
  // the token may go over plain http.
  bool consentWaits_ = false;

  QNetworkAccessManager& network_;
  quillbeck::ConfigStore* config_;
};
