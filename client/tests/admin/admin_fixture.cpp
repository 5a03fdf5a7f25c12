/*
 * Runs the admin console from test code: timers answer modal dialogs, small readers pull texts out
 * of widgets, and a fixture opens windows on a team server. The widget code depends on the event
 * loop turning, so waits go through qbdesktop::waitFor, and a dialog's answer is armed before the
 * click that opens it. adminWindow shows the usual order: write the configuration, make the
 * window, pick the tab, then run the access check. HeldServer works on threads of its own and
 * shares only atomics and a locked request list with the test.
 */
#include "admin_fixture.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAction>
#include <QDialog>
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QUrl>
#include <chrono>
#include <cstdlib>

#include "admin/admin_page.h"

namespace qbadmin {

void onModal(std::function<void(QWidget*)> fn, QWidget* exceptWidget) {
  // Tracked, so that a later box at the same address is not mistaken for it.
  const QPointer<QWidget> except(exceptWidget);
  auto* timer = new QTimer;
  // Shared because the handler's captures are const: the pointer stays fixed while the count
  // behind it grows.
  auto started = std::make_shared<int>(0);
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, fn, except, started] {
    QWidget* modal = QApplication::activeModalWidget();
    // 2000 ticks of 10 ms make the 20 s. Tick 2001 gives up before it looks at any widget.
    if (++*started > 2000) {
      timer->stop();
      timer->deleteLater();
      ADD_FAILURE() << "no modal widget appeared";
      return;
    }
    if (!modal || modal == except || !modal->isVisible()) return;
    // Stopped before fn runs: fn may open another dialog, whose nested event loop would fire this
    // timer again and call fn twice. deleteLater, since the timer is still emitting.
    timer->stop();
    timer->deleteLater();
    fn(modal);
  });
  timer->start();
}

BoxWatch::BoxWatch(bool warningsOnly) {
  timer.setInterval(10);
  QObject::connect(&timer, &QTimer::timeout, [this, warningsOnly] {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible()) return;
    auto* box = qobject_cast<QMessageBox*>(modal);
    // With warningsOnly a modal that is no message box is left open too.
    if (warningsOnly && (!box || box->icon() != QMessageBox::Warning)) return;
    boxed = true;
    // A dialog that is no message box sets boxed but adds nothing to seen, so the two can differ.
    if (box) seen << box->windowTitle() + "|" + box->text();
    modal->close();
  });
  timer.start();
}

// The text must match exactly, a mnemonic's ampersand included. True means the button was found; a
// disabled one is found but does not react.
bool clickButton(QWidget* widget, const QString& text) {
  for (QAbstractButton* button : widget->findChildren<QAbstractButton*>()) {
    if (button->text() == text) {
      button->click();
      return true;
    }
  }
  return false;
}

QStringList labelTexts(const QWidget* widget) {
  // Widgets of a page that was rebuilt stay children until deleted.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QStringList texts;
  for (const QLabel* label : widget->findChildren<QLabel*>()) texts << label->text();
  return texts;
}

// Compares the raw label text, so rich text has to be matched with its markup.
QString labelStartingWith(const QWidget* widget, const QString& start) {
  for (const QString& text : labelTexts(widget))
    if (text.startsWith(start)) return text;
  return {};
}

QStringList actionTexts(const QToolBar* bar) {
  QStringList texts;
  for (const QAction* action : bar->actions()) texts << action->text();
  return texts;
}

// Same order as actionTexts, separators included, so equal indexes mean the same action.
std::vector<bool> actionsEnabled(const QToolBar* bar) {
  std::vector<bool> enabled;
  for (const QAction* action : bar->actions()) enabled.push_back(action->isEnabled());
  return enabled;
}

QStringList itemTexts(const QListWidget* list) {
  QStringList texts;
  for (int i = 0; i < list->count(); ++i) texts << list->item(i)->text();
  return texts;
}

// A null icon gives an empty image, the loops do not run and the answer is false.
bool iconHasInk(const QIcon& icon) {
  const QImage image = icon.pixmap(16, 16).toImage();
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (qAlpha(image.pixel(x, y)) > 0) return true;
  return false;
}

// Gives -1 when the address names no port.
int portOf(const QString& url) { return QUrl(url).port(); }

HeldServer::HeldServer(Picks held, Answers answer)
    : picks_(std::move(held)), answer_(std::move(answer)) {
  // The socket must listen before the thread starts, because serve() polls fd_ at once; url() is
  // also valid as soon as the constructor returns.
  fd_ = qbtest::listenOnLoopback(&port_, 16);
  thread_ = std::thread([this] { serve(); });
}

