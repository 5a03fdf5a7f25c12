// "Set up a local server": looks for a server on this machine that waits
// for its first admin, on the ports the demo environment uses, and claims
// the one chosen with its PIN.
#include <QComboBox>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QSysInfo>
#include <QUrl>
#include <memory>

#include "common/server_helpers.h"
#include "local/claim_answers.h"
#include "local/fennick_bundle.h"
#include "local/local_events.h"
#include "local/loopback_server.h"
#include "local/setup_wizard.h"
#include "quillbeck/api_client.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"
#include "quillbeck/reconciler.h"
#include "shell/sync_scheduler.h"

namespace {

constexpr int kProbeTimeoutMs = 1200;
// The demo server's port and the three after it.
constexpr int kProbedPorts = 4;
const QString kLocalServerTitle = QStringLiteral("Set up a local server");

// The entries this set-up stored are known by their tokens: the settings
// keep a digest of each token it stored, never the token itself.
const QString kStoredTokensKey = QStringLiteral("localsetup/storedTokens");

QString tokenDigest(const QString& token) {
  return QString::fromLatin1(
      QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex());
}

bool storedBySetUp(const QString& token) {
  return !token.isEmpty() &&
         QSettings().value(kStoredTokensKey).toStringList().contains(tokenDigest(token));
}

// The new token's digest replaces the one of the token it took over.
void rememberStoredToken(const QString& token, const QString& replaced) {
  QSettings settings;
  QStringList digests = settings.value(kStoredTokensKey).toStringList();
  if (!replaced.isEmpty()) digests.removeAll(tokenDigest(replaced));
  const QString digest = tokenDigest(token);
  if (!digests.contains(digest)) digests.append(digest);
  settings.setValue(kStoredTokensKey, digests);
}

// The entry at the server's address (or at the "localhost" form of its
// port) that holds a token this set-up did not store: the person's own
// server there, whose token and install root a claim must not replace.
// Null when there is none.
const quillbeck::ServerEntry* foreignEntryAt(const quillbeck::Config& config,
                                             const QString& address) {
  if (const quillbeck::ServerEntry* entry = config.findServer(address);
      entry && !entry->token.isEmpty() && !storedBySetUp(entry->token)) {
    return entry;
  }
  const QString former = localhostServerUrl(QUrl(address).port());
  if (const quillbeck::ServerEntry* entry = config.findServer(former);
      entry && !entry->token.isEmpty()) {
    return entry;
  }
  return nullptr;
}

}  // namespace

void SetupWizard::setUpLocalServer() {
  if (settingUpLocalServer_) return;
  settingUpLocalServer_ = true;
  auto* progress = new QProgressDialog(window_);
  progress->setAttribute(Qt::WA_DeleteOnClose);
  progress->setWindowTitle(kLocalServerTitle);
  progress->setLabelText(QStringLiteral("Looking for a local Quillbeck server to set up…"));
  progress->setRange(0, 0);
  progress->setCancelButton(nullptr);
  progress->setWindowModality(Qt::WindowModal);
  progress->setMinimumDuration(0);
  progress->show();

  // The ports are asked at once, from the event loop; the choice comes once
  // every one has answered or run out of time.
  struct Search {
    QStringList waiting;  // by port, empty where none waits
    bool sawClaimed = false;
    int left = 0;
  };
  auto search = std::make_shared<Search>();
  const int firstPort = fennickPorts().server;
  search->left = kProbedPorts;
  search->waiting = QStringList(kProbedPorts, QString());
  const QPointer<QProgressDialog> shown(progress);
  for (int i = 0; i < kProbedPorts; ++i) {
    const QString base = loopbackServerUrl(firstPort + i);
    boundedApi(ctx_, kProbeTimeoutMs)
        .send(base, {}, quillbeck::api::claimStatus(), QStringLiteral("asking for the claim"), this,
              [this, search, shown, base, i](const quillbeck::ApiAnswer& probe) {
                const quillbeck::ClaimStatusRecord claim = claimState(probe);
                if (claim.claimable && claim.claimed) search->sawClaimed = true;
                if (claim.claimable && !claim.claimed) search->waiting[i] = base;
                if (--search->left > 0) return;
                if (shown) shown->close();
                QStringList candidates = search->waiting;
                candidates.removeAll(QString());
                chooseLocalServer(candidates, search->sawClaimed);
              });
  }
}

