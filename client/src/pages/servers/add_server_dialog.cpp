// The Add server dialog: a server entered by hand with an optional token,
// checked against the server before it is kept, and the ways in for a user
// without a token.
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "common/hosted_service.h"
#include "common/server_helpers.h"
#include "pages/servers/servers_page.h"
#include "quillbeck/api_client.h"
#include "quillbeck/api_records.h"
#include "quillbeck/config_store.h"

namespace {

// Counted from the last change of the URL: with keystrokes at 0, 300 and 500 ms, one probe goes
// out at about 1100 ms.
constexpr int kProbeDebounceMs = 600;
constexpr int kTokenCheckTimeoutMs = 8000;

}  // namespace

// Runs in two stages. While the dialog is open, the URL field drives which extra buttons appear;
// nothing is stored. Once it closes, the result either leads to the organisation sign-in, ends the
// call, or starts the checks: URL, then consent and token check if a token was typed, then the
// write to the configuration, and last the list. Each failed check returns before the write.
void ServersPage::addServerDialog() {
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
  // Both buttons start hidden: "Lost access…" appears when the URL gives a hosted tenant name, the
  // sign-in button when the server reports single sign-on as enabled.
  lostButton->hide();
  ssoButton->hide();
  waysIn->addStretch();
  form->addRow(waysIn);

  // Set by installRootField below; the sign-in handler and the code after the dialog both read it.
  QLineEdit* rootEdit = nullptr;
  form->addRow(QStringLiteral("Install root"),
               installRootField(&dialog, QStringLiteral("Choose install root"), rootEdit));
  form->addRow(dialogButtons(&dialog));

  // Declared after the dialog, so it is destroyed first and leaves its parent's child list before
  // the dialog would try to delete it.
  QTimer probeTimer(&dialog);
  probeTimer.setSingleShot(true);
  probeTimer.setInterval(kProbeDebounceMs);
  QString signInUrl, signInRoot;

  // The URL is read at the click, not when the handler is connected, so these buttons use what the
  // field then holds.
  connect(requestButton, &QPushButton::clicked, &dialog,
          [this, urlEdit] { requestAccess(urlEdit->text().trimmed()); });
  connect(lostButton, &QPushButton::clicked, &dialog,
          [this, urlEdit] { requestRecoveryInvite(urlEdit->text().trimmed()); });
  connect(ssoButton, &QPushButton::clicked, &dialog, [&] {
    signInUrl = urlEdit->text().trimmed();
    signInRoot = rootEdit->text().trimmed();
    // 2 lies outside QDialog's own Rejected (0) and Accepted (1), so the code after exec can tell
    // this way out apart.
    dialog.done(2);
  });
  connect(urlEdit, &QLineEdit::textChanged, &dialog,
          [&probeTimer, lostButton](const QString& text) {
            lostButton->setVisible(!hostedTenantName(text.trimmed()).isEmpty());
            // Starting a running timer restarts it, which holds the probe back until typing
            // pauses.
            probeTimer.start();
          });
  // Every probe's answer is applied when it comes; the dialog's end drops
  // the ones still out.
  connect(&probeTimer, &QTimer::timeout, &dialog, [this, &dialog, urlEdit, ssoButton] {
    const TypedServerUrl typed = typedServerUrl(urlEdit->text());
    // Half-typed addresses send no request.
    if (!typed.valid) return;
    // The typed token plays no part in this probe. Passing the dialog as the context ties the
    // answer to its life, as the handler touches a button the dialog owns.
    ctx.api->send(
        typed.url, {}, quillbeck::api::ssoStatus(), QStringLiteral("sign-on check"), &dialog,
        [ssoButton](const quillbeck::ApiAnswer& answer) {
          quillbeck::SsoStatusRecord status;
          QString error;
          // The status counts only when the answer could be read; a failed probe hides the button
          // just like a server without single sign-on.
          ssoButton->setVisible(
              quillbeck::readAnswer(answer, QStringLiteral("sign-on check"), status, error) &&
              status.enabled);
        });
  });

  // The dialog is a local object, so its fields can still be read after it has closed.
  const int result = dialog.exec();
  // Sign-in takes over with the URL and root saved at the click; the token check and the write
  // below are skipped.
  if (result == 2) {
    signInWithOrganisation(signInUrl, signInRoot);
    return;
  }
  if (result != QDialog::Accepted) return;

  // From here on the parsed typed.url is used rather than the raw text, so the token check, the
  // stored entry and the selection all name the same server.
  const TypedServerUrl typed = typedServerUrl(urlEdit->text());
  if (!typed.valid) {
    QMessageBox::warning(this, QStringLiteral("Add server"),
                         QStringLiteral("Enter a server URL starting with http:// or https://"));
    return;
  }
  const QString token = tokenEdit->text().trimmed();
  bool unverified = false;
  if (!token.isEmpty()) {
    // Asked before the token is sent anywhere; declining ends the call with nothing stored.
    if (!confirmCredentialOver(this, typed.url)) return;
    const int status = boundedApi(ctx, kTokenCheckTimeoutMs)
                           .call(typed.url, releasedToken(typed.url, token), quillbeck::api::me(),
                                 QStringLiteral("token check"))
                           .status;
    // Only a clear refusal of the token stops the addition.
    if (status == 401 || status == 403) {
      QMessageBox::warning(
          this, QStringLiteral("Add server"),
          QStringLiteral("%1 does not accept this token, so the server was not added.\n\nWere you "
                         "sent an invite code? Use “Join with invite…” instead - it turns the "
                         "code into a token.")
              .arg(displayServerUrl(typed.url)));
      return;
    }
    // Status 0 means that no answer came. The server is still added, and the note at the end says
    // the token is unverified.
    unverified = status == 0;
  }
  // A relative root would follow the working folder of whichever program
  // reads config.json next: it is stored absolute.
  const QString root = absoluteInstallRoot(rootEdit->text());
  QString error;
  // upsertServer keeps the entry's other members (such as "sso").
  if (!updateConfig(
          *ctx.config,
          [&](quillbeck::Config& config) {
            quillbeck::upsertServer(config, typed.url, token, root);
            return true;
          },
          &error)) {
    // Nothing was stored, so the list is left as it is.
    QMessageBox::warning(this, QStringLiteral("Add server"), error);
    return;
  }
  // The list is rebuilt first, so that the new server has a row to select.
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
    // The note outlives this function, so it is allocated on the heap and deletes itself when
    // closed.
    note->setAttribute(Qt::WA_DeleteOnClose);
    note->setModal(false);
    note->show();
  }
}