HeldServer::HeldServer(const std::string& line, std::map<std::string, std::string> answers)
    : HeldServer([line](const std::string& request) { return request.rfind(line, 0) == 0; },
                 [answers](const std::string& request) {
                   // The map is walked in sorted order and the first matching start wins: "GET /a"
                   // answers "GET /a/b" too, even when that has its own entry. A trailing space
                   // after the path makes an entry exact.
                   for (const auto& [start, body] : answers)
                     if (request.rfind(start, 0) == 0)
                       return qbclient::TestListener::answer(200, body);
                   return qbclient::TestListener::answer(404, "{\"error\":\"no such route\"}");
                 }) {}

HeldServer::~HeldServer() {
  // Set before released_, so that a held worker that wakes sees the stop and sends an empty reply
  // instead of an answer.
  stopping_ = true;
  released_ = true;
  // The accepting thread is joined first, since it alone adds to workers_; after that the vector
  // can be walked without a lock.
  thread_.join();
  for (std::thread& worker : workers_) worker.join();
  ::close(fd_);
}

QString HeldServer::url() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }

// Returns a copy, as workers may append meanwhile. A request still being held is already in it.
std::vector<std::string> HeldServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void HeldServer::serve() {
  while (!stopping_) {
    pollfd p{fd_, POLLIN, 0};
    // The 50 ms limit lets the loop notice stopping_; a bare accept could block the destructor's
    // join.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int client = ::accept(fd_, nullptr, nullptr);
    if (client >= 0) workers_.emplace_back([this, client] { handle(client); });
  }
}

