/*
 * Adds the create-button row to a tab's list column, and makes the first row holding a given key
 * current, by a walk from the top.
 */
#include "admin/people/people_helpers.h"

#include <QHBoxLayout>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

void addListCreateButton(QVBoxLayout* column, const QString& text, QObject* context,
                         const std::function<void()>& create) {
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 2, 0, 6);
  auto* button = new QPushButton(text);
  button->setObjectName(QStringLiteral("createRecord"));
  // Passing context as receiver ends the connection when it is destroyed, so create cannot run on
  // a dead tab.
  QObject::connect(button, &QPushButton::clicked, context, create);
  row->addWidget(button);
  row->addStretch();
  column->addLayout(row);
}

void selectRowByKey(QListWidget* list, const QString& key) {
  if (!list) return;
  for (int i = 0; i < list->count(); ++i) {
    if (list->item(i)->data(Qt::UserRole).toString() == key) {
      list->setCurrentRow(i);
      return;
    }
  }
}
