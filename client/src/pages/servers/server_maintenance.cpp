// Maintenance of one configured server: its token, its install root, its
// folder on disk, and its removal with all its subscriptions.
#include <QCheckBox>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QStackedWidget>
#include <QUrl>

#include "common/server_helpers.h"
#include "quillbeck/config.h"
#include "shell/sync_scheduler.h"
#include "ui/small_widgets.h"
#include "window/main_window.h"

namespace {

QString installRootOf(const QJsonObject& config, const QString& url) {
  const QString root =
      quillbeck::findServer(config, url).value(QStringLiteral("install_root")).toString();
  return root.isEmpty() ? defaultBuildsRoot() : root;
}

}  // namespace

void MainWindow::setTokenDialog(const QString& url) {
  if (url.isEmpty()) return;
  QJsonObject config = quillbeck::loadConfig();
  const QJsonObject entry = quillbeck::findServer(config, url);
  QDialog dialog(this);
  dialog.setWindowTitle(QStringLiteral("Set token"));
  dialog.setMinimumWidth(520);
  QFormLayout* form = serverDialogForm(&dialog);
  auto* intro = new QLabel(QStringLiteral("Paste an access token for <b>%1</b>. You get one from "
                                          "that server's admin (an invite is usually easier). "
                                          "Leave empty to clear.")
                               .arg(displayServerUrl(url).toHtmlEscaped()));
  intro->setTextFormat(Qt::RichText);
  intro->setWordWrap(true);
  form->addRow(intro);
  auto* tokenEdit = new QLineEdit(entry.value(QStringLiteral("token")).toString());
  tokenEdit->setObjectName(QStringLiteral("token"));
  tokenEdit->setEchoMode(QLineEdit::Password);
  form->addRow(QStringLiteral("Token"), tokenEdit);
  auto* alsoSubscriptions =
      new QCheckBox(QStringLiteral("Also update existing subscriptions on this server"));
  alsoSubscriptions->setChecked(true);
  form->addRow(alsoSubscriptions);
  form->addRow(dialogButtons(&dialog));
  if (dialog.exec() != QDialog::Accepted) return;

  // Blanks and line breaks around a pasted token are never part of it.
  const QString token = tokenEdit->text().trimmed();
  if (!token.isEmpty() && !allowCredentialOver(this, url)) return;
  quillbeck::upsertServer(config, url, token,
                          entry.value(QStringLiteral("install_root")).toString());
  if (alsoSubscriptions->isChecked()) {
    QJsonArray subscriptions = quillbeck::configSubscriptions(config);
    for (qsizetype i = 0; i < subscriptions.size(); ++i) {
      QJsonObject sub = subscriptions.at(i).toObject();
      if (!quillbeck::sameServer(sub.value(QStringLiteral("server")).toString(), url)) continue;
      sub[QStringLiteral("token")] = token;
      subscriptions[i] = sub;
    }
    config[QStringLiteral("subscriptions")] = subscriptions;
  }
  quillbeck::saveConfig(config);
  scheduler->reload();
  refreshServerPanel();
  if (serversDetailStack && serversDetailStack->currentIndex() == 1 && currentServerUrl() == url) {
    loadServerChannels();
  }
}

void MainWindow::changeInstallRoot(const QString& url) {
  if (url.isEmpty()) return;
  QJsonObject config = quillbeck::loadConfig();
  const QString current = installRootOf(config, url);
  const QString chosen = QFileDialog::getExistingDirectory(
      this, QStringLiteral("Choose the new install root"), current, QFileDialog::ShowDirsOnly);
  if (chosen.isEmpty()) return;
  if (QDir::cleanPath(QDir::fromNativeSeparators(chosen)) ==
      QDir::cleanPath(QDir::fromNativeSeparators(current))) {
    return;
  }
  int count = 0;
  for (const QJsonValue& v : quillbeck::configSubscriptions(config)) {
    if (quillbeck::sameServer(v.toObject().value(QStringLiteral("server")).toString(), url))
      ++count;
  }
  const QString native = QDir::toNativeSeparators(chosen);
  if (!confirmAction(
          this, QStringLiteral("Change install root"),
          QStringLiteral("Builds from %1 will be installed under\n%2\n\n%3 existing "
                         "subscription(s) are repointed there. Nothing is moved: if you already "
                         "moved or copied the channel folders yourself, the next sync reuses "
                         "them; otherwise it downloads again. Files under the old root stay until "
                         "you delete them.")
              .arg(displayServerUrl(url), native)
              .arg(count),
          QStringLiteral("Change install root"))) {
    return;
  }
  quillbeck::setInstallRoot(config, url, native);
  quillbeck::saveConfig(config);
  scheduler->reload();
  refreshServerList();
  selectServer(url);
}

void MainWindow::openServerInstallRoot(const QString& url) {
  if (url.isEmpty()) return;
  const QString root = installRootOf(quillbeck::loadConfig(), url);
  QDir().mkpath(root);
  QDesktopServices::openUrl(QUrl::fromLocalFile(root));
}

void MainWindow::removeServer() {
  const QString url = currentServerUrl();
  if (url.isEmpty()) return;
  QJsonObject config = quillbeck::loadConfig();
  QJsonObject preview = config;
  const quillbeck::ServerRemoval removal = quillbeck::removeServer(preview, url);
  const QString favorites = removal.favoriteCount < 1
                                ? QString()
                                : QStringLiteral(" and %1 favorite(s)").arg(removal.favoriteCount);
  if (!confirmAction(this, QStringLiteral("Remove server"),
                     QStringLiteral("Remove server %1?\n\nThis also removes %2 "
                                    "subscription(s)%3.\nInstalled files stay on disk.")
                         .arg(displayServerUrl(url))
                         .arg(removal.removedNames.size())
                         .arg(favorites),
                     QStringLiteral("Remove server"))) {
    return;
  }
  quillbeck::removeServer(config, url);
  quillbeck::saveConfig(config);
  scheduler->reload();
  refreshServerList();
}
