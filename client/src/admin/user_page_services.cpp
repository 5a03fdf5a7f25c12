/*
 * Lets the user pick one path from a given list in a modal dialog with a live filter, and returns
 * it, or an empty string when nothing was chosen.
 */
#include "admin/user_page_services.h"

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFont>
#include <QFormLayout>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include "quillbeck/config.h"
#include "ui/main_window.h"
#include "ui/painted_icons.h"

QString pickExecutableDialog(QWidget* parent, const QStringList& paths) {
  QDialog dialog(parent);
  dialog.setWindowTitle(QStringLiteral("Pick file"));
  dialog.resize(480, 440);
  auto* layout = new QVBoxLayout(&dialog);
  auto* filter = new QLineEdit(QStringLiteral(".exe"));
  filter->setPlaceholderText(QStringLiteral("Filter…"));
  layout->addWidget(filter);
  auto* list = new QListWidget;
  list->addItems(paths);
  layout->addWidget(list, 1);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel);
  buttons->addButton(QStringLiteral("Choose"), QDialogButtonBox::AcceptRole);
  layout->addWidget(buttons);

  // Hides rows instead of removing them, ignoring case, and makes the first match current so that
  // Choose works at once. An empty filter shows every path.
  const auto applyFilter = [list, filter] {
    const QString text = filter->text();
    QListWidgetItem* first = nullptr;
    for (int i = 0; i < list->count(); ++i) {
      QListWidgetItem* item = list->item(i);
      const bool shown = item->text().contains(text, Qt::CaseInsensitive);
      item->setHidden(!shown);
      if (shown && !first) first = item;
    }
    list->setCurrentItem(first);
  };
  QObject::connect(filter, &QLineEdit::textChanged, &dialog, applyFilter);
  QObject::connect(list, &QListWidget::itemDoubleClicked, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  // The starting ".exe" was set before the signal was connected, so the first filtering has to be
  // run by hand.
  applyFilter();
  filter->selectAll();
  filter->setFocus();
  if (dialog.exec() != QDialog::Accepted) return {};
  const QListWidgetItem* item = list->currentItem();
  // When no path matches the filter there is no visible current row, and Choose then counts as no
  // choice.
  if (!item || item->isHidden()) return {};
  return item->text();
}