void SetupWizard::chooseLocalServer(const QStringList& candidates, bool sawClaimed) {
  const QString title = kLocalServerTitle;
  if (candidates.isEmpty()) {
    settingUpLocalServer_ = false;
    QMessageBox::information(
        window_, title,
        sawClaimed ? QStringLiteral("A local Quillbeck server is running but it's already set up. "
                                    "It should be in your Servers list.")
                   : QStringLiteral("No local Quillbeck server waiting to be set up was found on "
                                    "127.0.0.1.\n\nStart the Fennick demo environment first, then "
                                    "try again."));
    return;
  }

  QDialog dialog(window_);
  dialog.setWindowTitle(title);
  dialog.setMinimumWidth(520);
  QFormLayout* form = serverDialogForm(&dialog);
  auto* intro = new QLabel(
      candidates.size() > 1
          ? QStringLiteral("Found more than one local Quillbeck server waiting to be set up. Pick "
                           "one, then enter its claim PIN to become its admin.")
          : QStringLiteral("Found a local Quillbeck server at <b>%1</b> that needs setting up. "
                           "Enter its claim PIN to become its admin.")
                .arg(displayServerUrl(candidates.first()).toHtmlEscaped()));
  intro->setWordWrap(true);
  intro->setTextFormat(Qt::RichText);
  form->addRow(intro);
  QComboBox* serverCombo = nullptr;
  if (candidates.size() > 1) {
    serverCombo = new QComboBox;
    for (const QString& candidate : candidates) {
      serverCombo->addItem(displayServerUrl(candidate), candidate);
    }
    form->addRow(QStringLiteral("Server"), serverCombo);
  }
  auto* pinEdit = new QLineEdit;
  pinEdit->setPlaceholderText(QStringLiteral("claim PIN"));
  form->addRow(QStringLiteral("Claim PIN"), pinEdit);
  auto* locationEdit = new QLineEdit(defaultBuildsRoot());
  auto* browse = new QPushButton(QStringLiteral("Browse…"));
  browse->setMinimumWidth(110);
  auto* locationRow = new QWidget;
  locationRow->setStyleSheet(QStringLiteral("background:transparent;"));
  auto* locationLayout = new QHBoxLayout(locationRow);
  locationLayout->setContentsMargins(0, 0, 0, 0);
  locationLayout->addWidget(locationEdit, 1);
  locationLayout->addWidget(browse);
  form->addRow(QStringLiteral("Install location"), locationRow);
  connect(browse, &QPushButton::clicked, &dialog, [&dialog, locationEdit] {
    pickDownloadFolder(&dialog, locationEdit, QStringLiteral("Choose where builds download"));
  });
  QDialogButtonBox* buttons = dialogButtons(&dialog, QStringLiteral("Set up"));
  for (QAbstractButton* button : buttons->buttons()) button->setMinimumWidth(110);
  form->addRow(buttons);
  if (dialog.exec() != QDialog::Accepted) {
    settingUpLocalServer_ = false;
    return;
  }

  const QString pin = pinEdit->text().trimmed();
  if (pin.isEmpty()) {
    settingUpLocalServer_ = false;
    QMessageBox::warning(window_, title, QStringLiteral("Enter the claim PIN."));
    return;
  }
  QString location = locationEdit->text().trimmed();
  if (location.isEmpty()) location = defaultBuildsRoot();
  const QString address = serverCombo ? serverCombo->currentData().toString() : candidates.first();
  // Asked before anything is claimed: the server then still waits for the
  // admin the person may give it once that entry is out of the way.
  const quillbeck::Config config = ctx_.config->read();
  if (const quillbeck::ServerEntry* foreign = foreignEntryAt(config, address)) {
    settingUpLocalServer_ = false;
    QMessageBox box(QMessageBox::Warning, title,
                    QStringLiteral("%1 is already one of your servers, and this set-up did not "
                                   "add it: claiming the server there would replace its token "
                                   "and install root. Remove that server on the Servers page "
                                   "first, then set it up again.")
                        .arg(displayServerUrl(foreign->server)),
                    QMessageBox::Ok, window_);
    box.setTextFormat(Qt::PlainText);
    box.exec();
    return;
  }
  boundedApi(ctx_, kClaimTimeoutMs)
      .send(address, {}, quillbeck::api::claim(pin, QSysInfo::machineHostName()),
            QStringLiteral("claiming the server"), this,
            [this, address, location](const quillbeck::ApiAnswer& claim) {
              settingUpLocalServer_ = false;
              finishLocalServerClaim(address, location, claim);
            });
}