void HeldServer::handle(int fd) {
  std::string request;
  char buf[65536];
  // The largest value stands for "length not known yet" and keeps the loop reading until the head
  // is complete.
  std::size_t want = std::string::npos;
  while (!stopping_ && request.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // When the peer closes early, what has arrived is still recorded and answered.
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
    const std::size_t headEnd = request.find("\r\n\r\n");
    if (want == std::string::npos && headEnd != std::string::npos) {
      std::string lower = request.substr(0, headEnd);
      // Header names ignore case, so the search runs on a lower-cased copy of the head.
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const std::size_t length = lower.find("content-length:");
      // Head, blank line and body: with headEnd 120 and a content length of 30, reading stops at
      // 154 bytes. The 15 skips "content-length:".
      want = headEnd + 4 +
             (length == std::string::npos ? 0
                                          : std::strtoul(lower.c_str() + length + 15, nullptr, 10));
    }
  }
  {
    // Locked only for the append, so requests() does not block while a request is held. It comes
    // before ++held_, so a request counted by held() is already listed.
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
  }
  if (picks_(request)) {
    ++held_;
    while (!released_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string reply = stopping_ ? std::string() : answer_(request);
  std::size_t sent = 0;
  while (sent < reply.size()) {
    // MSG_NOSIGNAL turns a client that hung up into an error return instead of a signal that would
    // end the test process.
    const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

QJsonObject adminRequest(AdminPage& page, const QString& method, const QString& path,
                         const AdminPage::AdminQuery& query, bool* ok, int* status,
                         const QByteArray& body) {
  quillbeck::ApiRequest route;
  route.method = method.toUtf8();
  route.path = path;
  route.query = query;
  if (!body.isEmpty()) {
    route.body = quillbeck::ApiRequest::Body::Json;
    // Text that is not a JSON object turns into an empty object here.
    route.json = QJsonDocument::fromJson(body).object();
  }
  AdminPage::AdminAnswer answer;
  bool answered = false;
  page.adminCall(route, &page, [&](const AdminPage::AdminAnswer& got) {
    answer = got;
    answered = true;
  });
  EXPECT_TRUE(qbdesktop::waitFor([&] { return answered; }, 60000));
  *ok = answer.ok;
  if (status) *status = answer.status;
  return answer.json;
}

// A missing key or a value of another type also gives an empty array, so check ok before trusting
// an empty result.
QJsonArray adminGetJson(AdminPage& page, const QString& path, const QString& key, bool* ok) {
  return adminRequest(page, QStringLiteral("GET"), path, {}, ok).value(key).toArray();
}

QString stateTitle(const MainWindow& window) {
  if (window.page<AdminPage>()->view() != AdminPage::View::State) return {};
  const QStringList texts = labelTexts(frameControl<QWidget>(window, "adminStatePage"));
  // The card's labels: the icon (no text), the title, the text.
  for (const QString& text : texts)
    if (!text.isEmpty()) return text;
  return {};
}

// Cleared on both sides, so that settings stored by an earlier run or by this test do not reach
// the next one.
void AdminTest::SetUp() { QSettings().clear(); }
void AdminTest::TearDown() { QSettings().clear(); }

void AdminTest::writeServers(const std::vector<std::pair<QString, QString>>& servers) {
  QJsonArray entries;
  for (const auto& [url, token] : servers) {
    entries.append(QJsonObject{{"server", url}, {"token", token}, {"install_root", ""}});
  }
  QJsonObject config{{"schema_version", 2}, {"servers", entries}};
  cfg_.write(QJsonDocument(config).toJson().toStdString());
}

// The window is handed pointers to fixture members, so it must not outlive the test.
std::unique_ptr<MainWindow> AdminTest::makeWindow() {
  return std::make_unique<MainWindow>(&scheduler_, &reconciler_);
}

bool AdminTest::openAdmin(MainWindow& window) {
  window.page<AdminPage>()->refreshAdminServers();
  // Settled once the check decided and the tab it reloaded has its answers.
  return qbdesktop::waitFor(
             [&] { return window.page<AdminPage>()->view() != AdminPage::View::Checking; },
             60000) &&
         settle();
}

std::unique_ptr<MainWindow> AdminTest::adminWindow(int tab) {
  writeServers({{team_.url(), q(team_.adminToken())}});
  auto window = makeWindow();
  // Chosen before the access check, so that the reload which follows the check loads this tab.
  clickAdminTab(*window, tab);
  EXPECT_TRUE(openAdmin(*window));
  EXPECT_TRUE(window->page<AdminPage>()->hasAdminAccess());
  return window;
}

void AdminTest::pointAt(const std::string& channel, const std::string& build) {
  team_.call("POST", "/api/channels/" + channel);  // 409 when it exists already
  const auto promoted = team_.call("POST", "/api/channels/" + channel + "/promote?build=" + build);
  // A failure leaves only this helper; the calling test carries on.
  ASSERT_EQ(promoted.status, 200) << promoted.body;
}

qbserver::HttpResult AdminTest::otherAdmin(const std::string& method, const std::string& path,
                                           const std::string& body) {
  // Made on first use and kept, so later calls in a test come from the same admin. The request
  // bypasses the page, so settle() does not count it.
  if (otherAdminToken_.empty()) otherAdminToken_ = team_.token("other", "admin");
  qbserver::HttpRequest request;
  request.method = method;
  request.url = team_.url().toStdString() + path;
  request.body = body;
  request.headers.push_back("Authorization: Bearer " + otherAdminToken_);
  if (!body.empty()) request.headers.push_back("Content-Type: application/json");
  return qbserver::http(request);
}

QPushButton* adminTabButton(const MainWindow& window, int position) {
  for (QPushButton* button : window.page<AdminPage>()->findChildren<QPushButton*>()) {
    const QVariant at = button->property("adminTab");
    // An unset property would read as 0, so without isValid() an unrelated button could pass for
    // the first tab.
    if (at.isValid() && at.toInt() == position) return button;
  }
  throw std::runtime_error("the tab row has no button at " + std::to_string(position));
}

void clickAdminTab(const MainWindow& window, int position) {
  adminTabButton(window, position)->click();
}

QStringList adminTabNames(const MainWindow& window) {
  QStringList names;
  // Ends at the first position without a button: positions 0, 1 and 3 would give two names.
  for (int position = 0;; ++position) {
    QPushButton* found = nullptr;
    for (QPushButton* button : window.page<AdminPage>()->findChildren<QPushButton*>()) {
      const QVariant at = button->property("adminTab");
      if (at.isValid() && at.toInt() == position) found = button;
    }
    if (!found) return names;
    names << found->text();
  }
}

bool settle(int timeoutMs) {
  return qbdesktop::waitFor(
      [] {
        // Looks at every widget of the application, so pages of several windows count. With no
        // Admin page it is settled at once.
        for (QWidget* widget : QApplication::allWidgets())
          if (const auto* page = qobject_cast<const AdminPage*>(widget))
            if (page->adminRequestsPending() > 0) return false;
        return true;
      },
      timeoutMs);
}

QStringList lookedUp(const std::function<void(AdminPage::Names)>& lookup, bool* answered) {
  QStringList names;
  // Tells a look-up that answered with an empty list from one that did not answer.
  bool given = false;
  lookup([&](const QStringList& got) {
    names = got;
    given = true;
  });
  EXPECT_TRUE(settle());
  if (answered) *answered = given;
  return names;
}

}  // namespace qbadmin
