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
#include <QMessageBox>
#include <QStackedWidget>
#include <QUrl>

#include "common/server_helpers.h"
#include "pages/servers/servers_page.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"
#include "quillbeck/reconciler.h"
#include "shell/sync_scheduler.h"
#include "ui/small_widgets.h"

namespace {

// Falls back to defaultBuildsRoot() both when the config has no entry for the url and when the
// entry's root is empty. refreshServerPanel applies the same fallback, so the folder the panel
// shows is the one the actions below work with.
QString installRootOf(const quillbeck::Config& config, const QString& url) {
  const quillbeck::ServerEntry* entry = config.findServer(url);
  return entry && !entry->installRoot.isEmpty() ? entry->installRoot : defaultBuildsRoot();
}

}  // namespace

// Runs the dialog modally, then writes the server entry and, if ticked, its subscriptions in one
// updateConfig call, so both change together. Cancelling the dialog or declining the credential
// question returns before anything is written.
void ServersPage::setTokenDialog(const QString& url) {
  if (url.isEmpty()) return;
  QDialog dialog(this);
  dialog.setWindowTitle(QStringLiteral("Set token"));
  dialog.setMinimumWidth(520);
  QFormLayout* form = serverDialogForm(&dialog);
  // The label is rich text, so the url is escaped before it goes between the bold tags.
  auto* intro = new QLabel(QStringLiteral("Paste an access token for <b>%1</b>. You get one from "
                                          "that server's admin (an invite is usually easier). "
                                          "Leave empty to clear.")
                               .arg(displayServerUrl(url).toHtmlEscaped()));
  intro->setTextFormat(Qt::RichText);
  intro->setWordWrap(true);
  form->addRow(intro);
  // The field starts with what serverToken finds for this url, so pressing OK without typing
  // stores that same value again. Clearing takes a deliberate emptying of the field.
  auto* tokenEdit = new QLineEdit(serverToken(ctx.config->read(), url));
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
  // An empty token sends no credential, so clearing skips this question.
  if (!token.isEmpty() && !confirmCredentialOver(this, url)) return;
  const bool alsoSubs = alsoSubscriptions->isChecked();
  QString error;
  if (!updateConfig(
          *ctx.config,
          [&](quillbeck::Config& config) {
            // The entry is looked up in the config being written, not in one read before the
            // dialog opened. An install root that changed in the meantime is therefore carried
            // over instead of being replaced by an old value.
            const quillbeck::ServerEntry* entry = config.findServer(url);
            quillbeck::upsertServer(config, url, token, entry ? entry->installRoot : QString());
            if (alsoSubs) {
              // Each subscription holds its own copy of the token. Those on this server keep the
              // old one unless they are updated here; an empty token clears them too.
              for (quillbeck::Subscription& sub : config.subscriptions) {
                if (quillbeck::sameServer(sub.server, url)) sub.token = token;
              }
            }
            return true;
          },
          &error)) {
    QMessageBox::warning(this, QStringLiteral("Set token"), error);
    return;
  }
  ctx.scheduler->reload();
  // The server is asked with the new token at once: its assignments, and
  // whether it takes the token (the status dot follows). Without a token
  // only whether it answers is asked again.
  refusedServers_.remove(quillbeck::normalizedServer(url));
  // The refusal is forgotten before this point because pingServer's answer looks it up and would
  // turn the dot amber again. Without a token, or without a reconciler, the url is pinged, but
  // only if it already has a recorded status.
  if (!token.isEmpty() && ctx.reconciler) {
    ctx.reconciler->start();
  } else if (serverStatus.contains(url)) {
    pingServer(url);
  }
  refreshServerPanel();
  // Index 1 of the detail stack is the channel browser. Its list was loaded with the earlier
  // token, so it is loaded again, provided the browser still belongs to this server.
  if (serversDetailStack && serversDetailStack->currentIndex() == 1 && currentServerUrl() == url) {
    loadServerChannels();
  }
}

