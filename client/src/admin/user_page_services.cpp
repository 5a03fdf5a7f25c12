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

QString displayServerUrl(const QString& url) {
  QString shown = url;
  shown.remove(QStringLiteral("https://"));
  shown.remove(QStringLiteral("http://"));
  while (shown.endsWith(QLatin1Char('/'))) shown.chop(1);
  return shown;
}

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
  applyFilter();
  filter->selectAll();
  filter->setFocus();
  if (dialog.exec() != QDialog::Accepted) return {};
  const QListWidgetItem* item = list->currentItem();
  if (!item || item->isHidden()) return {};
  return item->text();
}

void MainWindow::setTokenDialog(const QString& server) {
  if (server.isEmpty()) return;
  const QJsonObject entry = quillbeck::findServer(quillbeck::loadConfig(), server);
  QDialog dialog(this);
  dialog.setWindowTitle(QStringLiteral("Set token"));
  dialog.setMinimumWidth(520);
  auto* form = new QFormLayout(&dialog);
  form->setContentsMargins(20, 20, 20, 20);
  form->setSpacing(12);
  auto* intro = new QLabel(QStringLiteral("Paste an access token for <b>%1</b>. You get one from "
                                          "that server's admin (an invite is usually easier). "
                                          "Leave empty to clear.")
                               .arg(displayServerUrl(server).toHtmlEscaped()));
  intro->setWordWrap(true);
  form->addRow(intro);
  auto* token = new QLineEdit(entry.value(QStringLiteral("token")).toString());
  token->setEchoMode(QLineEdit::Password);
  form->addRow(QStringLiteral("Token"), token);
  auto* copyToSubscriptions =
      new QCheckBox(QStringLiteral("Also use it for this server's subscriptions"));
  copyToSubscriptions->setChecked(true);
  form->addRow(copyToSubscriptions);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  form->addRow(buttons);
  if (dialog.exec() != QDialog::Accepted) return;

  const QString text = token->text().trimmed();
  QJsonObject config = quillbeck::loadConfig();
  quillbeck::upsertServer(
      config, server, text,
      quillbeck::findServer(config, server).value(QStringLiteral("install_root")).toString());
  if (copyToSubscriptions->isChecked()) {
    QJsonArray subscriptions = quillbeck::configSubscriptions(config);
    for (int i = 0; i < subscriptions.size(); ++i) {
      QJsonObject sub = subscriptions[i].toObject();
      if (sub.value(QStringLiteral("server")).toString() != server) continue;
      sub.insert(QStringLiteral("token"), text);
      subscriptions[i] = sub;
    }
    config.insert(QStringLiteral("subscriptions"), subscriptions);
  }
  quillbeck::saveConfig(config);
}

void MainWindow::addServerDialog() {
  QDialog dialog(this);
  dialog.setWindowTitle(QStringLiteral("Add server"));
  dialog.setMinimumWidth(520);
  auto* form = new QFormLayout(&dialog);
  form->setContentsMargins(20, 20, 20, 20);
  form->setSpacing(12);
  auto* url = new QLineEdit;
  url->setPlaceholderText(QStringLiteral("https://builds.example.com"));
  form->addRow(QStringLiteral("Server URL"), url);
  auto* token = new QLineEdit;
  token->setEchoMode(QLineEdit::Password);
  form->addRow(QStringLiteral("Token"), token);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  form->addRow(buttons);
  if (dialog.exec() != QDialog::Accepted) return;
  const QString server = url->text().trimmed();
  if (server.isEmpty()) return;
  QJsonObject config = quillbeck::loadConfig();
  quillbeck::upsertServer(config, server, token->text().trimmed(), QString());
  quillbeck::saveConfig(config);
}
