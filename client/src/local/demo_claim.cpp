// Claiming the Fennick demo server: the claim with the PIN the demo was
// set up with, and the page's "Claim as admin" button.
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSysInfo>

#include "common/server_helpers.h"
#include "local/claim_answers.h"
#include "local/demo_environment.h"
#include "local/fennick_bundle.h"
#include "local/local_events.h"
#include "local/loopback_server.h"
#include "local/token_vault.h"
#include "quillbeck/api_client.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"

namespace {

const QString kDemoUnreachable = QStringLiteral("couldn't reach the demo server - is it up?");

const QString kClaimedTokenKey = QStringLiteral("fennick/claimedToken");

QString saveFailedText(const QString& token) {
  return QStringLiteral("claimed, but the config could not be saved - save your token: %1")
      .arg(token);
}

}  // namespace

QString claimedDemoToken() {
  const QString stored = QSettings().value(kClaimedTokenKey).toString();
  QString token;
  return !stored.isEmpty() && openSecret(stored, token) ? token : QString();
}

void storeClaimedDemoToken(const QString& token) {
  QString sealed;
  if (sealSecret(token, sealed)) QSettings().setValue(kClaimedTokenKey, sealed);
}

bool isDemoServerEntry(const quillbeck::ServerEntry* entry) {
  if (!entry || entry->token.isEmpty()) return false;
  const QString claimed = claimedDemoToken();
  return !claimed.isEmpty() && entry->token == claimed;
}

void DemoEnvironment::claim(Completion completion) {
  const QString server = fennickServerUrl();
  DemoCredentials credentials;
  QString why;
  if (!loadDemoCredentials(credentials, &why)) {
    completion(false, why);
    return;
  }
  const QString pin = credentials.claimPin;
  boundedApi(ctx_, kClaimTimeoutMs)
      .send(server, {}, quillbeck::api::claimStatus(), QStringLiteral("asking for the claim"), this,
            [this, server, pin, completion](const quillbeck::ApiAnswer& status) {
              if (!status.ok) {
                completion(false, kDemoUnreachable);
                return;
              }
              const quillbeck::ClaimStatusRecord state = claimState(status);
              if (!state.claimable) {
                completion(false, QStringLiteral("this server doesn't offer claiming - reset the "
                                                 "demo and set it up again"));
                return;
              }
              if (state.claimed) {
                completion(false,
                           QStringLiteral("already set up - an admin exists. Use Reset to "
                                          "start over, or Set token in Servers to sign in."));
                return;
              }
              boundedApi(ctx_, kClaimTimeoutMs)
                  .send(server, {}, quillbeck::api::claim(pin, QSysInfo::machineHostName()),
                        QStringLiteral("claiming the demo server"), this,
                        [this, server, completion](const quillbeck::ApiAnswer& answer) {
                          finishClaim(server, answer, completion);
                        });
            });
}

void DemoEnvironment::finishClaim(const QString& server, const quillbeck::ApiAnswer& answer,
                                  const Completion& completion) {
  if (!answer.ok) {
    completion(false, answer.status == 0 ? kDemoUnreachable
                                         : claimRefusal(answer, QStringLiteral("claim failed")));
    return;
  }
  const QString token = grantedToken(answer);
  if (token.isEmpty()) {
    completion(false, QStringLiteral("no token returned"));
    return;
  }
  // Another server stored at the demo's address (or at the "localhost"
  // form of it) keeps its entry and token; an entry there that holds no
  // token (one listed again for the demo's subscription after Start fresh
  // forgot it) has nothing to keep and takes the new token.
  const QString former = localhostServerUrl(fennickPorts().server);
  QString foreign;
  MovedSubscriptions moved;
  const bool saved = ctx_.config->update([&](quillbeck::Config& config) {
    moved.clear();
    foreign.clear();
    const quillbeck::ServerEntry* there = config.findServer(server);
    if (there && !there->token.isEmpty() && !isDemoServerEntry(there)) {
      foreign = there->server;
      return false;
    }
    // Earlier releases stored the demo server as "localhost"; that entry and
    // its subscriptions move to the address the demo publishes on.
    if (isDemoServerEntry(config.findServer(former))) {
      moveServerAddress(config, former, server, token, &moved);
    }
    quillbeck::upsertServer(config, server, token, defaultBuildsRoot());
    return true;
  });
  if (!foreign.isEmpty()) {
    completion(false, QStringLiteral("claimed, but %1 is already one of your servers and the demo "
                                     "set-up did not add it - it was left as it is; save your "
                                     "token: %2")
                          .arg(displayServerUrl(foreign), token));
    return;
  }
  // The token exists nowhere else: when it cannot be kept, the user sees it
  // once instead of losing the admin for good.
  if (!saved) {
    completion(false, saveFailedText(token));
    return;
  }
  storeClaimedDemoToken(token);
  followMovedInstalls(ctx_, moved);
  emit events_->serversChanged();
  emit events_->serverChosen(server);
  emit events_->adminServerChosen(server);
  completion(true, QStringLiteral("claimed as admin - added to your servers"));
}

void DemoEnvironment::claimFromButton() {
  if (claimButton_) claimButton_->setEnabled(false);
  appendLog(QStringLiteral("-> claiming this server as admin..."));
  claim([this](bool ok, const QString& message) {
    appendLog((ok ? QStringLiteral("-> ") : QStringLiteral("!! ")) + message);
    if (ok) {
      QMessageBox::information(window_, QStringLiteral("Fennick"), message);
    } else {
      QMessageBox::warning(window_, QStringLiteral("Claim as admin"), message);
    }
    refreshDockerStatus();
  });
}
