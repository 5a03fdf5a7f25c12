// The Admin page: the server picker and access line at the top, below it
// the tab row with the admin tabs (addAdminTabs adds the console's tabs), a
// state page saying why they are not available, or the page shown while the
// access check runs. It works on one server of config.json
// at a time, through its one request function. Its handlers and widgets are
// its own: the frame loops over its tabs and never names a tab's widgets.
// Signing in and adding a server are asked of the window.
#pragma once

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>

#include "common/client_context.h"
#include "common/page.h"
#include "quillbeck/api_client.h"
#include "quillbeck/api_records.h"

class QComboBox;
class QHBoxLayout;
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
  // next refresh (at once when the page is showing). While a dialog of the
  // page is open, the move waits until it has closed: what the person
  // answers there belongs to the server it was opened for.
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

  // An answer of the console with the server it was asked of. The picker
  // may show another server by the time an answer arrives.
  struct AdminAnswer : quillbeck::ApiAnswer {
    QString server;
  };
  // Whether the console still manages that server: only then may its
  // answer change what the page shows.
  bool shows(const QString& server) const { return !server.isEmpty() && server == adminServer; }

  // Every request of the console is sent and left: its continuation runs
  // once the answer is in, from the event loop and never inside the call
  // that sent it, and only while `context` lives. Nothing waits in a nested
  // event loop, so no click, timer or other answer can run in the middle of
  // a handler.
  using Answered = std::function<void(const AdminAnswer&)>;
  // Sends one route to the server with its stored token. Nothing is sent to
  // an empty server: done then gets an answer that failed without status.
  void adminCallOn(const QString& server, const quillbeck::ApiRequest& route, QObject* context,
                   Answered done);
  // The same to adminServer.
  void adminCall(const quillbeck::ApiRequest& route, QObject* context, Answered done);
  // The first bytes (at most cap) of each of a build's files on adminServer,
  // all asked at once; done gets them once every file answered or deadlineMs
  // passed (a file that could not be read by then is missing).
  void adminFileHeads(const QString& build, const QStringList& paths, int cap, int deadlineMs,
                      QObject* context,
                      std::function<void(const QHash<QString, QByteArray>&)> done);
  // How many requests of the console are on their way (their continuations
  // included).
  int adminRequestsPending() const { return pending_; }

  // One read as its answer record, for the server shown now. done(ok,
  // record, answer) runs only when the answer came while the console still
  // shows that server; ok is false when the request failed or the answer
  // does not have the record's shape.
  template <typename Record>
  void adminRead(const quillbeck::ApiRequest& route, QObject* context,
                 std::function<void(bool ok, const Record&, const AdminAnswer&)> done) {
    adminCall(route, context, [this, done](const AdminAnswer& got) {
      if (!shows(got.server)) return;
      Record record;
      QString error;
      const bool ok = quillbeck::readAnswer(got, QString(), record, error);
      done(ok, ok ? record : Record(), got);
    });
  }
  // One read for a tab's status label: done(ok, record) for the server still
  // shown, the label showing failureText(status) in the error colour when
  // it failed.
  template <typename Record>
  void adminReadStatus(QLabel* label, const quillbeck::ApiRequest& route,
                       std::function<QString(int status)> failureText, QObject* context,
                       std::function<void(bool ok, const Record&)> done) {
    adminRead<Record>(
        route, context,
        [label, failureText, done](bool ok, const Record& record, const AdminAnswer& answer) {
          if (!ok) showReadFailure(label, failureText(answer.status));
          done(ok, record);
        });
  }
  // One read for an action: done(record) when it was read. Otherwise, while
  // the console still shows the server asked, the error box under `words`:
  // the server's error text or the HTTP status of a refusal, or which member
  // of an answer of the wrong shape is missing or wrong.
  template <typename Record>
  void adminFetch(const QString& words, const quillbeck::ApiRequest& route, QObject* context,
                  std::function<void(const Record&)> done) {
    adminCall(route, context, [this, words, done](const AdminAnswer& got) {
      if (!shows(got.server)) return;
      if (!got.ok) {
        adminError(words, got.json, got.status);
        return;
      }
      Record record;
      QString error;
      if (quillbeck::readAnswer(got, words, record, error)) {
        done(record);
      } else {
        adminErrorBox(words, error);
      }
    });
  }
  // The label shows text in the error colour.
  static void showReadFailure(QLabel* label, const QString& text);
  // The error box of a refused request: the server's error text, else the
  // HTTP status.
  void adminError(const QString& words, const QJsonObject& answer, int status);
  // That box's message: "<words> failed: <the server's error>", that the
  // server could not be reached when no HTTP answer came, else the status.
  static QString adminErrorText(const QString& words, const QJsonObject& answer, int status);
  // A warning box titled `words` with the message as plain text.
  void adminErrorBox(const QString& words, const QString& message);
  // One change whose answer the caller reads: done(answer) when it
  // succeeded, the error box under `words` when it failed. Neither when the
  // answer came for a server no longer shown (the console has moved on).
  void adminSend(const QString& words, const quillbeck::ApiRequest& route, QObject* context,
                 Answered done);
  // One change: done() when it succeeded while the console still shows the
  // server it went to (so that the caller may reload its tab); the error box
  // under `words` when it failed.
  void adminChange(const QString& words, const quillbeck::ApiRequest& route, QObject* context,
                   std::function<void()> done);
  // A change of a record another admin may change too, sent with the
  // version that was read (route.ifMatch, or route.ifAbsent for a first
  // set-up): done(answer) when the server took it. When the server refuses
  // it for a change made meanwhile (412), the box under `words` says so and
  // what happens now (`next`), then refused() runs (to read the tab again);
  // any other refusal is the error box under `words`, then failed() when
  // given. Nothing runs for an answer of a server the console no longer
  // shows.
  //
  // A record the change names may have been deleted meanwhile rather than
  // changed: `check`, when it has a read, asks the server after the refusal,
  // and the box says which it was.
  struct RecordCheck {
    quillbeck::ApiRequest read;  // no path: not asked
    std::function<bool(const AdminAnswer&)> gone;
  };
  // The read of a channel: gone when the server does not know it.
  static RecordCheck channelCheck(const QString& channel);
  // The read of the users or the groups: gone when the list came and holds
  // no record of the name.
  static RecordCheck userCheck(const QString& user);
  static RecordCheck groupCheck(const QString& group);
  void adminVersionedChange(const QString& words, const quillbeck::ApiRequest& route,
                            QObject* context, const QString& next, Answered done,
                            std::function<void()> refused, std::function<void()> failed = nullptr,
                            RecordCheck check = {});
  // Changes or removes a record only while it is still the version the
  // person saw (empty: whatever it is now): reload() once the server made
  // the change, and after the box that says another admin changed it
  // meanwhile ("Nothing was <changed, deleted or removed>. <where> as it is
  // now."); any other refusal is the error box under `words`.
  // failed(), when given, runs after any other refusal.
  void adminChangeAsRead(const QString& words, quillbeck::ApiRequest route, const QString& version,
                         const QString& next, QObject* context, std::function<void()> reload,
                         std::function<void()> failed = nullptr, RecordCheck check = {});
  // Promotes a whole-file build on a channel, only while the channel is
  // still the version read (its "etag"; empty: whatever it is now):
  // reload() once the server answered, whether it promoted the build or
  // refused (its reason is shown in the error box under `words` first, and
  // for a channel changed meanwhile the box that says so and `next`), so
  // that the tab shows the channel as it is now.
  void adminPromote(const QString& words, const QString& channel, const QString& build,
                    const QString& version, const QString& next, QObject* context,
                    std::function<void()> reload);
  // The names the pickers offer, in the server's order; an empty list when
  // they cannot be read, or when the console has no server to ask. Given
  // only while the console still works on the server asked (or still has
  // none).
  using Names = std::function<void(const QStringList&)>;
  void adminChannelNames(QObject* context, Names done);
  // The channels a whole-file build may be promoted to (every channel but
  // the Varn ones), each with its version as listed; empty when they cannot
  // be read. Given only while the console still works on the server asked.
  void adminWholeFileChannels(QObject* context,
                              std::function<void(const QHash<QString, QString>&)> done);
  void adminGroupNames(QObject* context, Names done);
  void adminUserNames(QObject* context, Names done);
  void adminGroupsWithChannel(const QString& channel, QObject* context, Names done);
  // The token to send to a server: its stored one, unless the address is
  // plain http to another machine and the person, asked until they say Yes,
  // declined to send it there (the No is kept for every sender).
  quillbeck::SendableToken adminTokenFor(const QString& server);

  // --- the page frame -------------------------------------------------------
  // The server the console works on; empty when config.json has none.
  const QString& server() const { return adminServer; }
  // What the page shows below its top bar: the tabs (access was granted),
  // a state page saying why they are not available, or the page shown
  // while the access check runs.
  enum class View { Tabs, State, Checking };
  View view() const;
  // Whether the last access check granted admin access to server().
  bool hasAdminAccess() const { return adminAccessOk; }
  // The name the last access check was answered for; empty before one.
  const QString& signedInUser() const { return adminSignedInUser; }

  // --- the tabs ----------------------------------------------------------------
  // Adds a tab at the end of the tab row, its button reading text; the page
  // takes the tab.
  void addTab(const QString& text, AdminTab* tab);
  // The tab of that kind; null when the page has none.
  template <typename Tab>
  Tab* tab() const {
    for (AdminTab* each : adminTabs)
      if (auto* found = qobject_cast<Tab*>(each)) return found;
    return nullptr;
  }
  // The tab the tab row has selected.
  AdminTab* currentTab() const;

 signals:
  // "Set token…" for that server, and "Add a server": the Servers page's
  // dialogs. Both are handled before emit returns.
  void setTokenRequested(QString server);
  void addServerRequested();

 private:
  // The box of a change refused for a version (412): deleted meanwhile when
  // check finds the record gone, else changed; then() runs after it.
  void showRefusedAsStale(const QString& words, const AdminAnswer& refused, const QString& next,
                          const RecordCheck& check, QObject* context, std::function<void()> then);
  // The tab row, the picker, the access line and its buttons, and the pages
  // below them belong to the frame: tests and the documentation capture use
  // them as a person does, through the widgets' object names (adminTopBar,
  // adminServers, adminAccess, adminSetToken, adminPing, adminStatePage) and the tab row's
  // buttons (their "adminTab" property is the tab's position).
  enum class AdminAction { None, SetToken, AddServer, Ping, AnswerPlainHttp };
  void checkAdminAccess();
  void onAdminAccessAnswer(const QString& server, bool ok, const quillbeck::MeRecord& me,
                           const QString& error, const quillbeck::ApiAnswer& answer);
  void refreshAdminPanel();
  void showAdminState(const QString& title, const QString& text, AdminAction action);
  void styleAdminTabs();
  // The person's answer to the waiting plain-http question about the shown
  // server.
  void answerPlainHttp(bool yes);
  // After a No: the state page says that the token was not sent.
  void showTokenNotSent();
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
  QHBoxLayout* adminTabRow = nullptr;
  QList<QPushButton*> adminTabButtons;
  int adminCurrentTab = 0;
  bool adminAccessOk = false;
  QString adminSignedInUser;
  // Numbers the access checks; only the answer to the latest one counts.
  quint64 adminAccessSequence = 0;
  // The tabs in the order of the tab row.
  QList<AdminTab*> adminTabs;

  // One names lookup: done(pick(record)), or an empty list when the record
  // cannot be read; dropped when the console has moved to another server.
  template <typename Record>
  void adminNames(const quillbeck::ApiRequest& route, QObject* context, Names done,
                  std::function<QStringList(const Record&)> pick) {
    adminCall(route, context, [this, done, pick](const AdminAnswer& got) {
      if (got.server != adminServer) return;
      Record record;
      QString error;
      done(quillbeck::readAnswer(got, QString(), record, error) ? pick(record) : QStringList());
    });
  }
  // Makes url the managed server; the tabs forget a server they leave.
  void setAdminServer(const QString& url);
  // The token config.json holds for the server; empty when none.
  QString storedToken(const QString& server) const;
  void showEvent(QShowEvent* event) override;
  // The open dialog of this page (or of one of its tabs) on top of the
  // modal stack; null when there is none.
  QWidget* openDialog() const;
  // A dialog of the page closed: a move of chooseServer() that waited for it
  // is made now (or waits for the next one).
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resumeWaitingServer();
  QString waitingServer_;
  bool serverWaits_ = false;
  QPointer<QWidget> watchedDialog_;
  // The access check waits for the page to be seen before it asks whether
  // the token may go over plain http.
  bool consentWaits_ = false;

  QNetworkAccessManager& network_;
  quillbeck::ConfigStore* config_;
  int pending_ = 0;
};
