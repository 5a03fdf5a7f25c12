// The ways into a server without a token: organisation sign-in through the
// browser, a request to the server's admin for an invite, and the hosted
// offering's recovery invite.
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QNetworkReply>
#include <QPushButton>
#include <QTimer>

#include "common/hosted_service.h"
#include "common/server_helpers.h"
#include "quillbeck/config.h"
#include "quillbeck/reconciler.h"
#include "quillbeck/requests.h"
#include "quillbeck/sso_login.h"
#include "shell/sync_scheduler.h"
#include "ui/small_widgets.h"
#include "window/main_window.h"

namespace {

constexpr int kSignInLimitMs = 300000;
constexpr int kRecoveryTimeoutMs = 15000;

// The texts of a JSON array; an element that is not text gives "".
QStringList textList(const QJsonValue& value) {
  QStringList out;
  for (const QJsonValue& v : value.toArray()) out << (v.isString() ? v.toString() : QString());
  return out;
}

QNetworkRequest jsonPost(const QUrl& url) {
  QNetworkRequest request(url);
  request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  return request;
}

}  // namespace

void MainWindow::signInWithOrganisation(const QString& urlText, const QString& installRootText) {
  QString url = urlText;
  QString installRoot = installRootText;
  if (url.isEmpty()) {
    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("Sign in with your organisation"));
    dialog.setMinimumWidth(520);
    QFormLayout* form = serverDialogForm(&dialog);
    auto* intro = new QLabel(
        QStringLiteral("Your studio's Quillbeck server uses single sign-on. Enter its address; "
                       "your browser opens the usual company sign-in, and Quillbeck connects "
                       "when you are done."));
    intro->setWordWrap(true);
    form->addRow(intro);
    auto* urlEdit = new QLineEdit;
    urlEdit->setPlaceholderText(QStringLiteral("https://builds.example.com"));
    form->addRow(QStringLiteral("Server URL"), urlEdit);
    auto* rootEdit = new QLineEdit;
    rootEdit->setPlaceholderText(quillbeck::defaultInstallRoot());
    form->addRow(QStringLiteral("Install location"), rootEdit);
    form->addRow(dialogButtons(&dialog, QStringLiteral("Sign in")));
    if (dialog.exec() != QDialog::Accepted) return;
    url = urlEdit->text().trimmed();
    installRoot = rootEdit->text().trimmed();
  }
  while (url.endsWith(QLatin1Char('/'))) url.chop(1);
  if (!typedServerUrl(url).valid) {
    QMessageBox::warning(this, QStringLiteral("Sign in"),
                         QStringLiteral("Enter a server URL starting with http:// or https://"));
    return;
  }

  // The listener checks the state it handed out, so a handoff from any
  // other sender is ignored.
  quillbeck::SsoLogin login;
  QString browserUrl, error;
  if (!login.start(url, browserUrl, error)) {
    QMessageBox::warning(this, QStringLiteral("Sign in"), error);
    return;
  }
  QDesktopServices::openUrl(QUrl(browserUrl));

  bool ok = false;
  QJsonObject result;
  QString failure;
  {
    QMessageBox waiting(QMessageBox::Information, QStringLiteral("Sign in"),
                        QStringLiteral("Finish signing in in your browser.\n\nIf it did not open, "
                                       "use this link:\n%1")
                            .arg(browserUrl),
                        QMessageBox::Cancel, this);
    connect(&login, &quillbeck::SsoLogin::finished, &waiting,
            [&](bool done, const QJsonObject& answer, const QString& err) {
              ok = done;
              result = answer;
              failure = err;
              waiting.close();
            });
    QTimer limit;
    limit.setSingleShot(true);
    connect(&limit, &QTimer::timeout, &waiting, [&] {
      failure = QStringLiteral("sign-in timed out");
      waiting.close();
    });
    limit.start(kSignInLimitMs);
    waiting.exec();
  }
  login.cancel();

  if (!ok) {
    if (!failure.isEmpty()) QMessageBox::warning(this, QStringLiteral("Sign in"), failure);
    return;
  }
  if (!quillbeck::storeSignIn(url, result, installRoot)) {
    QMessageBox::warning(this, QStringLiteral("Sign in"),
                         QStringLiteral("Could not save the client configuration."));
    return;
  }
  reconciler->start();
  scheduler->reload();
  refreshServerList();
  refreshSubscriptionList();

  const QString role = result.value(QStringLiteral("role")).toString();
  const QStringList channels = textList(result.value(QStringLiteral("channels")));
  const QString note = result.value(QStringLiteral("note")).toString();
  QString summary =
      QStringLiteral("Signed in to %1 as %2 (%3).")
          .arg(displayServerUrl(url), result.value(QStringLiteral("user")).toString(), role);
  if (!note.isEmpty()) summary += QStringLiteral("\n\n%1.").arg(note);
  if (!channels.isEmpty()) {
    summary += QStringLiteral("\n\nFollowing: %1.").arg(channels.join(QStringLiteral(", ")));
  }
  QMessageBox::information(this, QStringLiteral("Signed in"), summary);

  if (role == QStringLiteral("admin")) {
    openAdminOn(url);
  } else if (!channels.isEmpty()) {
    navList->setCurrentRow(2);
  } else {
    navList->setCurrentRow(3);
    selectServer(url);
  }
}

