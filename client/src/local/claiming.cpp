// Claiming a server on this machine that waits for its first admin: the
// Fennick demo server, and any local server found by the set-up wizard.
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QSysInfo>

#include "common/server_helpers.h"
#include "local/fennick_bundle.h"
#include "local/local_environments.h"
#include "quillbeck/api_client.h"
#include "quillbeck/api_records.h"
#include "quillbeck/config_store.h"
#include "quillbeck/reconciler.h"
#include "shell/sync_scheduler.h"

namespace {

constexpr int kClaimTimeoutMs = 15000;
// Much shorter than the claim's time because the wizard probes its ports one after another: four
// silent ports at 1200 ms already add up to 4800 ms.
constexpr int kProbeTimeoutMs = 1200;

const QString kDemoUnreachable = QStringLiteral("couldn't reach the demo server - is it up?");

// What a claim-mode server says of itself; an answer of another shape
// offers no claiming.
quillbeck::ClaimStatusRecord claimState(const quillbeck::ApiAnswer& answer) {
  quillbeck::ClaimStatusRecord record;
  QString why;
  // Returns a fresh record on failure, so fields filled before parsing stopped cannot reach the
  // caller.
  if (!answer.ok || !quillbeck::parseAnswer(answer.json, record, why)) return {};
  return record;
}

// The token a claim's answer grants; empty when it brought none.
QString grantedToken(const quillbeck::ApiAnswer& answer) {
  quillbeck::TokenGrantRecord record;
  QString why;
  // Looks only at the body; both callers have dealt with a failed answer before they come here.
  return quillbeck::parseAnswer(answer.json, record, why) ? record.token : QString();
}

// The server's own words for a refused claim, else fallback.
QString refusal(const quillbeck::ApiAnswer& answer, const QString& fallback) {
  quillbeck::ErrorRecord record;
  QString why;
  // An empty error text is treated like a missing one, so the user does not get a blank message
  // box.
  if (quillbeck::parseAnswer(answer.json, record, why) && !record.error.isEmpty()) {
    return record.error;
  }
  return fallback;
}

QString saveFailedText(const QString& token) {
  return QStringLiteral("claimed, but the config could not be saved - save your token: %1")
      .arg(token);
}

}  // namespace

QJsonObject LocalEnvironments::configWithoutServer(const QJsonObject& config, const QString& url) {
  QJsonObject copy = config;
  QJsonArray kept;
  for (const QJsonValue& value : config.value(QStringLiteral("servers")).toArray()) {
    if (value.toObject().value(QStringLiteral("server")).toString() != url) kept.append(value);
  }
  copy.insert(QStringLiteral("servers"), kept);
  return copy;
}

// Asks for the claim status first and sends the PIN only if the server offers claiming and has no
// admin yet. Each path ends in one call of completion. When the credentials cannot be loaded that
// call happens before this method returns; otherwise it comes from a later answer, so callers must
// cope with both.
void LocalEnvironments::claimFennickServer(ClaimCompletion completion) {
  const QString server = fennickServerUrl();
  DemoCredentials credentials;
  QString why;
  if (!loadDemoCredentials(credentials, &why)) {
    completion(false, why);
    return;
  }
  // Copied out because the callbacks run after credentials has gone out of scope.
  const QString pin = credentials.claimPin;
  boundedApi(ctx_, kClaimTimeoutMs)
      .send(
          server, QString(), quillbeck::api::claimStatus(), QStringLiteral("asking for the claim"),
          this, [this, server, pin, completion](const quillbeck::ApiAnswer& status) {
            if (!status.ok) {
              completion(false, kDemoUnreachable);
              return;
            }
            const quillbeck::ClaimStatusRecord claim = claimState(status);
            // Tested before claimed, since an answer that could not be read also ends up here and
            // says nothing about an admin.
            if (!claim.claimable) {
              completion(false, QStringLiteral("this server doesn't offer claiming - reset the "
                                               "demo and set it up again"));
              return;
            }
            if (claim.claimed) {
              completion(false, QStringLiteral("already set up - an admin exists. Use Reset to "
                                               "start over, or Set token in Servers to sign in."));
              return;
            }
            boundedApi(ctx_, kClaimTimeoutMs)
                .send(server, QString(), quillbeck::api::claim(pin, QSysInfo::machineHostName()),
                      QStringLiteral("claiming the demo server"), this,
                      [this, server, completion](const quillbeck::ApiAnswer& answer) {
                        finishFennickClaim(server, answer, completion);
                      });
          });
}

