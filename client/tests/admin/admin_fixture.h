// Test support for the admin console: a real quillbeckd with an admin token,
// the main window on a configuration that names it, and helpers that drive
// modal dialogs from timers and read the console's pages.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QTimer>
#include <QToolBar>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "admin/admin_page.h"
#include "admin/builds_tab.h"
#include "admin/channels_tab.h"
#include "admin/invites/invites_tab.h"
#include "admin/people/groups_tab.h"
#include "admin/people/users_tab.h"
#include "admin/sso/sso_tab.h"
#include "admin/storage/storage_tab.h"
#include "client_testing.h"
#include "desktop_testing.h"
#include "proxy_environment.h"
#include "quillbeck/config.h"
#include "quillbeck/reconciler.h"
#include "shell/sync_scheduler.h"
#include "window/main_window.h"

// Readable texts in failure messages.
inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QStringList& list, std::ostream* os) {
  *os << '[' << list.join("|").toStdString() << ']';
}

namespace qbadmin {

inline QString q(const std::string& s) { return QString::fromStdString(s); }

// Runs fn once on the next modal widget other than `except` (polling from
// the event loop every 10 ms); gives up after 20 s.
void onModal(std::function<void(QWidget*)> fn, QWidget* exceptWidget = nullptr);
// Clicks the button with this text in the widget (a message box or dialog).
bool clickButton(QWidget* widget, const QString& text);
// The texts of every QLabel below the widget, in creation order.
QStringList labelTexts(const QWidget* widget);
// The texts of the toolbar's actions, and which of them are enabled.
QStringList actionTexts(const QToolBar* bar);
std::vector<bool> actionsEnabled(const QToolBar* bar);
QStringList itemTexts(const QListWidget* list);
// The text of the first label below the widget that starts with `start`
// (a record page's fact line, "Role: …"), or empty.
QString labelStartingWith(const QWidget* widget, const QString& start);
// Whether the icon's 16 x 16 pixmap has any visible pixel.
bool iconHasInk(const QIcon& icon);

// A stand-in server on loopback that serves every connection on a thread of
// its own. A request that `held` picks waits, its connection open, until
// release() (or the end of the test); every other request is answered at
// once by `answer`.
class HeldServer {
 public:
  using Picks = std::function<bool(const std::string& request)>;
  using Answers = std::function<std::string(const std::string& request)>;
  HeldServer(Picks held, Answers answer);
  // Holds the requests that start with `line` (their request line); answers
  // the others by the start of their request line from `answers`, else 404.
  HeldServer(const std::string& line, std::map<std::string, std::string> answers);
  ~HeldServer();
  QString url() const;
  // The held requests answer; hold() makes later ones wait again.
  void release() { released_ = true; }
  void hold() { released_ = false; }
  // How many held requests have arrived.
  int held() const { return held_; }
  bool holding() const { return held_ > 0; }
  std::vector<std::string> requests() const;

 private:
  void serve();
  void handle(int fd);
  Picks picks_;
  Answers answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> released_{false};
  std::atomic<int> held_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

// Any box that would hold the window is seen, noted ("title|text") and
// closed, while it lives; with warningsOnly only the warning boxes (a
// question or a dialog is left to the test).
struct BoxWatch {
  explicit BoxWatch(bool warningsOnly = false);
  bool boxed = false;
  QStringList seen;
  QTimer timer;
};

class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // config.json with these servers (url, token), in order.
  void writeServers(const std::vector<std::pair<QString, QString>>& servers);
  std::unique_ptr<MainWindow> makeWindow();
  // Refreshes the Admin page and waits until the access check has settled
  // (tabs, or a state page other than the checking one).
  bool openAdmin(MainWindow& window);
  // An admin window on the team's server with its current tab reloaded.
  std::unique_ptr<MainWindow> adminWindow(int tab = 0);
  // Creates the channel when needed and points it at an existing build.
  void pointAt(const std::string& channel, const std::string& build);
  // One request of a second admin ("other") on the team's server, as another
  // console sends it while this one shows the tab.
  qbserver::HttpResult otherAdmin(const std::string& method, const std::string& path,
                                  const std::string& body = "");

  qbclient::ConfigDir cfg_;
  qbclient::Team team_;
  SyncScheduler scheduler_;
  quillbeck::Reconciler reconciler_;

