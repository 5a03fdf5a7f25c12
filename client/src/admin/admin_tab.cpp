#include "admin/admin_tab.h"

#include <QAction>
#include <QFrame>
#include <QLabel>
#include <QListWidget>
#include <QScrollArea>
#include <QToolBar>
#include <QVBoxLayout>

AdminTab::AdminTab(AdminPage& page_) : page(page_), adminServer(page_.server()) {}

void AdminTab::buildRecordSkeleton(int listWidth, int pageSpacing) {
  record = makeAdminRecordTab(listWidth, pageSpacing);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(record.root);
}

QVBoxLayout* AdminTab::buildFormSkeleton() {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  layout->addWidget(scroll);
  auto* content = new QWidget;
  form = content;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(24, 16, 24, 22);
  column->setSpacing(12);
  scroll->setWidget(content);
  return column;
}

void AdminTab::addActionRow(const QString& recordName, const QString& title,
                            const QString& description, const QString& key,
                            const QString& linkText) {
  addAdminActionRow(record.pageLayout, this, title, description, key, linkText,
                    [this, recordName](const QString& link) {
                      // A page left from another server acts on nothing.
                      if (listIsCurrent()) runAction(recordName, link);
                    });
}

void AdminTab::addToolbarAction(const QString& text, bool enabled,
                                const std::function<void()>& run) {
  addAdminToolbarAction(record.toolbar, this, text, enabled && listIsCurrent(), [this, run] {
    // A toolbar left from another server acts on nothing.
    if (listIsCurrent()) run();
  });
}

void AdminTab::markCurrent() {
  listServer = page.server();
  if (form) form->setEnabled(true);
}

void AdminTab::clear() {
  listServer.clear();
  if (form) form->setEnabled(false);
  if (!record.list) return;
  {
    const QSignalBlocker blocker(record.list);
    record.list->clear();
  }
  clearAdminPage(record.pageLayout);
  for (QAction* action : record.toolbar->actions()) action->setEnabled(false);
}

void AdminTab::runAction(const QString&, const QString&) {}

void AdminTab::reloadList(const std::function<void()>& fill) {
  QListWidget* list = record.list;
  const QListWidgetItem* current = list->currentItem();
  const QString remembered = current ? current->data(Qt::UserRole).toString() : QString();
  listServer = page.server();
  list->blockSignals(true);
  list->clear();
  fill();
  int noted = -1;
  for (int row = 0; row < list->count() && noted < 0; ++row)
    if (list->item(row)->data(Qt::UserRole).toString() == remembered) noted = row;
  list->blockSignals(false);
  if (list->count() == 0) {
    populate();
  } else {
    list->setCurrentRow(noted < 0 ? 0 : noted);
  }
}

QListWidgetItem* AdminTab::addListRow(const QString& text, const QString& key) {
  auto* item = new QListWidgetItem(text);
  item->setData(Qt::UserRole, key);
  record.list->addItem(item);
  return item;
}
