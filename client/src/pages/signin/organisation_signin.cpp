/*
 * Runs three modal conversations that may each end in a request to a server: a browser sign-in, a
 * plea for an invite, and a recovery invite from the hosted service. The sign-in takes the long
 * path: it settles the address, starts a listener, opens the browser, and waits inside a message
 * box until the listener, a time limit or Cancel closes it. Its answer is then matched against the
 * known servers, stored, and announced by signal. The other two store nothing and emit nothing;
 * the HTTP status picks the message the person sees.
 */
#include "pages/signin/organisation_signin.h"

#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>

#include "common/hosted_service.h"
#include "common/server_helpers.h"
#include "quillbeck/api_client.h"
#include "quillbeck/api_records.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"
#include "quillbeck/same_server.h"
#include "quillbeck/sso_login.h"
#include "ui/small_widgets.h"

namespace {

// Five minutes for the person to finish in the browser (300000 ms).
constexpr int kSignInLimitMs = 300000;
// Fifteen seconds: the recovery call hands back its status directly, so the caller waits for it.
constexpr int kRecoveryTimeoutMs = 15000;

// The texts of a JSON array; an element that is not text gives "".
QStringList textList(const QJsonValue& value) {
  // Positions are kept: ["a", 5, "b"] gives "a", "", "b". A missing value or one that is not an
  // array gives an empty list.
  QStringList out;
  for (const QJsonValue& v : value.toArray()) out << (v.isString() ? v.toString() : QString());
  return out;
}

}  // namespace

// The window is also the QObject parent, so it destroys this object along with itself.
OrganisationSignIn::OrganisationSignIn(const ClientContext& context, QWidget* window)
    : QObject(window), ctx(context), window_(window) {}

// Returns only when the whole sign-in is over, since its dialogs run their own event loops. Every
// early return skips the signal, so a receiver hears of stored sign-ins only.
void OrganisationSignIn::signIn(const QString& urlText, const QString& installRootText) {
  QString url = urlText;
  QString installRoot = installRootText;
  // Only an empty URL opens the dialog. Its install location then replaces the one passed in, even
  // when left blank: the default shown there is a placeholder, which text() does not return.
  if (url.isEmpty()) {
    QDialog dialog(window_);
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
    QMessageBox::warning(window_, QStringLiteral("Sign in"),
                         QStringLiteral("Enter a server URL starting with http:// or https://"));
    return;
  }

  // The sign-in ends in a token sent back by the server: over plain http to
  // another host the person is asked first, as for every other credential.
  if (!confirmCredentialOver(window_, url)) return;

  // The listener checks the state it handed out, so a handoff from any
  // other sender is ignored.
  quillbeck::SsoLogin login;
  QString browserUrl, error;
  if (!login.start(url, browserUrl, error)) {
    QMessageBox::warning(window_, QStringLiteral("Sign in"), error);
    return;
  }
  QDesktopServices::openUrl(QUrl(browserUrl));

  // These three tell the endings apart: the listener sets them all, the time limit sets only
  // failure, and Cancel leaves ok false and failure empty.
  bool ok = false;
  QJsonObject result;
  QString failure;
  {
    QMessageBox waiting(QMessageBox::Information, QStringLiteral("Sign in"),
                        QStringLiteral("Finish signing in in your browser.\n\nIf it did not open, "
                                       "use this link:\n%1")
                            .arg(browserUrl),
                        QMessageBox::Cancel, window_);
    // The box is the connection's context object, so the connection ends with the box at the close
    // of this block. The lambda holds references to the box and the locals and must not run after
    // that.
    connect(&login, &quillbeck::SsoLogin::finished, &waiting,
            [&](bool done, const QJsonObject& answer, const QString& err) {
              ok = done;
              result = answer;
              failure = err;
              waiting.close();
            });
    QTimer limit;
    limit.setSingleShot(true);
    // ok stays false here, so the text set below is shown as a warning once the box has closed.
    connect(&limit, &QTimer::timeout, &waiting, [&] {
      failure = QStringLiteral("sign-in timed out");
      waiting.close();
    });
    limit.start(kSignInLimitMs);
    waiting.exec();
  }
  // Reached after success, time-out and Cancel alike. The box is gone by now, so a late finished
  // signal can no longer change ok or result.
  login.cancel();

  // An empty failure is what Cancel leaves, and that ends without a message.
  if (!ok) {
    if (!failure.isEmpty()) QMessageBox::warning(window_, QStringLiteral("Sign in"), failure);
    return;
  }
  // The same server under another address moves here, as at a join.
  quillbeck::ServerMatch match =
      matchJoinedServer(ctx, url, textList(result.value(QStringLiteral("channels"))));
  // Asked before anything is stored, because storeSignIn works from this same match.
  askWhichAreTheSameServer(window_, QStringLiteral("Sign in"), match);
  quillbeck::ServerChanges changes;
  if (!quillbeck::storeSignIn(*ctx.config, url, result, installRoot, nullptr, &match, &changes)) {
    QMessageBox::warning(window_, QStringLiteral("Sign in"),
                         QStringLiteral("Could not save the client configuration."));
    return;
  }
  // A field that is missing from the answer, or is not text, becomes an empty string.
  SignInOutcome outcome;
  outcome.notes = quillbeck::serverChangeLines(match, changes);
  outcome.server = url;
  outcome.user = result.value(QStringLiteral("user")).toString();
  outcome.role = result.value(QStringLiteral("role")).toString();
  outcome.note = result.value(QStringLiteral("note")).toString();
  outcome.channels = textList(result.value(QStringLiteral("channels")));
  // Comes last, so a slot that reads the configuration finds the sign-in already stored.
  emit signedIn(outcome);
}

