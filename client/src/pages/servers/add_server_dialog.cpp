// The Add server dialog: a server entered by hand with an optional token,
// checked against the server before it is kept, and the ways in for a user
// without a token.
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMessageBox>
#include <QNetworkReply>
#include <QPushButton>
#include <QTimer>

#include "common/hosted_service.h"
#include "common/server_helpers.h"
#include "quillbeck/config.h"
#include "quillbeck/requests.h"
#include "window/main_window.h"

namespace {

constexpr int kProbeDebounceMs = 600;
constexpr int kTokenCheckTimeoutMs = 8000;

}  // namespace

void MainWindow::addServerDialog() {
  QDialog dialog(this);
  dialog.setWindowTitle(QStringLiteral("Add server"));
  dialog.setMinimumWidth(560);
  QFormLayout* form = serverDialogForm(&dialog);
  auto* urlEdit = new QLineEdit;
  urlEdit->setObjectName(QStringLiteral("serverUrl"));
  urlEdit->setPlaceholderText(QStringLiteral("https://builds.example.com"));
  form->addRow(QStringLiteral("Server URL"), urlEdit);
  auto* tokenEdit = new QLineEdit;
  tokenEdit->setObjectName(QStringLiteral("token"));
  tokenEdit->setEchoMode(QLineEdit::Password);
  tokenEdit->setPlaceholderText(QStringLiteral("optional — leave empty for public channels"));
  form->addRow(QStringLiteral("Token"), tokenEdit);

  auto* waysIn = new QHBoxLayout;
  auto* requestButton = new QPushButton(QStringLiteral("Request access…"));
  auto* lostButton = new QPushButton(QStringLiteral("Lost access…"));
  auto* ssoButton = new QPushButton(QStringLiteral("Sign in with your organisation…"));
  for (QPushButton* button : {requestButton, lostButton, ssoButton}) {
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    waysIn->addWidget(button);
  }
  lostButton->hide();
  ssoButton->hide();
  waysIn->addStretch();
  form->addRow(waysIn);

  QLineEdit* rootEdit = nullptr;
  form->addRow(QStringLiteral("Install root"),
               installRootField(&dialog, QStringLiteral("Choose install root"), rootEdit));
  form->addRow(dialogButtons(&dialog));

  QTimer probeTimer(&dialog);
  probeTimer.setSingleShot(true);
  probeTimer.setInterval(kProbeDebounceMs);
  QString signInUrl, signInRoot;

  connect(requestButton, &QPushButton::clicked, &dialog,
          [this, urlEdit] { requestAccess(urlEdit->text().trimmed()); });
  connect(lostButton, &QPushButton::clicked, &dialog,
          [this, urlEdit] { requestRecoveryInvite(urlEdit->text().trimmed()); });
  connect(ssoButton, &QPushButton::clicked, &dialog, [&] {
    signInUrl = urlEdit->text().trimmed();
    signInRoot = rootEdit->text().trimmed();
    dialog.done(2);
  });
  connect(urlEdit, &QLineEdit::textChanged, &dialog,
          [&probeTimer, lostButton](const QString& text) {
            lostButton->setVisible(!hostedTenantName(text.trimmed()).isEmpty());
            probeTimer.start();
          });
  // Every probe's answer is applied when it comes; the dialog's end drops
  // the ones still out.
  connect(&probeTimer, &QTimer::timeout, &dialog, [this, &dialog, urlEdit, ssoButton] {
    const TypedServerUrl typed = typedServerUrl(urlEdit->text());
    if (!typed.valid) return;
    QNetworkReply* reply = network.get(
        QNetworkRequest(quillbeck::apiUrl(typed.url, QStringLiteral("/api/sso/status"))));
    connect(reply, &QNetworkReply::finished, &dialog, [reply, ssoButton] {
      reply->deleteLater();
      const bool enabled =
          reply->error() == QNetworkReply::NoError && QJsonDocument::fromJson(reply->readAll())
                                                          .object()
                                                          .value(QStringLiteral("enabled"))
                                                          .toBool(false);
      ssoButton->setVisible(enabled);
    });
  });

  const int result = dialog.exec();
  if (result == 2) {
    signInWithOrganisation(signInUrl, signInRoot);
    return;
  }
  if (result != QDialog::Accepted) return;

  const TypedServerUrl typed = typedServerUrl(urlEdit->text());
  if (!typed.valid) {
    QMessageBox::warning(this, QStringLiteral("Add server"),
                         QStringLiteral("Enter a server URL starting with http:// or https://"));
    return;
  }
  const QString token = tokenEdit->text().trimmed();
  bool unverified = false;
  if (!token.isEmpty()) {
    if (!allowCredentialOver(this, typed.url)) return;
    QNetworkReply* reply = network.get(quillbeck::authorizedRequest(
        quillbeck::apiUrl(typed.url, QStringLiteral("/api/me")), token, kTokenCheckTimeoutMs));
    waitForReply(reply);
    reply->deleteLater();
    const int status = replyStatus(reply);
    if (status == 401 || status == 403) {
      QMessageBox::warning(
          this, QStringLiteral("Add server"),
          QStringLiteral("%1 does not accept this token, so the server was not added.\n\nWere you "
                         "sent an invite code? Use “Join with invite…” instead - it turns the "
                         "code into a token.")
              .arg(displayServerUrl(typed.url)));
      return;
    }
    unverified = status == 0;
  }
  QJsonObject config = quillbeck::loadConfig();
  const QString root =
      rootEdit->text().trimmed().isEmpty() ? defaultBuildsRoot() : rootEdit->text().trimmed();
  // upsertServer keeps the entry's other keys (such as "sso").
  quillbeck::upsertServer(config, typed.url, token, root);
  quillbeck::saveConfig(config);
  refreshServerList();
  selectServer(typed.url);
  if (unverified) {
    // A note that does not hold anything up: the server is added already.
    auto* note = new QMessageBox(
        QMessageBox::Information, QStringLiteral("Add server"),
        QStringLiteral("%1 did not answer, so the token could not be verified. The server was "
                       "added with it.")
            .arg(displayServerUrl(typed.url)),
        QMessageBox::Ok, this);
    note->setObjectName(QStringLiteral("unverifiedTokenNote"));
    note->setAttribute(Qt::WA_DeleteOnClose);
    note->setModal(false);
    note->show();
  }
}
