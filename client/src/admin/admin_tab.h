// One tab of the Admin page: a widget that owns its controls and its state
// and works on the page's server through the page's requests. The base
// builds what the tabs share: the record skeleton (a list beside a toolbar
// above a scrolling record page, with action rows whose links run the tab's
// actions) or the form skeleton (a scrolling column), and the status read
// that shows its failure in the tab's status label.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>

#include "admin/admin_helpers.h"
#include "admin/admin_page.h"
#include "quillbeck/api_client.h"

class QLabel;
class QListWidgetItem;
class QVBoxLayout;

class AdminTab : public QWidget {
  Q_OBJECT

 public:
  explicit AdminTab(AdminPage& page);

  // Reloads the tab from the page's server.
  virtual void refresh() = 0;
  // Forgets what the tab shows: called when the page moves to another
  // server, so that nothing of the last one is shown or acted on under the
  // new one before its own answers arrive. The base empties the record list,
  // its page and toolbar; a form tab also blanks and disables its form.
  virtual void clear();

 protected:
  // The record skeleton, filled into this widget: `record` holds its parts.
  void buildRecordSkeleton(int listWidth, int pageSpacing);
  // The form skeleton, filled into this widget: the column to add to.
  QVBoxLayout* buildFormSkeleton();

  // A list tab's read: done(record) with the record read (empty when the
  // list cannot be read or does not parse: the list then shows nothing).
  // Nothing runs when the answer came for a server the page no longer
  // shows: the tab is left as it is.
  template <typename Record>
  void readList(const quillbeck::ApiRequest& route, std::function<void(const Record&)> done) {
    page.adminRead<Record>(route, this,
                           [done](bool ok, const Record& record, const AdminPage::AdminAnswer&) {
                             done(ok ? record : Record());
                           });
  }
  // The reload step of a list tab, once its answers are in: the list is
  // cleared and refilled by fill() with its signals blocked, the row whose
  // key was selected is selected again (else the first), and the record page
  // is rebuilt once (populate()). The list then belongs to the page's server.
  void reloadList(const std::function<void()>& fill);
  // Adds a row to the record list: the key is kept as its Qt::UserRole data.
  QListWidgetItem* addListRow(const QString& text, const QString& key);
  // Rebuilds the record page from the selected row.
  virtual void populate() {}
  // Whether the list (or form) shows the records of the page's current
  // server. Every action of the tab acts only while it does.
  bool listIsCurrent() const { return page.shows(listServer); }
  // A form tab's read for the page's server arrived: the form now shows that
  // server, and is enabled again.
  void markCurrent();
  // Adds an action to the record toolbar: enabled only while `enabled` and
  // the list is current, and acting only while the list is still current.
  void addToolbarAction(const QString& text, bool enabled, const std::function<void()>& run);

  // "<b>title</b> — description" with its link on the record page; the link
  // runs runAction(record, key).
  void addActionRow(const QString& recordName, const QString& title, const QString& description,
                    const QString& key, const QString& linkText);
  virtual void runAction(const QString& recordName, const QString& key);

 public:
  // The page the tab belongs to: every request of the tab goes through its
  // request functions, with the tab (or a dialog of it) as the context.
  AdminPage& adminPage() const { return page; }
  using AdminQuery = AdminPage::AdminQuery;
  using AdminAnswer = AdminPage::AdminAnswer;
  using Answered = AdminPage::Answered;
  using Names = AdminPage::Names;

 protected:
  AdminPage& page;
  // The server the page works on (the page's own field).
  const QString& adminServer;
  AdminRecordTab record;

 private:
  // The server whose records the list shows.
  QString listServer;
  // The scrolling column of a form tab; null for a record tab.
  QWidget* form = nullptr;
};