// Last step of the demo claim: turns the answer into a stored server entry or a message. The order
// matters, because the server has already accepted the claim once a token is present, and from
// then on the token must be either saved or shown.
void LocalEnvironments::finishFennickClaim(const QString& server,
                                           const quillbeck::ApiAnswer& answer,
                                           const ClaimCompletion& completion) {
  if (!answer.ok) {
    // Status 0 is taken as no answer from the server at all. With any other status the server's
    // own error text is shown, or "claim failed" if it sent none.
    completion(false, answer.status == 0 ? kDemoUnreachable
                                         : refusal(answer, QStringLiteral("claim failed")));
    return;
  }
  const QString token = grantedToken(answer);
  if (token.isEmpty()) {
    completion(false, QStringLiteral("no token returned"));
    return;
  }
  const bool saved = config_->update([&](quillbeck::Config& config) {
    quillbeck::upsertServer(config, server, token, defaultBuildsRoot());
    return true;
  });
  // The token exists nowhere else: when it cannot be kept, the user sees it
  // once instead of losing the admin for good.
  if (!saved) {
    completion(false, saveFailedText(token));
    return;
  }
  // Sent only after the config is saved, so a listener that reads it finds the new entry.
  emit serversChanged();
  emit serverChosen(server);
  emit adminServerChosen(server);
  completion(true, QStringLiteral("claimed as admin - added to your servers"));
}

void LocalEnvironments::claimFennickManually() {
  // Disabled before the request goes out, so a second click cannot start another claim while this
  // one is running.
  if (fennickClaimButton) fennickClaimButton->setEnabled(false);
  appendFennickLog(QStringLiteral("-> claiming this server as admin..."));
  claimFennickServer([this](bool ok, const QString& message) {
    appendFennickLog((ok ? QStringLiteral("-> ") : QStringLiteral("!! ")) + message);
    if (ok) {
      QMessageBox::information(window_, QStringLiteral("Fennick"), message);
    } else {
      QMessageBox::warning(window_, QStringLiteral("Claim as admin"), message);
    }
    // Runs after success and failure alike, but only once the user has closed the message box
    // above.
    refreshDockerStatus();
  });
}

