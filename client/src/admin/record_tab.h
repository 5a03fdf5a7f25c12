// A tab that lists records: a list column on the left (object name
// "listColumn", the list "recordList"), and beside it a toolbar
// ("recordToolbar") above a scrolling page ("recordPage") that shows the
// selected row's record with action rows whose links run the tab's actions.
// The toolbar and the action rows act only while the list shows the page's
// current server.
#pragma once

#include <functional>

#include "admin/admin_tab.h"

class QListWidget;
class QListWidgetItem;
class QToolBar;
class QVBoxLayout;

class RecordTab : public AdminTab {
  Q_OBJECT

 public:
  // Empties the list, its page and toolbar as well.
  void clear() override;

 protected:
  RecordTab(AdminPage& page, int listWidth, int pageSpacing);

  // The parts of the skeleton.
  struct Parts {
    QListWidget* list = nullptr;
    QVBoxLayout* column = nullptr;  // holds the list; tabs add below it
    QToolBar* toolbar = nullptr;
    QWidget* page = nullptr;
    QVBoxLayout* pageLayout = nullptr;
  };
  const Parts record;

  // The tab's read of its list: done(record) with the record read (empty
  // when the list cannot be read or does not parse: the list then shows
  // nothing). Nothing runs when the answer came for a server the page no
  // longer shows: the tab is left as it is.
  template <typename Record>
  void readList(const quillbeck::ApiRequest& route, std::function<void(const Record&)> done) {
    page.adminRead<Record>(route, this,
                           [done](bool ok, const Record& read, const AdminPage::AdminAnswer&) {
                             done(ok ? read : Record());
                           });
  }
  // The reload step, once the tab's answers are in: the list is cleared and
  // refilled by fill() with its signals blocked, the row whose key was
  // selected is selected again (else the first), and the record page is
  // rebuilt once (populate()). The list then belongs to the page's server.
  void reloadList(const std::function<void()>& fill);
  // Adds a row to the list: the key is kept as its Qt::UserRole data.
  QListWidgetItem* addListRow(const QString& text, const QString& key);
  // Rebuilds the record page from the selected row.
  virtual void populate() {}

  // Adds an action to the toolbar: enabled only while `enabled` and the list
  // is current, and acting only while the list is still current.
  void addToolbarAction(const QString& text, bool enabled, const std::function<void()>& run);
  // "<b>title</b> — description" with its link on the record page; the link
  // runs runAction(record, key).
  void addActionRow(const QString& recordName, const QString& title, const QString& description,
                    const QString& key, const QString& linkText);
  virtual void runAction(const QString& recordName, const QString& key);

  // A change made from the listed record waits for the list read after it:
  // until then the toolbar and the action rows act on nothing, so that a
  // second quick press never names the version the first one replaced.
  // release() ends the wait of a change that was not made.
  void holdUntilReload() { held_ = true; }
  void release() { held_ = false; }

 private:
  bool acts() const { return listIsCurrent() && !held_; }
  bool held_ = false;
  static Parts build(QWidget& tab, int listWidth, int pageSpacing);
};