// Unlike signIn, this does not ask for a missing address: an empty one fails the check and only
// brings the warning.
void OrganisationSignIn::requestAccess(const QString& urlText) {
  const TypedServerUrl typed = typedServerUrl(urlText);
  if (!typed.valid) {
    QMessageBox::warning(
        window_, QStringLiteral("Request access"),
        QStringLiteral("Enter the server URL first (starting with http:// or https://)."));
    return;
  }
  const QString url = typed.url;
  QDialog dialog(window_);
  dialog.setWindowTitle(QStringLiteral("Request access"));
  dialog.setMinimumWidth(480);
  QFormLayout* form = serverDialogForm(&dialog);
  auto* intro = new QLabel(QStringLiteral("Access to %1 is granted by invite. Tell the admin who "
                                          "you are; the invite arrives by email.")
                               .arg(displayServerUrl(url)));
  intro->setWordWrap(true);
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
  // A message of blanks only is left out of the body altogether, while name and email are always
  // sent, trimmed.
  if (!message->text().trimmed().isEmpty()) {
    body[QStringLiteral("message")] = message->text().trimmed();
  }
  // The second argument is an empty token: whoever asks for access has none yet.
  const quillbeck::ApiAnswer answer =
      ctx.api->call(url, {}, quillbeck::api::requestAccess(body), QStringLiteral("access request"));
  const int status = answer.status;
  quillbeck::ErrorRecord refusal;
  QString why;
  quillbeck::parseAnswer(answer.json, refusal, why);
  const QString& error = refusal.error;
  // 202 alone counts as sent. Any other status, even 200, falls through to the warning below.
  if (status == 202) {
    QMessageBox::information(
        window_, QStringLiteral("Request sent"),
        QStringLiteral("Your request was sent to %1. When the admin approves it, the invite "
                       "arrives at %2 - then use “Join with invite…”.")
            .arg(displayServerUrl(url), email->text().trimmed()));
    return;
  }
  // The server's own words come first; without them the status is shown, as in "The request failed
  // (HTTP 502)."
  QMessageBox::warning(
      window_, QStringLiteral("Request access"),
      error.isEmpty() ? QStringLiteral("The request failed (HTTP %1).").arg(status) : error);
}

// Ends silently when the URL yields no tenant name, before the person is asked anything.
void OrganisationSignIn::requestRecoveryInvite(const QString& url) {
  const QString tenant = hostedTenantName(url);
  if (tenant.isEmpty()) return;
  if (!confirmAction(window_, QStringLiteral("Lost access"),
                     QStringLiteral("Locked out of %1?\n\nWe mail a fresh single-use admin invite, "
                                    "valid for 4 hours, to the contact registered at sign-up. It "
                                    "signs you in as admin, the server's recovery account.")
                         .arg(tenant + hostedDomainSuffix()),
                     QStringLiteral("Send a recovery invite"))) {
    return;
  }
  // The call goes to the hosted service, not to the server at url, which the person may be locked
  // out of. Only the status is kept; the body is not read.
  const int status = boundedApi(ctx, kRecoveryTimeoutMs)
                         .call(hostedServiceUrl(), {}, quillbeck::api::cloudRecover(tenant),
                               QStringLiteral("recovery request"))
                         .status;
  // 202 does not confirm that the server exists, hence the "If" in the text.
  if (status == 202) {
    QMessageBox::information(
        window_, QStringLiteral("Lost access"),
        QStringLiteral("If that server exists, we have mailed its registered contact. The invite "
                       "is valid for 4 hours - redeem it with “Join with invite…”."));
  } else if (status == 429) {
    QMessageBox::warning(window_, QStringLiteral("Lost access"),
                         QStringLiteral("Too many requests - try again in a minute."));
  } else {
    // Takes every status other than 202 and 429.
    QMessageBox::warning(window_, QStringLiteral("Lost access"),
                         QStringLiteral("Could not send right now - try again in a few minutes."));
  }
}
