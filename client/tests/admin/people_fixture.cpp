/*
 * Helpers for tests that drive the admin console and check the server behind it. Some find
 * actions, rows and labels in the window; the answer helpers set up a reply to a modal, so call
 * them before the click that opens it. The PeopleTest methods seed accounts, then read or edit
 * server state without the window. A window from recordedWindow talks to the server through the
 * proxy in recorder_, whose request log changes() turns into a list of writes.
 */
#include "people_fixture.h"

#include <QAbstractButton>
#include <QDialogButtonBox>

#include "server_harness.h"

namespace qbadmin {

QAction* toolbarAction(const QToolBar* bar, const QString& text) {
  for (QAction* action : bar->actions())
    if (action->text() == text) return action;
  return nullptr;
}

bool selectRow(QListWidget* list, const QString& name) {
  const QList<QListWidgetItem*> found =
      list->findItems(name, Qt::MatchExactly | Qt::MatchCaseSensitive);
  if (found.isEmpty()) return false;
  list->setCurrentItem(found.first());
  // Widgets dropped with deleteLater() would otherwise linger, and a search of the page could
  // still find the previous record's labels.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return true;
}

QString pageTitle(const QWidget* page) {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  const QLabel* title = page->findChild<QLabel*>("pageTitle");
  return title ? title->text() : QString();
}

QString pageRow(const QWidget* page, const QString& title) {
  // The closing tag is part of the match, so "Group" does not pick up a row headed
  // "<b>Groups</b>".
  for (const QString& text : labelTexts(page))
    if (text.startsWith("<b>" + title + "</b>")) return text;
  return {};
}

// The text is written when the box appears, not when this returns, so the string must outlive that
// moment; null skips it.
void answerBox(const QString& button, QString* text) {
  // Waits for a message box, past any dialog that comes first.
  qbdesktop::answerNextBox([button, text](QMessageBox* box) {
    if (text) *text = box->text();
    EXPECT_TRUE(clickButton(box, button)) << button.toStdString();
  });
}

void answerInput(const QString& value, bool accept) {
  onModal([value, accept](QWidget* modal) {
    auto* dialog = qobject_cast<QInputDialog*>(modal);
    ASSERT_NE(dialog, nullptr) << "expected an input dialog";
    dialog->setTextValue(value);
    if (accept) {
      dialog->accept();
    } else {
      dialog->reject();
    }
  });
}

// The ticked list is the complete final state: an item missing from it gets unticked. The output
// pointers may be null, and are filled only once the dialog opens.
void answerChecklist(const QStringList& ticked, bool save, QStringList* shown, QStringList* checked,
                     QString* prompt, QString* title) {
  onModal([=](QWidget* modal) {
    auto* list = modal->findChild<QListWidget*>();
    ASSERT_NE(list, nullptr) << "expected a checklist";
    if (prompt) *prompt = modal->findChild<QLabel*>()->text();
    if (title) *title = modal->windowTitle();
    for (int i = 0; i < list->count(); ++i) {
      QListWidgetItem* item = list->item(i);
      if (shown) *shown << item->text();
      // Read before the next statement overwrites it, so this reports the state the dialog opened
      // with.
      if (checked && item->checkState() == Qt::Checked) *checked << item->text();
      item->setCheckState(ticked.contains(item->text()) ? Qt::Checked : Qt::Unchecked);
    }
    EXPECT_TRUE(clickButton(modal, save ? QStringLiteral("Save") : QStringLiteral("Cancel")));
  });
}

void PeopleTest::SetUp() {
  AdminTest::SetUp();
  // The recovery account, a service account, a publisher, a member and a
  // disabled member; "root" is the admin the console signs in as.
  team_.token("admin", "admin");
  post("/api/users/ci?role=publisher&service=1");
  team_.token("pub", "publisher");
  team_.token("mem", "member");
  team_.token("gone", "member");
  post("/api/users/gone/disabled?value=true");
}

void PeopleTest::post(const std::string& path) {
  const auto r = team_.call("POST", path);
  // A failed ASSERT leaves only this function; the caller carries on in a test already marked as
  // failed.
  ASSERT_EQ(r.status, 200) << path << ": " << r.body;
}

namespace {

// Gives an empty object when no row has the name, so isEmpty() tells that a record is absent.
QJsonObject findNamed(const std::string& body, const char* key, const QString& name) {
  const QJsonArray rows =
      QJsonDocument::fromJson(QByteArray::fromStdString(body)).object().value(key).toArray();
  for (const QJsonValue& row : rows)
    if (row.toObject().value("name").toString() == name) return row.toObject();
  return {};
}

}  // namespace

QJsonObject PeopleTest::user(const QString& name) {
  return findNamed(team_.call("GET", "/api/users").body, "users", name);
}

QJsonObject PeopleTest::group(const QString& name) {
  return findNamed(team_.call("GET", "/api/groups").body, "groups", name);
}

QStringList PeopleTest::userNames() {
  QStringList names;
  for (const QJsonValue& row :
       QJsonDocument::fromJson(QByteArray::fromStdString(team_.call("GET", "/api/users").body))
           .object()
           .value("users")
           .toArray())
    names << row.toObject().value("name").toString();
  // Sorted so that comparisons do not depend on the order of the server's reply.
  names.sort();
  return names;
}

// Changes the stored document directly instead of through a request, so changes() does not list
// it.
void PeopleTest::editRecord(const std::string& rel, const std::function<void(Json::Value&)>& edit) {
  Json::Value doc = qbserver::readDocument(team_.dataDir(), rel);
  edit(doc);
  qbserver::writeDocument(team_.dataDir(), rel, doc);
}

std::unique_ptr<MainWindow> PeopleTest::recordedWindow(int tab) {
  recorder_ = std::make_unique<qbdesktop::DelayingProxy>(portOf(team_.url()), 0);
  writeServers({{q(recorder_->url()), q(team_.adminToken())}});
  auto window = makeWindow();
  clickAdminTab(*window, tab);
  EXPECT_TRUE(openAdmin(*window));
  EXPECT_TRUE(window->page<AdminPage>()->hasAdminAccess());
  return window;
}

QStringList PeopleTest::changes() const {
  QStringList lines;
  if (!recorder_) return lines;
  for (const std::string& line : recorder_->requestLines()) {
    // With position 0, rfind only tests the prefix: reads are dropped and other methods kept.
    if (line.rfind("GET ", 0) == 0) continue;
    QString text = q(line);
    // "POST /api/users/ci HTTP/1.1" becomes "POST /api/users/ci".
    text.chop(QStringLiteral(" HTTP/1.1").size());
    lines << text;
  }
  return lines;
}

}  // namespace qbadmin
