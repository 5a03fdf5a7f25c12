// What the Users tab changes: creating a person or a service account, a
// service account's tokens (shown once), a user's role, a publisher's
// channels, the profile, the disabled state and the user's deletion; and
// the role picker of the create and change-role dialogs.
#include "admin/people/user_changes.h"

#include <QButtonGroup>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "admin/admin_helpers.h"
#include "admin/admin_tab.h"
#include "admin/changed_meanwhile.h"
#include "admin/people/checklists.h"
#include "admin/people/people_helpers.h"
#include "quillbeck/api_client.h"
#include "ui/small_widgets.h"

namespace {

// An OK / Cancel button box whose OK button reads `okText`, wired to the
// dialog.
QDialogButtonBox* okCancelButtons(QDialog* dialog, const QString& okText) {
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  buttons->button(QDialogButtonBox::Ok)->setText(okText);
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  return buttons;
}

// A modal dialog with the title, the minimum width and a vertical layout
// of margins 20 and spacing 12.
QVBoxLayout* dialogColumn(QDialog& dialog, const QString& title, int minimumWidth) {
  dialog.setWindowTitle(title);
  dialog.setMinimumWidth(minimumWidth);
  auto* layout = new QVBoxLayout(&dialog);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(12);
  return layout;
}

}  // namespace

QString selectedRole(const QButtonGroup* group) {
  const QAbstractButton* checked = group ? group->checkedButton() : nullptr;
  return checked ? checked->property("role").toString() : QStringLiteral("member");
}

namespace {

// The "Token created" dialog that shows a new token once.
void showTokenCreated(AdminTab& tab, const QString& user, const QString& tokenName,
                      const quillbeck::TokenCreatedRecord& created);

}  // namespace

namespace {

// Appends "Role:" and one radio button per role (with "Service (CI)" when
// asked) to the layout; the button of `role` starts checked.
QButtonGroup* addRolePicker(QBoxLayout* parent, const QString& role, bool withService) {
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel(QStringLiteral("Role:")));
  auto* group = new QButtonGroup(parent->parentWidget());
  group->setExclusive(true);
  QList<QPair<QString, QString>> choices = {
      {QStringLiteral("Member"), QStringLiteral("member")},
      {QStringLiteral("Admin"), QStringLiteral("admin")},
      {QStringLiteral("Publisher"), QStringLiteral("publisher")}};
  if (withService) choices << qMakePair(QStringLiteral("Service (CI)"), QStringLiteral("service"));
  for (int i = 0; i < choices.size(); ++i) {
    auto* button = new QRadioButton(choices[i].first);
    button->setProperty("role", choices[i].second);
    if (choices[i].second == QLatin1String("service"))
      button->setToolTip(
          QStringLiteral("A machine identity for your CI: publisher role, tokens only, cannot be "
                         "invited or promoted."));
    group->addButton(button, i);
    button->setChecked(choices[i].second == role);
    row->addWidget(button);
  }
  row->addStretch();
  parent->addLayout(row);
  return group;
}

}  // namespace

void createUserDialog(AdminTab& tab, const std::function<void(const QString&)>& created) {
  QDialog dialog(&tab);
  QVBoxLayout* layout = dialogColumn(dialog, QStringLiteral("Create user"), 500);
  layout->addWidget(new QLabel(QStringLiteral("Name")));
  auto* name = new QLineEdit;
  name->setPlaceholderText(QStringLiteral("letters, digits, - and _"));
  layout->addWidget(name);
  auto* form = new QFormLayout;
  form->setContentsMargins(0, 0, 0, 0);
  auto* displayName = new QLineEdit;
  displayName->setPlaceholderText(QStringLiteral("optional"));
  form->addRow(QStringLiteral("Display name"), displayName);
  auto* email = new QLineEdit;
  email->setPlaceholderText(QStringLiteral("optional"));
  form->addRow(QStringLiteral("Email"), email);
  layout->addLayout(form);
  const QButtonGroup* roles = addRolePicker(layout, QStringLiteral("member"), true);
  layout->addWidget(okCancelButtons(&dialog, QStringLiteral("Create")));
  name->setFocus();
  if (dialog.exec() != QDialog::Accepted) return;

  const QString user = name->text().trimmed();
  if (user.isEmpty()) return;
  const QString picked = selectedRole(roles);
  const bool service = picked == QLatin1String("service");
  quillbeck::ApiRequest route =
      quillbeck::api::createUser(user, service ? QStringLiteral("publisher") : picked, service);
  quillbeck::QueryItems& query = route.query;
  const QString shownName = displayName->text().trimmed();
  if (!shownName.isEmpty()) query << qMakePair(QStringLiteral("display_name"), shownName);
  const QString mail = email->text().trimmed();
  if (!mail.isEmpty()) query << qMakePair(QStringLiteral("email"), mail);
  tab.adminPage().adminChange(QStringLiteral("Create user"), route, &tab,
                              [created, user] { created(user); });
}