void SetupWizard::finishLocalServerClaim(const QString& address, const QString& location,
                                         const quillbeck::ApiAnswer& claim) {
  const QString title = kLocalServerTitle;
  if (!claim.ok) {
    QMessageBox::warning(
        window_, title,
        claimRefusal(claim,
                     QStringLiteral("Could not claim the server (HTTP %1).").arg(claim.status)));
    return;
  }
  const QString token = grantedToken(claim);
  if (token.isEmpty()) {
    QMessageBox::warning(window_, title, QStringLiteral("The server did not return a token."));
    return;
  }
  // Looked at again right before the write: the person may have stored a
  // server at the address while the claim was answered.
  QString foreign;
  QString replaced;
  const bool saved = ctx_.config->update([&](quillbeck::Config& config) {
    foreign.clear();
    replaced.clear();
    if (const quillbeck::ServerEntry* there = foreignEntryAt(config, address)) {
      foreign = there->server;
      return false;
    }
    // An entry this set-up stored before names a server that has been
    // reset since: its subscriptions that carry its token get the new one.
    if (const quillbeck::ServerEntry* own = config.findServer(address)) replaced = own->token;
    if (!replaced.isEmpty()) {
      for (quillbeck::Subscription& sub : config.subscriptions) {
        if (quillbeck::sameServer(sub.server, address) && sub.token == replaced) sub.token = token;
      }
    }
    quillbeck::upsertServer(config, address, token, QDir(location).absolutePath());
    config.server = address;
    return true;
  });
  if (!foreign.isEmpty()) {
    // The token exists nowhere else: it is shown this once.
    QMessageBox box(QMessageBox::Warning, title,
                    QStringLiteral("Claimed, but %1 is already one of your servers and this "
                                   "set-up did not add it - it was left as it is. Save your "
                                   "token: %2")
                        .arg(displayServerUrl(foreign), token),
                    QMessageBox::Ok, window_);
    box.setTextFormat(Qt::PlainText);
    box.exec();
    return;
  }
  if (!saved) {
    QMessageBox::warning(
        window_, title,
        QStringLiteral("Claimed, but the config could not be saved. Save your token: %1")
            .arg(token));
    return;
  }
  rememberStoredToken(token, replaced);
  ctx_.reconciler->startOrFollow();
  ctx_.scheduler->reload();
  emit events_->serversChanged();
  emit events_->subscriptionsChanged();
  // The box sends the user to the Admin tab: it must manage this server.
  emit events_->adminServerChosen(address);
  QMessageBox::information(window_, title,
                           QStringLiteral("You are now admin of the local server at %1.\n\nOpen "
                                          "the Admin tab to manage it.")
                               .arg(displayServerUrl(address)));
}