// Checks the chosen folder, asks, then checks it again inside the write. Leaving the folder
// picker, choosing the same folder, a refusal or a "no" each end the method with the config
// unchanged.
void ServersPage::changeInstallRoot(const QString& url) {
  if (url.isEmpty()) return;
  const quillbeck::Config config = ctx.config->read();
  const QString current = installRootOf(config, url);
  const QString chosen = QFileDialog::getExistingDirectory(
      this, QStringLiteral("Choose the new install root"), current, QFileDialog::ShowDirsOnly);
  if (chosen.isEmpty()) return;
  // Both paths are brought to one spelling first, so "D:/builds/" and "D:/builds" count as the
  // same folder and no question is asked.
  if (QDir::cleanPath(QDir::fromNativeSeparators(chosen)) ==
      QDir::cleanPath(QDir::fromNativeSeparators(current))) {
    return;
  }
  const QString native = QDir::toNativeSeparators(chosen);
  // Two subscriptions never share a folder, whichever server each follows.
  const auto refuse = [this](const QString& why) {
    QMessageBox::warning(this, QStringLiteral("Change install root"), why);
  };
  QString refused = quillbeck::installRootRefusal(config, url, native);
  if (!refused.isEmpty()) {
    refuse(refused);
    return;
  }
  // Counted from the config read at the start and used just for the text of the question; the
  // write works on the stored config.
  int count = 0;
  for (const quillbeck::Subscription& sub : config.subscriptions) {
    if (quillbeck::sameServer(sub.server, url)) ++count;
  }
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
  QString error;
  if (!updateConfig(
          *ctx.config,
          [&](quillbeck::Config& stored) {
            // Checked again: the file may have changed while the question was open.
            refused = quillbeck::installRootRefusal(stored, url, native);
            // The reason for a refusal travels out through refused, which the lambda captures by
            // reference. It is looked at after updateConfig's own error, so the two outcomes get
            // their own messages.
            if (!refused.isEmpty()) return false;
            quillbeck::setInstallRoot(stored, url, native);
            return true;
          },
          &error)) {
    refuse(error);
    return;
  }
  if (!refused.isEmpty()) {
    refuse(refused);
    return;
  }
  ctx.scheduler->reload();
  refreshServerList();
  // Selecting comes after the refresh because the refresh creates the rows anew. It makes this
  // server current again if another row was picked in the meantime.
  selectServer(url);
}

void ServersPage::openServerInstallRoot(const QString& url) {
  if (url.isEmpty()) return;
  const QString root = installRootOf(ctx.config->read(), url);
  // The folder may not exist yet, for instance before a first build was installed, and the file
  // manager needs one to open.
  QDir().mkpath(root);
  QDesktopServices::openUrl(QUrl::fromLocalFile(root));
}

// Works out the removal on a throwaway copy, announces it, and repeats the question until the
// stored config yields the removal that was announced.
void ServersPage::removeServer() {
  const QString url = currentServerUrl();
  if (url.isEmpty()) return;
  quillbeck::Config preview = ctx.config->read();
  // This changes just the local preview; its use is the list of names and the favorite count for
  // the question.
  quillbeck::ServerRemoval announced = quillbeck::removeServer(preview, url);
  // What the box announced is what goes: when the subscriptions changed
  // meanwhile (a reconcile, another program), the person is asked again
  // with what goes now.
  for (;;) {
    const QString favorites =
        announced.favoriteCount < 1
            ? QString()
            : QStringLiteral(" and %1 favorite(s)").arg(announced.favoriteCount);
    if (!confirmAction(this, QStringLiteral("Remove server"),
                       QStringLiteral("Remove server %1?\n\nThis also removes %2 "
                                      "subscription(s)%3.\nInstalled files stay on disk.")
                           .arg(displayServerUrl(url))
                           .arg(announced.removedNames.size())
                           .arg(favorites),
                       QStringLiteral("Remove server"))) {
      return;
    }
    QString error;
    bool changedMeanwhile = false;
    quillbeck::ServerRemoval now;
    if (!updateConfig(
            *ctx.config,
            [&](quillbeck::Config& config) {
              // The removal is tried on a copy, so config stays as it was when the result differs
              // from the announcement. It is replaced as a whole once both agree.
              quillbeck::Config left = config;
              now = quillbeck::removeServer(left, url);
              // Names are compared, not just their number: if "a, b" was announced and "a, c"
              // would go now, the count is 2 both times, yet the person is asked again.
              changedMeanwhile = now.removedNames != announced.removedNames ||
                                 now.favoriteCount != announced.favoriteCount;
              if (changedMeanwhile) return false;
              config = left;
              return true;
            },
            &error)) {
      QMessageBox::warning(this, QStringLiteral("Remove server"), error);
      return;
    }
    if (!changedMeanwhile) break;
    // The next round announces what this attempt found, and compares against that.
    announced = now;
  }
  ctx.scheduler->reload();
  refreshServerList();
}