// Wizard that finds a local server without an admin, asks for its PIN and claims it. Unlike
// claimFennickServer it uses calls that return their answer directly, so it runs from top to
// bottom and each failed step shows a box and returns. Nothing is claimed or saved before the user
// accepts the dialog.
void LocalEnvironments::setUpLocalServer() {
  const QString title = QStringLiteral("Set up a local server");
  QProgressDialog progress(window_);
  progress.setWindowTitle(title);
  progress.setLabelText(QStringLiteral("Looking for a local Quillbeck server to set up…"));
  // An empty range shows a busy bar. It also has no end to reach, so the box has to be closed by
  // hand after the loop.
  progress.setRange(0, 0);
  progress.setCancelButton(nullptr);
  progress.setWindowModality(Qt::WindowModal);
  // Without this the box would hold back for Qt's default delay of a few seconds.
  progress.setMinimumDuration(0);
  progress.show();
  QCoreApplication::processEvents();

  QStringList candidates;
  bool sawClaimed = false;
  const int firstPort = fennickPorts().server;
  // Tries the demo's server port and the three after it: a first port of 9000 would check 9000 to
  // 9003.
  for (int port = firstPort; port < firstPort + 4; ++port) {
    progress.setLabelText(QStringLiteral("Checking localhost:%1…").arg(port));
    QCoreApplication::processEvents();
    const QString base = QStringLiteral("http://localhost:%1").arg(port);
    const quillbeck::ApiAnswer probe = boundedApi(ctx_, kProbeTimeoutMs)
                                           .call(base, QString(), quillbeck::api::claimStatus(),
                                                 QStringLiteral("asking for the claim"));
    const quillbeck::ClaimStatusRecord claim = claimState(probe);
    // Also skips ports where nothing answered or something else did, since claimState gives the
    // default record for those.
    if (!claim.claimable) continue;
    if (claim.claimed) {
      // Matters only when no candidate turns up; it then picks the message that the server is
      // already set up.
      sawClaimed = true;
    } else {
      candidates.append(base);
    }
  }
  progress.close();

  if (candidates.isEmpty()) {
    QMessageBox::information(
        window_, title,
        sawClaimed ? QStringLiteral("A local Quillbeck server is running but it's already set up. "
                                    "It should be in your Servers list.")
                   : QStringLiteral("No local Quillbeck server waiting to be set up was found on "
                                    "localhost.\n\nStart the Fennick demo environment first, then "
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
  // Stays null with a single candidate, and the address is later chosen by that.
  QComboBox* serverCombo = nullptr;
  if (candidates.size() > 1) {
    serverCombo = new QComboBox;
    for (const QString& candidate : candidates) {
      // The display form is only for reading; the full address travels as item data and is what
      // the claim uses.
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
  // With the dialog as context the connection ends with it, so the captured pointers are not used
  // after the dialog is gone.
  connect(browse, &QPushButton::clicked, &dialog, [&dialog, locationEdit] {
    pickDownloadFolder(&dialog, locationEdit, QStringLiteral("Choose where builds download"));
  });
  QDialogButtonBox* buttons = dialogButtons(&dialog, QStringLiteral("Set up"));
  for (QAbstractButton* button : buttons->buttons()) button->setMinimumWidth(110);
  form->addRow(buttons);
  if (dialog.exec() != QDialog::Accepted) return;

  // The fields belong to the dialog, which lives until this method returns, so they can still be
  // read after it closed. Trimming drops blanks picked up when pasting the PIN.
  const QString pin = pinEdit->text().trimmed();
  if (pin.isEmpty()) {
    QMessageBox::warning(window_, title, QStringLiteral("Enter the claim PIN."));
    return;
  }
  QString location = locationEdit->text().trimmed();
  // A cleared field falls back to the default folder; otherwise the empty path would resolve to
  // the working directory below.
  if (location.isEmpty()) location = defaultBuildsRoot();
  const QString address = serverCombo ? serverCombo->currentData().toString() : candidates.first();

  const quillbeck::ApiAnswer claim =
      boundedApi(ctx_, kClaimTimeoutMs)
          .call(address, QString(), quillbeck::api::claim(pin, QSysInfo::machineHostName()),
                QStringLiteral("claiming the server"));
  if (!claim.ok) {
    QMessageBox::warning(
        window_, title,
        refusal(claim, QStringLiteral("Could not claim the server (HTTP %1).").arg(claim.status)));
    return;
  }
  const QString token = grantedToken(claim);
  if (token.isEmpty()) {
    QMessageBox::warning(window_, title, QStringLiteral("The server did not return a token."));
    return;
  }
  const bool saved = config_->update([&](quillbeck::Config& config) {
    // Stored as an absolute path, so a typed "builds" keeps meaning the same folder when a later
    // run starts from another working directory.
    quillbeck::upsertServer(config, address, token, QDir(location).absolutePath());
    // Makes the claimed server the current one within the same update, so the entry and the choice
    // are written together.
    config.server = address;
    return true;
  });
  // The claim cannot simply be repeated, as the server now has an admin; the token is therefore
  // shown for the user to keep.
  if (!saved) {
    QMessageBox::warning(
        window_, title,
        QStringLiteral("Claimed, but the config could not be saved. Save your token: %1")
            .arg(token));
    return;
  }
  // Only after the save, so that work started from here on can find the new server in the config.
  reconciler->start();
  scheduler->reload();
  emit serversChanged();
  emit subscriptionsChanged();
  // The box sends the user to the Admin tab: it must manage this server.
  emit adminServerChosen(address);
  QMessageBox::information(window_, title,
                           QStringLiteral("You are now admin of the local server at %1.\n\nOpen "
                                          "the Admin tab to manage it.")
                               .arg(displayServerUrl(address)));
}
