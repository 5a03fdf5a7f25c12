/*
 * Builds the two-column frame of a tab that lists records and keeps its list, toolbar and page in
 * step. The constructor builds the widgets once; after that reloadList() refills the list and has
 * the page rebuilt, while clear() empties everything. Toolbar presses and page links both pass
 * through acts(), which reads the state those two methods reset.
 */
#include "admin/record_tab.h"

#include <QAction>
#include <QFrame>
#include <QHBoxLayout>
#include <QListWidget>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QToolBar>
#include <QVBoxLayout>

#include "admin/admin_helpers.h"
#include "ui/flow_tool_bar.h"
#include "ui/small_widgets.h"

// The parts are const, so they must be built in the initializer list; build() is static because
// `record` does not exist yet while it runs.
RecordTab::RecordTab(AdminPage& page_, int listWidth, int pageSpacing)
    : AdminTab(page_), record(build(*this, listWidth, pageSpacing)) {}

RecordTab::Parts RecordTab::build(QWidget& tab, int listWidth, int pageSpacing) {
  Parts parts;
  auto* layout = new QHBoxLayout(&tab);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* column = new QWidget;
  column->setObjectName(QStringLiteral("listColumn"));
  column->setFixedWidth(listWidth);
  parts.column = new QVBoxLayout(column);
  parts.column->setContentsMargins(0, 0, 0, 0);
  parts.list = new QListWidget;
  parts.list->setObjectName(QStringLiteral("recordList"));
  parts.list->setFixedWidth(listWidth);
  // The view does not take ownership of a delegate, so the list is also made its parent.
  parts.list->setItemDelegate(new RightNoteDelegate(parts.list));
  parts.column->addWidget(parts.list, 1);
  layout->addWidget(column);

  auto* right = new QWidget;
  auto* rightLayout = new QVBoxLayout(right);
  rightLayout->setContentsMargins(0, 0, 0, 0);
  rightLayout->setSpacing(0);
  parts.toolbar = new FlowToolBar;
  parts.toolbar->setObjectName(QStringLiteral("recordToolbar"));
  rightLayout->addWidget(parts.toolbar);
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  parts.page = new QWidget;
  parts.page->setObjectName(QStringLiteral("recordPage"));
  parts.pageLayout = new QVBoxLayout(parts.page);
  parts.pageLayout->setContentsMargins(24, 12, 24, 22);
  parts.pageLayout->setSpacing(pageSpacing);
  scroll->setWidget(parts.page);
  rightLayout->addWidget(scroll, 1);
  layout->addWidget(right, 1);
  return parts;
}

void RecordTab::clear() {
  AdminTab::clear();
  held_ = false;
  {
    const QSignalBlocker blocker(record.list);
    record.list->clear();
  }
  clearAdminPage(record.pageLayout);
  for (QAction* action : record.toolbar->actions()) action->setEnabled(false);
}

void RecordTab::reloadList(const std::function<void()>& fill) {
  QListWidget* list = record.list;
  const QListWidgetItem* current = list->currentItem();
  const QString remembered = current ? current->data(Qt::UserRole).toString() : QString();
  // Must come before populate(): addToolbarAction() reads listIsCurrent() as the toolbar is built.
  markCurrent();
  // The list shows the server's records again: a change waits no longer.
  held_ = false;
  list->blockSignals(true);
  list->clear();
  fill();
  // Stays -1 when the remembered key is gone: with "b" selected, a refill of "a", "c" selects row
  // 0, while "a", "b" selects row 1.
  int noted = -1;
  for (int row = 0; row < list->count() && noted < 0; ++row)
    if (list->item(row)->data(Qt::UserRole).toString() == remembered) noted = row;
  list->blockSignals(false);
  // An empty list has no row change to signal, so the page is rebuilt directly; otherwise
  // setCurrentRow() signals it, which needs the signals unblocked first.
  if (list->count() == 0) {
    populate();
  } else {
    list->setCurrentRow(noted < 0 ? 0 : noted);
  }
}

// The list owns the returned item: the pointer dies with the next clear or reload.
QListWidgetItem* RecordTab::addListRow(const QString& text, const QString& key) {
  auto* item = new QListWidgetItem(text);
  item->setData(Qt::UserRole, key);
  record.list->addItem(item);
  return item;
}

void RecordTab::addToolbarAction(const QString& text, bool enabled,
                                 const std::function<void()>& run) {
  addAdminToolbarAction(record.toolbar, this, text, enabled && listIsCurrent(), [this, run] {
    // A toolbar left from another server, or over a change that waits for
    // its reload, acts on nothing.
    if (acts()) run();
  });
}

// The name is captured by value, so a link acts on the record its row was built for, whatever is
// selected later.
void RecordTab::addActionRow(const QString& recordName, const QString& title,
                             const QString& description, const QString& key,
                             const QString& linkText) {
  addAdminActionRow(record.pageLayout, this, title, description, key, linkText,
                    [this, recordName](const QString& link) {
                      // A page left from another server, or over a change that
                      // waits for its reload, acts on nothing.
                      if (acts()) runAction(recordName, link);
                    });
}

void RecordTab::runAction(const QString&, const QString&) {}