 private:
  std::string otherAdminToken_;
};

// One request through the page's request function, written out: body, when
// given, is a JSON object's text. The answer's object, with ok and status.
QJsonObject adminRequest(AdminPage& page, const QString& method, const QString& path,
                         const AdminPage::AdminQuery& query, bool* ok, int* status = nullptr,
                         const QByteArray& body = {});
// A GET through the page: the array under key of the answer's object.
QJsonArray adminGetJson(AdminPage& page, const QString& path, const QString& key, bool* ok);

// The control of the window's admin tab of kind Tab that carries this
// object name. A tab without one throws, which fails the test there.
template <typename Control, typename Tab>
Control* control(const MainWindow& window, const char* name) {
  Tab* tab = window.page<AdminPage>()->tab<Tab>();
  Control* found = tab ? tab->template findChild<Control*>(QString::fromLatin1(name)) : nullptr;
  if (!found) throw std::runtime_error(std::string("the admin tab has no control named ") + name);
  return found;
}
// Clicks the button of that object name in the window's admin tab of kind
// Tab, as a person does: a disabled button does nothing.
template <typename Tab>
void clickControl(const MainWindow& window, const char* name) {
  control<QAbstractButton, Tab>(window, name)->click();
}

// The record list, toolbar and page of the window's admin tab of kind Tab.
template <typename Tab>
QListWidget* recordList(const MainWindow& window) {
  return control<QListWidget, Tab>(window, "recordList");
}
template <typename Tab>
QToolBar* recordToolbar(const MainWindow& window) {
  return control<QToolBar, Tab>(window, "recordToolbar");
}
template <typename Tab>
QWidget* recordPage(const MainWindow& window) {
  return control<QWidget, Tab>(window, "recordPage");
}

// The Admin page's own control of that object name (adminTopBar,
// adminServers, adminAccess, adminSetToken, adminPing, adminStatePage). A
// page without one throws, which fails the test there.
template <typename Control>
Control* frameControl(const AdminPage& page, const char* name) {
  Control* found = page.template findChild<Control*>(QString::fromLatin1(name));
  if (!found) throw std::runtime_error(std::string("the Admin page has no control named ") + name);
  return found;
}
template <typename Control>
Control* frameControl(const MainWindow& window, const char* name) {
  return frameControl<Control>(*window.page<AdminPage>(), name);
}
// The tab row's button of the tab at that position (a row without one
// throws), and a click on it, as a person does.
QPushButton* adminTabButton(const MainWindow& window, int position);
void clickAdminTab(const MainWindow& window, int position);
// The texts of the tab row's buttons, in order.
QStringList adminTabNames(const MainWindow& window);

// Waits until no request of any Admin page is on its way (its continuation
// included).
bool settle(int timeoutMs = 60000);

// Makes the list row of that record (its key, else its text) current in the
// window's admin tab of kind Tab and waits until its page is built. A list
// without that row throws, which fails the test there.
template <typename Tab>
void selectRecord(const MainWindow& window, const QString& key) {
  QListWidget* list = recordList<Tab>(window);
  for (int i = 0; i < list->count(); ++i) {
    QListWidgetItem* item = list->item(i);
    if (item->data(Qt::UserRole).toString() != key && item->text() != key) continue;
    if (list->currentItem() != item) list->setCurrentItem(item);
    if (!settle()) throw std::runtime_error("the record page was not built in time");
    return;
  }
  throw std::runtime_error("the admin list has no row " + key.toStdString());
}
// Follows a link on the record page of that record, as a person clicks it:
// the link of the action row whose link is `row` (by default `link`
// itself), carrying `link`; a row that carries another link than its own
// shows how the tab takes a link it does not know. A page without that row
// throws, which fails the test there.
template <typename Tab>
void followLink(const MainWindow& window, const QString& record, const QString& link,
                const QString& row = QString()) {
  selectRecord<Tab>(window, record);
  // (labels of an earlier page that wait for deletion are gone first)
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  const QString href = QStringLiteral("href='%1'").arg(row.isEmpty() ? link : row);
  for (QLabel* label : recordPage<Tab>(window)->template findChildren<QLabel*>()) {
    if (!label->text().contains(href)) continue;
    emit label->linkActivated(link);
    return;
  }
  throw std::runtime_error("the record page has no link " + href.toStdString());
}
// Triggers the record toolbar's action with this text, as a person clicks
// it: a disabled action does nothing. A toolbar without it throws.
template <typename Tab>
void triggerAction(const MainWindow& window, const QString& text) {
  for (QAction* action : recordToolbar<Tab>(window)->actions()) {
    if (action->text() != text) continue;
    action->trigger();
    return;
  }
  throw std::runtime_error("the admin toolbar has no action " + text.toStdString());
}
// Reloads the window's admin tab of kind Tab as a person does, by a click
// on its button in the tab row (which shows it, when it was not shown), and
// waits for its answers.
template <typename Tab>
bool reloadTab(const MainWindow& window) {
  const Tab* tab = window.page<AdminPage>()->tab<Tab>();
  const auto* stack = tab ? qobject_cast<const QStackedWidget*>(tab->parentWidget()) : nullptr;
  if (!stack) throw std::runtime_error("the Admin page has no such tab");
  clickAdminTab(window, stack->indexOf(tab));
  return settle();
}

// The names a look-up gives to its continuation, waited for; *answered
// says whether it gave any.
QStringList lookedUp(const std::function<void(AdminPage::Names)>& lookup, bool* answered = nullptr);

// Port of an http://127.0.0.1:<port> address.
int portOf(const QString& url);

// The title of the state page currently shown, or empty.
QString stateTitle(const MainWindow& window);

}  // namespace qbadmin
