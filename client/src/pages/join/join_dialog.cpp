// Joining a server with an invite: the "Join a server" dialog, the sign-on
// probe while the address is typed and the redemption of the code.
#include "pages/join/join_dialog.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFormLayout>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>

#include "common/server_helpers.h"
#include "pages/join/invite_text.h"
#include "quillbeck/api_client.h"
#include "quillbeck/api_records.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"
#include "quillbeck/same_server.h"

namespace {

constexpr int kProbeDebounceMs = 600;
constexpr int kProbeTimeoutMs = 8000;
constexpr int kSignInChosen = 2;

bool isHiddenCharacter(QChar c) {
  switch (c.category()) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
      return true;
    default:
      return false;
  }
}

}  // namespace

QString JoinDialog::visibleAddress(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (const QChar c : text) {
    if (isHiddenCharacter(c)) {
      out += QStringLiteral("\\u") +
             QString::number(c.unicode(), 16).toUpper().rightJustified(4, QLatin1Char('0'));
    } else {
      out += c;
    }
  }
  return out;
}

JoinDialog::JoinDialog(const ClientContext& context, QWidget* parent)
    : QDialog(parent), ctx(context) {
  setWindowTitle(QStringLiteral("Join a server"));
  setMinimumWidth(560);
  QFormLayout* form = serverDialogForm(this);
  auto* intro = new QLabel(
      QStringLiteral("Paste the invite you were sent. This connects this machine to the server "
                     "and starts following the builds you've been given access to."));
  intro->setWordWrap(true);
  form->addRow(intro);
  serverEdit = new QLineEdit;
  serverEdit->setObjectName(QStringLiteral("serverUrl"));
  serverEdit->setPlaceholderText(
      QStringLiteral("https://builds.example.com  (or paste the whole line from your mail)"));
  form->addRow(QStringLiteral("Server URL"), serverEdit);
  codeEdit = new QLineEdit;
  codeEdit->setObjectName(QStringLiteral("inviteCode"));
  codeEdit->setPlaceholderText(QStringLiteral("the invite code from your invitation"));
  form->addRow(QStringLiteral("Invite code"), codeEdit);
  checking = new QLabel(QStringLiteral("Checking the server…"));
  checking->hide();
  form->addRow(checking);
  ssoHint = new QLabel(
      QStringLiteral("<b>This server uses single sign-on.</b> Sign in with your organisation "
                     "account (your browser opens the company sign-in) - or, if you were sent an "
                     "invite, enter its code above and Join."));
  ssoHint->setTextFormat(Qt::RichText);
  ssoHint->setWordWrap(true);
  ssoHint->hide();
  form->addRow(ssoHint);
  ssoButton = new QPushButton(QStringLiteral("Sign in with your organisation…"));
  ssoButton->hide();
  form->addRow(ssoButton);
  form->addRow(QStringLiteral("Install location"),
               installRootField(this, QStringLiteral("Choose where builds download"), rootEdit));
  lineNote = new QLabel;
  lineNote->setObjectName(QStringLiteral("joinLineNote"));
  lineNote->setWordWrap(true);
  lineNote->setTextFormat(Qt::PlainText);
  lineNote->hide();
  form->addRow(lineNote);
  machineEdit = new QLineEdit(QHostInfo::localHostName());
  machineEdit->setObjectName(QStringLiteral("machineName"));
  form->addRow(QStringLiteral("This machine's name"), machineEdit);
  QDialogButtonBox* buttons = dialogButtons(this, QStringLiteral("Join"));
  joinButton = buttons->button(QDialogButtonBox::Ok);
  form->addRow(buttons);

  debounce = new QTimer(this);
  debounce->setSingleShot(true);
  debounce->setInterval(kProbeDebounceMs);
  auto settle = [this](bool sso) {
    ssoHint->setVisible(sso);
    ssoButton->setVisible(sso);
    codeEdit->setEnabled(true);
    joinButton->setEnabled(true);
    checking->hide();
  };

  connect(serverEdit, &QLineEdit::textChanged, this, [this] {
    ++generation;
    codeEdit->setEnabled(false);
    joinButton->setEnabled(false);
    checking->show();
    debounce->start();
  });
  connect(serverEdit, &QLineEdit::textChanged, this, [this] {
    const QString text = serverEdit->text();
    InviteParts parts;
    if (splitInviteText(text, parts)) {
      takeInviteLine(parts);
      serverEdit->setText(parts.server);
      codeEdit->setText(parts.code);
      return;
    }
    // A direction or control character would make the address read as
    // another one: it is shown as its escape, which Join then refuses.
    const QString shown = visibleAddress(text);
    if (shown != text) serverEdit->setText(shown);
  });
  connect(debounce, &QTimer::timeout, this, [this, settle] {
    const TypedServerUrl typed = typedServerUrl(serverEdit->text());
    if (!typed.valid) {
      settle(false);
      return;
    }
    const int sent = generation;
    boundedApi(ctx, kProbeTimeoutMs)
        .send(typed.url, {}, quillbeck::api::ssoStatus(), QStringLiteral("sign-on check"), this,
              [this, sent, settle](const quillbeck::ApiAnswer& answer) {
                if (generation != sent) return;
                quillbeck::SsoStatusRecord status;
                QString error;
                settle(
                    quillbeck::readAnswer(answer, QStringLiteral("sign-on check"), status, error) &&
                    status.enabled);
              });
  });
  connect(ssoButton, &QPushButton::clicked, this, [this] { done(kSignInChosen); });
}

