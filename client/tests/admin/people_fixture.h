// Test support for the Users and Groups tabs: a team server with the
// recovery account "admin", a service account, a publisher, a member and a
// disabled user beside the signed-in admin "root"; the server's records read
// back with a request of their own, and a window that talks to the server
// through a recording proxy.
#pragma once

#include <QAction>
#include <QDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <memory>

#include "admin/admin_helpers.h"
#include "admin_fixture.h"

namespace qbadmin {

// The toolbar's action with this text, or null.
QAction* toolbarAction(const QToolBar* bar, const QString& text);
// Makes the row whose text is `name` current; false when there is none.
bool selectRow(QListWidget* list, const QString& name);
// The text of the page's title; empty without one.
QString pageTitle(const QWidget* page);
// The label of the page whose text starts with "<b>title</b>", or empty.
QString pageRow(const QWidget* page, const QString& title);
// Answers the next modal message box (waiting past other dialogs) with the
// button of this text and returns its text through `text`.
void answerBox(const QString& button, QString* text);
// Fills the next input dialog with `value` and presses OK (or Cancel).
void answerInput(const QString& value, bool accept = true);
// Ticks exactly `ticked` in the next checklist and presses Save (or
// Cancel); `shown` receives its items' texts, `checked` the pre-ticked,
// `prompt` and `title` the dialog's.
void answerChecklist(const QStringList& ticked, bool save = true, QStringList* shown = nullptr,
                     QStringList* checked = nullptr, QString* prompt = nullptr,
                     QString* title = nullptr);

class PeopleTest : public AdminTest {
 protected:
  void SetUp() override;

  void post(const std::string& path);
  // The server's record of a user or group from its list (empty when gone).
  QJsonObject user(const QString& name);
  QJsonObject group(const QString& name);
  QStringList userNames();
  // Edits a stored record of the data folder (for states no route makes).
  void editRecord(const std::string& rel, const std::function<void(Json::Value&)>& edit);

  // A window that reaches the server through the recorder, on that tab.
  std::unique_ptr<MainWindow> recordedWindow(int tab);
  // The requests that went through the recorder other than GETs, e.g.
  // "POST /api/users/x/role?value=member".
  QStringList changes() const;

  std::unique_ptr<qbdesktop::DelayingProxy> recorder_;
};

}  // namespace qbadmin