void createTokenDialog(AdminTab& tab, const QString& user) {
  bool accepted = false;
  const QString tokenName =
      QInputDialog::getText(
          &tab, QStringLiteral("Create token"),
          QStringLiteral("Token name for service account '%1' (e.g. github-main):").arg(user),
          QLineEdit::Normal, QString(), &accepted)
          .trimmed();
  if (!accepted || tokenName.isEmpty()) return;
  tab.adminPage().adminFetch<quillbeck::TokenCreatedRecord>(
      QStringLiteral("Create token"), quillbeck::api::createToken(user, tokenName), &tab,
      [&tab, user, tokenName](const quillbeck::TokenCreatedRecord& created) {
        showTokenCreated(tab, user, tokenName, created);
      });
}

namespace {

void showTokenCreated(AdminTab& tab, const QString& user, const QString& tokenName,
                      const quillbeck::TokenCreatedRecord& created) {
  QDialog dialog(&tab);
  QVBoxLayout* layout = dialogColumn(dialog, QStringLiteral("Token created"), 560);
  auto* intro = new QLabel(
      QStringLiteral("Token '%1' for service account '%2'. It is shown only once - put it into "
                     "your CI's secrets now (e.g. VARN_REGISTER_TOKEN / QUILLBECK_TOKEN).")
          .arg(tokenName, user));
  intro->setTextFormat(Qt::PlainText);
  intro->setWordWrap(true);
  layout->addWidget(intro);
  addCopyableText(&dialog, layout, created.token);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::close);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::close);
  layout->addWidget(buttons);
  dialog.exec();
}

}  // namespace

void sendUserChange(AdminTab& tab, const QString& words, quillbeck::ApiRequest route,
                    const quillbeck::UserRecord& read, const Changed& changed,
                    const std::function<void(const quillbeck::UserRecord&)>& retry) {
  route.ifMatch = read.etag;
  AdminPage& page = tab.adminPage();
  page.adminCall(
      route, &tab, [&tab, &page, words, read, changed, retry](const AdminTab::AdminAnswer& answer) {
        if (!page.shows(answer.server)) return;
        if (answer.ok) {
          changed();
          return;
        }
        if (answer.status != kStaleVersionStatus) {
          page.adminError(words, answer.json, answer.status);
          return;
        }
        // Another console changed the user since it was read: nothing was
        // written. The person learns what changed and gets the edit again on
        // the user as stored now.
        const QString refusal = answer.json.value(QStringLiteral("error")).toString();
        page.adminFetch<quillbeck::UserListRecord>(
            words, quillbeck::api::users(), &tab,
            [&tab, words, read, refusal, changed, retry](const quillbeck::UserListRecord& list) {
              std::optional<quillbeck::UserRecord> fresh;
              for (const quillbeck::UserRecord& user : list.users)
                if (user.name == read.name) fresh = user;
              showChangedMeanwhile(
                  &tab, words, refusal,
                  userChangesMeanwhile(read.name, &read, fresh ? &*fresh : nullptr),
                  fresh ? kOfferedAgain : QString());
              changed();
              if (fresh) retry(*fresh);
            });
      });
}

void changeRoleDialog(AdminTab& tab, const quillbeck::UserRecord& user, Changed changed,
                      const QString& picked) {
  QDialog dialog(&tab);
  QVBoxLayout* layout = dialogColumn(dialog, QStringLiteral("Change role"), 500);
  auto* intro =
      new QLabel(QStringLiteral("Change the role of <b>%1</b>.").arg(user.name.toHtmlEscaped()));
  intro->setTextFormat(Qt::RichText);
  layout->addWidget(intro);
  const QButtonGroup* roles = addRolePicker(layout, picked.isEmpty() ? user.role : picked, false);
  layout->addWidget(okCancelButtons(&dialog, QStringLiteral("Save")));
  if (dialog.exec() != QDialog::Accepted) return;
  // A role this client does not know leaves every choice unticked; saving
  // that must not demote the user to member.
  if (!roles->checkedButton()) return;
  const QString role = selectedRole(roles);
  // The role as read is no change: sending it would only put back what
  // another admin may have changed since.
  if (role == user.role) return;
  sendUserChange(tab, QStringLiteral("Change role"),
                 quillbeck::api::setUserRole(user.name, role, QString()), user, changed,
                 [&tab, changed, role](const quillbeck::UserRecord& fresh) {
                   changeRoleDialog(tab, fresh, changed, role);
                 });
}

