// The "Invite created" dialog that shows a minted invite's code once, with
// the join command and the filled message, and the Settings step where the
// message's template is written.
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QVBoxLayout>

#include "admin/admin_helpers.h"
#include "admin/invites/invite_message.h"
#include "admin/invites/invites_tab.h"
#include "common/server_helpers.h"
#include "quillbeck/api_records.h"

namespace {

// Plain text, because a hint may carry a user name: markup characters in it are shown as typed.
QLabel* dialogHint(const QString& text, int topMargin) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setContentsMargins(0, topMargin, 0, 0);
  return label;
}

}  // namespace

// Ends every minting path: create, approve and re-issue. It runs modally and returns once the
// dialog is closed. An empty `name` falls back to the user name in the answer, and an empty
// `email` leaves out the mail button.
void InvitesTab::showInviteCreated(const QString& server, const QJsonObject& answer,
                                   const QString& name, const QString& email) {
  const QString code = answer.value(QStringLiteral("code")).toString();
  const QString user = answer.value(QStringLiteral("user")).toString();
  const QString shownName = name.isEmpty() ? user : name;
  const QString command = inviteJoinCommand(server, code);

  QDialog dialog(this);
  dialog.setWindowTitle(QStringLiteral("Invite created"));
  dialog.setMinimumWidth(560);
  auto* layout = new QVBoxLayout(&dialog);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(12);
  // The title needs rich text for its bold face, so the user name is escaped before it goes in.
  auto* title =
      new QLabel(QStringLiteral("<b>Invite for %1 — shown once</b>").arg(user.toHtmlEscaped()));
  title->setTextFormat(Qt::RichText);
  layout->addWidget(title);
  // Whom the code signs in: a new user, or the account that holds the name.
  quillbeck::InviteCreatedRecord minted;
  QString unread;
  // `newUser` is optional: this tests that the server stated it, not that it is true. When the
  // answer can't be parsed or doesn't say, just this line is left out. The code and user were read
  // from the raw JSON above, so they are still shown.
  if (quillbeck::parseAnswer(answer, minted, unread) && minted.newUser) {
    QLabel* opens = dialogHint(
        QStringLiteral("For ") + quillbeck::inviteOpensText(user, minted.newUser, minted.userRole) +
            (*minted.newUser ? QStringLiteral(".")
                             : QStringLiteral(": whoever redeems it signs in as that user.")),
        0);
    opens->setObjectName(QStringLiteral("inviteOpens"));
    layout->addWidget(opens);
  }
  layout->addWidget(dialogHint(
      QStringLiteral("Copy it now: the code is not stored and can't be shown again."), 0));
  layout->addWidget(new QLabel(QStringLiteral("Invite code")));
  addCopyableLine(&dialog, layout, code, code, true);
  layout->addWidget(dialogHint(
      QStringLiteral("They can paste the code into the client's Join screen, or run:"), 6));
  addCopyableLine(&dialog, layout, command, command, false);
  layout->addWidget(
      dialogHint(QStringLiteral("Message to send (edit the template in Settings):"), 6));
  // Filled once, so the copy field and the mail body hold the same text.
  const QString message = fillInviteTemplate(server, shownName, code, command);
  addCopyableText(&dialog, layout, message);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
  // Close has the reject role, so it is `rejected` that ends the dialog.
  connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  if (!email.isEmpty()) {
    // An ActionRole button does not close the dialog: the code stays in sight after the mail
    // client opens. `email` and `message` are captured by value.
    QPushButton* mail =
        buttons->addButton(QStringLiteral("Open in mail app…"), QDialogButtonBox::ActionRole);
    connect(mail, &QPushButton::clicked, &dialog,
            [email, message] { openInviteMail(email, message); });
  }
  layout->addWidget(buttons);
  dialog.exec();
}

// Returns a scroll area without a parent, so the caller has to take ownership. There is no save
// button: each change of the text is written to the settings at once.
QWidget* InvitesTab::buildSettingsInvites() {
  auto* scroll = new QScrollArea;
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  auto* content = new QWidget;
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(24, 18, 24, 24);
  layout->setSpacing(10);
  auto* intro = new QLabel(
      QStringLiteral("The message offered for copy after you create an invite (for email or "
                     "Slack). Placeholders: {name}, {code}, {server}, {command}, {link}."));
  intro->setWordWrap(true);
  layout->addWidget(intro);

  // The editor belongs to the step: its connections use it, never a
  // pointer that outlives it.
  auto* edit = new QPlainTextEdit;
  edit->setObjectName(QStringLiteral("inviteTemplate"));
  edit->setFixedHeight(200);
  // Loaded before the connection below is made. The other way round, just opening this step would
  // fire textChanged and store the built-in template as if the admin had written it.
  edit->setPlainText(
      QSettings().value(QLatin1String(kInviteTemplateKey), defaultInviteTemplate()).toString());
  connect(edit, &QPlainTextEdit::textChanged, edit,
          [edit] { QSettings().setValue(QLatin1String(kInviteTemplateKey), edit->toPlainText()); });
  layout->addWidget(edit);

  auto* resetRow = new QHBoxLayout;
  auto* reset = new QPushButton(QStringLiteral("Reset to default"));
  // Setting the text fires textChanged, so the default is also stored, replacing the admin's
  // template.
  connect(reset, &QPushButton::clicked, edit,
          [edit] { edit->setPlainText(defaultInviteTemplate()); });
  resetRow->addWidget(reset);
  resetRow->addStretch();
  layout->addLayout(resetRow);
  layout->addStretch();
  scroll->setWidget(content);
  return scroll;
}