void MainWindow::requestAccess(const QString& urlText) {
  const TypedServerUrl typed = typedServerUrl(urlText);
  if (!typed.valid) {
    QMessageBox::warning(
        this, QStringLiteral("Request access"),
        QStringLiteral("Enter the server URL first (starting with http:// or https://)."));
    return;
  }
  const QString url = typed.url;
  QDialog dialog(this);
  dialog.setWindowTitle(QStringLiteral("Request access"));
  dialog.setMinimumWidth(480);
  QFormLayout* form = serverDialogForm(&dialog);
  auto* intro = new QLabel(QStringLiteral("Access to %1 is granted by invite. Tell the admin who "
                                          "you are; the invite arrives by email.")
                               .arg(displayServerUrl(url)));
  intro->setWordWrap(true);
  intro->setStyleSheet(QStringLiteral("color:#8fa3bf;"));
  form->addRow(intro);
  auto* name = new QLineEdit;
  name->setPlaceholderText(QStringLiteral("user name you want, e.g. jane"));
  form->addRow(QStringLiteral("User name"), name);
  auto* email = new QLineEdit;
  email->setPlaceholderText(QStringLiteral("where the invite should go"));
  form->addRow(QStringLiteral("Email"), email);
  auto* message = new QLineEdit;
  message->setPlaceholderText(QStringLiteral("optional - who you are, which team"));
  form->addRow(QStringLiteral("Message"), message);
  form->addRow(dialogButtons(&dialog, QStringLiteral("Send request")));
  if (dialog.exec() != QDialog::Accepted) return;

  QJsonObject body{{QStringLiteral("name"), name->text().trimmed()},
                   {QStringLiteral("email"), email->text().trimmed()}};
  if (!message->text().trimmed().isEmpty()) {
    body[QStringLiteral("message")] = message->text().trimmed();
  }
  QNetworkReply* reply =
      network.post(jsonPost(quillbeck::apiUrl(url, QStringLiteral("/api/access-requests"))),
                   QJsonDocument(body).toJson(QJsonDocument::Compact));
  waitForReply(reply);
  reply->deleteLater();
  const int status = replyStatus(reply);
  const QString error =
      QJsonDocument::fromJson(reply->readAll()).object().value(QStringLiteral("error")).toString();
  if (status == 202) {
    QMessageBox::information(
        this, QStringLiteral("Request sent"),
        QStringLiteral("Your request was sent to %1. When the admin approves it, the invite "
                       "arrives at %2 - then use “Join with invite…”.")
            .arg(displayServerUrl(url), email->text().trimmed()));
    return;
  }
  QMessageBox::warning(
      this, QStringLiteral("Request access"),
      error.isEmpty() ? QStringLiteral("The request failed (HTTP %1).").arg(status) : error);
}

void MainWindow::requestRecoveryInvite(const QString& url) {
  const QString tenant = hostedTenantName(url);
  if (tenant.isEmpty()) return;
  if (!confirmAction(this, QStringLiteral("Lost access"),
                     QStringLiteral("Locked out of %1?\n\nWe mail a fresh single-use admin invite, "
                                    "valid for 4 hours, to the contact registered at sign-up. It "
                                    "signs you in as admin, the server's recovery account.")
                         .arg(tenant + hostedDomainSuffix()),
                     QStringLiteral("Send a recovery invite"))) {
    return;
  }
  QNetworkRequest request =
      jsonPost(QUrl(hostedServiceUrl() + QStringLiteral("/api/cloud/recover")));
  request.setTransferTimeout(kRecoveryTimeoutMs);
  QNetworkReply* reply = network.post(
      request,
      QJsonDocument(QJsonObject{{QStringLiteral("name"), tenant}}).toJson(QJsonDocument::Compact));
  waitForReply(reply);
  reply->deleteLater();
  const int status = replyStatus(reply);
  if (status == 202) {
    QMessageBox::information(
        this, QStringLiteral("Lost access"),
        QStringLiteral("If that server exists, we have mailed its registered contact. The invite "
                       "is valid for 4 hours - redeem it with “Join with invite…”."));
  } else if (status == 429) {
    QMessageBox::warning(this, QStringLiteral("Lost access"),
                         QStringLiteral("Too many requests - try again in a minute."));
  } else {
    QMessageBox::warning(this, QStringLiteral("Lost access"),
                         QStringLiteral("Could not send right now - try again in a few minutes."));
  }
}