void JoinDialog::takeInviteLine(const InviteParts& parts) {
  if (!parts.machine.isEmpty()) machineEdit->setText(parts.machine);
  lineNote->hide();
  if (parts.installRoot.isEmpty()) return;
  if (isInstallRootPlaceholder(parts.installRoot)) {
    lineNote->setText(QStringLiteral("The pasted line's install root %1 stands for a folder of "
                                     "your choice: it was not taken. Choose the install location "
                                     "above, or leave it empty for the default.")
                          .arg(parts.installRoot));
    lineNote->show();
    return;
  }
  // The line is written for a shell, which would put the home folder for
  // a leading "~".
  QString root = parts.installRoot;
  if (root == QStringLiteral("~")) {
    root = QDir::homePath();
  } else if (root.startsWith(QStringLiteral("~/"))) {
    root = QDir::homePath() + root.mid(1);
  }
  rootEdit->setText(QDir::toNativeSeparators(root));
}

void JoinDialog::fill(const QString& server, const QString& code) {
  if (server.isEmpty()) return;
  serverEdit->setText(server);
  codeEdit->setText(code);
}

void JoinDialog::run() {
  const int result = exec();
  if (result == kSignInChosen) {
    emit signInRequested(serverEdit->text().trimmed(), rootEdit->text().trimmed());
    return;
  }
  if (result == QDialog::Accepted) emit joined(outcome_);
}

void JoinDialog::accept() {
  // The dialog closes only once the server is stored; after any refusal it
  // stays open with what was typed, to be corrected.
  if (joining_) return;
  joining_ = true;
  const bool joined = redeem();
  joining_ = false;
  if (joined) QDialog::accept();
}

bool JoinDialog::redeem() {
  QWidget* owner = this;
  const TypedServerUrl typed = typedServerUrl(serverEdit->text());
  if (!typed.valid) {
    QMessageBox::warning(owner, QStringLiteral("Join a server"),
                         QStringLiteral("Enter a server URL starting with http:// or https://"));
    return false;
  }
  const QString url = typed.url;
  if (url != visibleAddress(url) || url.contains(QLatin1Char('\\'))) {
    QMessageBox::warning(
        owner, QStringLiteral("Join a server"),
        QStringLiteral("The server address holds hidden control characters (shown as \\u…), "
                       "so it may not be the server it appears to be. Check the invite you were "
                       "sent."));
    return false;
  }
  const QString inviteCode = codeEdit->text().trimmed();
  if (inviteCode.isEmpty()) {
    QMessageBox::warning(owner, QStringLiteral("Join a server"),
                         QStringLiteral("Enter your invite code."));
    return false;
  }
  const QString root = absoluteInstallRoot(rootEdit->text());
  const QString machine = machineEdit->text().trimmed().isEmpty() ? QStringLiteral("device")
                                                                  : machineEdit->text().trimmed();
  if (!confirmCredentialOver(owner, url)) return false;

  // The code is the credential: the request carries no token. While the
  // server is asked, a box says so (the request's own bounds end the wait).
  QProgressDialog waiting(owner);
  waiting.setObjectName(QStringLiteral("joinWait"));
  waiting.setWindowTitle(QStringLiteral("Join a server"));
  waiting.setLabelText(
      QStringLiteral("Joining %1…\nWaiting for the server to answer.").arg(displayServerUrl(url)));
  waiting.setCancelButton(nullptr);
  waiting.setRange(0, 0);
  waiting.setMinimumDuration(0);
  waiting.setWindowModality(Qt::WindowModal);
  waiting.show();
  const quillbeck::ApiAnswer answer = ctx.api->call(
      url, {}, quillbeck::api::redeemInvite(inviteCode, machine), QStringLiteral("join"));
  quillbeck::TokenGrantRecord grant;
  QString why;
  if (!quillbeck::readAnswer(answer, QStringLiteral("join"), grant, why)) {
    quillbeck::ErrorRecord refusal;
    QString ignored;
    quillbeck::parseAnswer(answer.json, refusal, ignored);
    // The server's own word when it gave one; without an HTTP answer, what
    // became of the request ("join failed: Connection refused", "join
    // failed: no data from … for 60 s").
    QString text = refusal.error;
    if (text.isEmpty() && answer.ok) {
      text = why;  // an answer that grants nothing
    } else if (text.isEmpty() && answer.status > 0) {
      text = QStringLiteral("Could not join (HTTP %1). Check the server URL and code.")
                 .arg(answer.status);
    } else if (text.isEmpty()) {
      text = answer.error;
    }
    waiting.hide();
    QMessageBox::warning(owner, QStringLiteral("Join a server"), text);
    return false;
  }
  JoinOutcome outcome;
  outcome.server = url;
  outcome.user = grant.user;
  outcome.role = grant.role;
  outcome.channels = grant.channels;
  const QString& token = grant.token;

  // The same server under another address moves here when both prove one
  // identity. An entry whose server cannot tell who it is, and whose
  // subscriptions follow channels of the same names, moves only when the
  // person says it is the same server: this machine does not know.
  waiting.setLabelText(QStringLiteral("Joined %1…\nChecking which servers this machine knows it "
                                      "is.")
                           .arg(displayServerUrl(url)));
  quillbeck::ServerMatch match = matchJoinedServer(ctx, url, grant.channels);
  waiting.hide();
  askWhichAreTheSameServer(owner, QStringLiteral("Join a server"), match);

  // The server's subscriptions take the new token with its entry.
  QString error;
  quillbeck::ServerChanges changes;
  if (!quillbeck::storeJoin(*ctx.config, url, token, root, &error, &match, &changes)) {
    QMessageBox::warning(
        owner, QStringLiteral("Join a server"),
        QStringLiteral("Joined, but the config could not be saved (%1). Save your token: %2")
            .arg(error, token));
    // The code is spent: there is nothing left to correct in the dialog.
    QDialog::reject();
    return false;
  }
  outcome.notes = quillbeck::serverChangeLines(match, changes);
  outcome_ = outcome;
  return true;
}
