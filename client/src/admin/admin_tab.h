// One tab of the Admin page: a widget that owns its controls and its state
// and works on the page's server through the page's request functions. The
// base keeps what every tab shares: the reload and forget calls the page
// makes, and which server the tab's records or form came from, so that the
// tab acts only while that is the server the page shows. RecordTab and
// FormTab build the two kinds of tab on it.
#pragma once

#include <QString>
#include <QWidget>

#include "admin/admin_page.h"
#include "quillbeck/api_client.h"

class AdminTab : public QWidget {
  Q_OBJECT

 public:
  explicit AdminTab(AdminPage& page);

  // Reloads the tab from the page's server.
  virtual void refresh() = 0;
  // Forgets what the tab shows: called when the page moves to another
  // server, so that nothing of the last one is shown or acted on under the
  // new one before its own answers arrive.
  virtual void clear();

  // The page the tab belongs to: every request of the tab goes through its
  // request functions, with the tab (or a dialog of it) as the context.
  AdminPage& adminPage() const { return page; }
  using AdminQuery = AdminPage::AdminQuery;
  using AdminAnswer = AdminPage::AdminAnswer;
  using Answered = AdminPage::Answered;
  using Names = AdminPage::Names;

 protected:
  // Whether the tab shows the records of the page's current server. Every
  // action of the tab acts only while it does.
  bool listIsCurrent() const { return page.shows(shownServer); }
  // An answer of the page's server is in: the tab shows that server now.
  virtual void markCurrent();

  AdminPage& page;
  // The server the page works on (the page's own field).
  const QString& adminServer;

 private:
  // The server whose records the tab shows; empty after clear().
  QString shownServer;
};