void publisherChannelsDialog(AdminTab& tab, const quillbeck::UserRecord& user, Changed changed,
                             const std::optional<QStringList>& wanted) {
  // Saving the allow-list makes the user a publisher: for a user who is
  // not one (any more), that would be a change of role nobody chose here.
  if (!user.role.isEmpty() && user.role != QLatin1String("publisher")) {
    QMessageBox box(QMessageBox::Information, QStringLiteral("Publishes to"),
                    QStringLiteral("'%1' is not a publisher now (their role is %2), so there is "
                                   "no list of channels to change. Nothing was saved. To let "
                                   "them publish, change their role first.")
                        .arg(user.name, user.role),
                    QMessageBox::Ok, &tab);
    box.setTextFormat(Qt::PlainText);
    box.exec();
    return;
  }
  tab.adminPage().adminChannelNames(&tab, [&tab, user, changed,
                                           wanted](const QStringList& channels) {
    QStringList ticked = wanted.value_or(user.channels);
    if (!pickFromChecklist(
            &tab, QStringLiteral("Publishes to"),
            QStringLiteral("Tick the channels <b>%1</b> may push builds to and promote:")
                .arg(user.name.toHtmlEscaped()),
            channels, &ticked))
      return;
    if (ticked == user.channels) return;
    sendUserChange(tab, QStringLiteral("Publishes to"),
                   quillbeck::api::setPublisherChannels(user.name, ticked), user, changed,
                   [&tab, changed, ticked, user](const quillbeck::UserRecord& fresh) {
                     publisherChannelsDialog(tab, fresh, changed,
                                             mergedNames(ticked, user.channels, fresh.channels));
                   });
  });
}

void changeProfileDialog(AdminTab& tab, const QString& user, const quillbeck::UserRecord* listed,
                         Changed changed, const ProfileEdits& edits) {
  const quillbeck::UserRecord record = listed ? *listed : quillbeck::UserRecord();
  QDialog dialog(&tab);
  dialog.setWindowTitle(QStringLiteral("Change profile"));
  dialog.setMinimumWidth(500);
  auto* form = new QFormLayout(&dialog);
  form->setContentsMargins(20, 20, 20, 20);
  form->setSpacing(12);
  auto* intro = new QLabel(
      QStringLiteral("Optional contact details for <b>%1</b>. Leave a field empty to clear it.")
          .arg(user.toHtmlEscaped()));
  intro->setTextFormat(Qt::RichText);
  intro->setWordWrap(true);
  form->addRow(intro);
  auto* displayName = new QLineEdit(edits.displayName.value_or(record.displayName));
  form->addRow(QStringLiteral("Display name"), displayName);
  auto* email = new QLineEdit(edits.email.value_or(record.email));
  form->addRow(QStringLiteral("Email"), email);
  form->addRow(okCancelButtons(&dialog, QStringLiteral("Save")));
  if (dialog.exec() != QDialog::Accepted) return;
  // Only what the person changed is sent, naming the version read: another
  // admin's change of the other field stays.
  ProfileEdits mine;
  const QString newName = displayName->text().trimmed();
  const QString newEmail = email->text().trimmed();
  if (newName != record.displayName) mine.displayName = newName;
  if (newEmail != record.email) mine.email = newEmail;
  if (!mine.displayName && !mine.email) return;
  quillbeck::ApiRequest route = quillbeck::api::setUserProfile(user, newName, newEmail);
  route.query.clear();
  if (mine.displayName) route.query << qMakePair(QStringLiteral("display_name"), newName);
  if (mine.email) route.query << qMakePair(QStringLiteral("email"), newEmail);
  quillbeck::UserRecord read = record;
  read.name = user;
  sendUserChange(tab, QStringLiteral("Change profile"), route, read, changed,
                 [&tab, user, changed, mine](const quillbeck::UserRecord& fresh) {
                   changeProfileDialog(tab, user, &fresh, changed, mine);
                 });
}

void setUserDisabled(AdminTab& tab, const QString& user, bool disable, const QString& version,
                     Changed changed, Changed failed) {
  // Over the user as listed: a user another admin changed since (enabled or
  // disabled, another account under the name) is shown as it is now first.
  tab.adminPage().adminChangeAsRead(
      disable ? QStringLiteral("Disable user") : QStringLiteral("Enable user"),
      quillbeck::api::setUserDisabled(user, disable), version,
      QStringLiteral("Nothing was changed. The list shows the user as it is now."), &tab, changed,
      failed, AdminPage::userCheck(user));
}

void deleteUserDialog(AdminTab& tab, const QString& user, const QString& version, Changed changed) {
  if (!confirmAction(&tab, QStringLiteral("Delete user"),
                     QStringLiteral("Delete user '%1'? This removes the user and all of their "
                                    "tokens. Installed files are unaffected.")
                         .arg(user),
                     QStringLiteral("Delete user")))
    return;
  // Only the user the person saw goes: a user another admin changed since
  // (a new role, another account under the name) stays.
  tab.adminPage().adminChangeAsRead(
      QStringLiteral("Delete user"), quillbeck::api::deleteUser(user), version,
      QStringLiteral("Nothing was deleted. The list shows the user as it is now."), &tab, changed,
      nullptr, AdminPage::userCheck(user));
}
