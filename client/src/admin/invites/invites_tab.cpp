// The Invites tab: pending access requests above the outstanding invites,
// the selected entry's page and toolbar, and the actions that mint, approve,
// decline, revoke and re-issue. Every minted invite ends in the "Invite
// created" dialog. Requesters have no account, so what they typed is shown
// as plain text only.
#include "admin/invites/invites_tab.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSpinBox>
#include <QToolBar>
#include <QVBoxLayout>
#include <algorithm>

#include "admin/admin_helpers.h"
#include "admin/invites/invite_message.h"
#include "admin/people/people_helpers.h"
#include "common/server_helpers.h"
#include "quillbeck/api_client.h"
#include "ui/small_widgets.h"
#include "ui/theme.h"

namespace {

// Marks the row keys of access requests. Requests and invites share one list, and the page and
// toolbar tell them apart by this prefix alone, so an invite id must not start with it.
const QString kRequestPrefix = QStringLiteral("req:");

QLabel* mutedHint(const QString& text) {
  QLabel* label = makeAdminFactLine(text);
  label->setContentsMargins(0, 8, 0, 0);
  return label;
}

QString memberText(const QJsonObject& record, const char* key) {
  return record.value(QLatin1String(key)).toString();
}

// What a listed invite opens, and why it can no longer be redeemed when the
// name has changed hands: one line of its page; empty when the server does
// not say.
QString inviteOpensLine(const quillbeck::InviteRecord& invite) {
  // `newUser` is optional, and this tests whether it is set, not its value. The dereferences below
  // rely on this return.
  if (!invite.newUser) return QString();
  const QString name = QStringLiteral("'%1'").arg(invite.user);
  const QString opens = QStringLiteral("For ") +
                        quillbeck::inviteOpensText(invite.user, invite.newUser, invite.userRole);
  // Tested before the deleted-account case, so a name that has passed to somebody else gets this
  // explanation even when the role is empty. The advice differs: an invite for a new user can be
  // re-issued under another name, one for an existing account can only be revoked.
  if (invite.nameTaken) {
    return opens + QStringLiteral(". ") + name +
           (*invite.newUser ? QStringLiteral(" now belongs to another user, so this invite can't "
                                             "be redeemed: re-issue it under another name.")
                            : QStringLiteral(" now belongs to another user than the one it was "
                                             "made for, so it can't be redeemed: revoke it."));
  }
  // An invite for an existing account that comes without a role is read as one whose account is
  // gone.
  if (!*invite.newUser && invite.userRole.isEmpty()) {
    return opens + QStringLiteral(". ") + name +
           QStringLiteral(" was deleted since, so this invite can't be redeemed: revoke it.");
  }
  if (!*invite.newUser) {
    return opens + QStringLiteral(": whoever redeems it signs in as that user.");
  }
  return opens + QStringLiteral(".");
}

}  // namespace

// The four members are shortcuts to the base skeleton's widgets, not widgets of their own. A
// change of row runs populateAdminInvites, which rebuilds the page and then the toolbar, so both
// follow the selection.
InvitesTab::InvitesTab(AdminPage& page_) : RecordTab(page_, 200, 8) {
  adminInvitesList = record.list;
  adminInvitesToolbar = record.toolbar;
  adminInvitePage = record.page;
  adminInvitePageLayout = record.pageLayout;
  connect(adminInvitesList, &QListWidget::currentRowChanged, this,
          &InvitesTab::populateAdminInvites);
  addListCreateButton(record.column, QStringLiteral("+ Create invite"), this,
                      [this] { adminCreateInvite(); });
}

// Reads the two lists one after the other and shows them together: the second read starts in the
// first one's callback, and the rows are replaced once both have arrived. `inviteList` is captured
// by value because the reference belongs to the first callback, which has returned by then.
void InvitesTab::refreshAdminInvites() {
  readList<quillbeck::InviteListRecord>(
      quillbeck::api::invites(), [this](const quillbeck::InviteListRecord& inviteList) {
        readList<quillbeck::AccessRequestListRecord>(
            quillbeck::api::accessRequests(),
            [this, inviteList](const quillbeck::AccessRequestListRecord& requestList) {
              showInvites(inviteList, requestList);
            });
      });
}

// Replaces rows and records together, so that a row's key finds its record in the matching map.
// The invites are copied first because the answer is const and they need sorting; requests keep
// the server's order.
void InvitesTab::showInvites(const quillbeck::InviteListRecord& inviteList,
                             const quillbeck::AccessRequestListRecord& requestList) {
  QList<quillbeck::InviteRecord> invites = inviteList.invites;
  std::sort(invites.begin(), invites.end(), lessByExpiry);
  reloadList([&] {
    adminInviteRecords.clear();
    adminRequestRecords.clear();
    for (const quillbeck::AccessRequestRecord& request : requestList.requests) {
      // The prefixed key is used for both the row and the map, so listedRequest takes a row's key
      // as it is. Calls to the server use the bare `request.id` instead.
      const QString key = kRequestPrefix + request.id;
      adminRequestRecords.insert(key, request);
      addListRow(request.name, key)->setData(Qt::UserRole + 2, QStringLiteral("request"));
    }
    for (const quillbeck::InviteRecord& invite : invites) {
      adminInviteRecords.insert(invite.id, invite);
      // The note beside the name is worked out here, at reload time, so "1 day left" does not
      // change until the list is read again.
      addListRow(invite.user, invite.id)
          ->setData(Qt::UserRole + 2, inviteExpiryText(invite.expiresAt, invite.expired));
    }
  });
}

// Rebuilds the page for the current row: a hint when there is none, otherwise a request or an
// invite, chosen by the key's prefix. Both the early exit and the normal end update the toolbar,
// so that its actions match the page.
void InvitesTab::populateAdminInvites() {
  if (!adminInvitePageLayout) return;
  clearAdminPage(adminInvitePageLayout);
  const QListWidgetItem* item = adminInvitesList->currentItem();
  if (!item) {
    // No current row can mean two things: the list is empty, which offers the create link, or it
    // has rows and none is selected, which shows plain advice without a link.
    auto* label = new QLabel(adminInvitesList->count() == 0
                                 ? QStringLiteral("No outstanding invites — <a href='create' "
                                                  "style='%1'>Create invite</a>.")
                                       .arg(linkStyle())
                                 : QStringLiteral("Select an invite."));
    label->setTextFormat(Qt::RichText);
    label->setWordWrap(true);
    // "create" is not an address to open. With external links off, a click arrives as
    // linkActivated and opens the create dialog instead.
    label->setOpenExternalLinks(false);
    connect(label, &QLabel::linkActivated, this, [this] { adminCreateInvite(); });
    adminInvitePageLayout->addWidget(label);
    adminInvitePageLayout->addStretch();
    updateAdminInviteToolbar();
    return;
  }
  const QString key = item->data(Qt::UserRole).toString();
  if (key.startsWith(kRequestPrefix)) {
    const quillbeck::AccessRequestRecord* listed = listedRequest(key);
    // A key without a record gives an empty record, so the page shows blank fields rather than
    // following a null pointer.
    const quillbeck::AccessRequestRecord record =
        listed ? *listed : quillbeck::AccessRequestRecord();
    adminInvitePageLayout->addWidget(
        makeAdminPageTitle(QStringLiteral("Access request from %1").arg(record.name)));
    adminInvitePageLayout->addWidget(makeAdminFactLine(
        QStringLiteral("Email: %1\nRequested: %2%3")
            .arg(record.email, record.createdAt,
                 record.userExists ? QStringLiteral("\nA user with this name already exists.")
                                   : QString())));
    const QString& message = record.message;
    if (!message.isEmpty()) {
      auto* note = new QLabel(message);
      note->setTextFormat(Qt::PlainText);
      note->setWordWrap(true);
      note->setContentsMargins(0, 8, 0, 0);
      adminInvitePageLayout->addWidget(note);
    }
    adminInvitePageLayout->addWidget(
        mutedHint(QStringLiteral("Approve mints an invite for this name (member, 14 days) and "
                                 "opens a mail to them with the code. Decline just removes the "
                                 "request.")));
  } else {
    const quillbeck::InviteRecord* listed = listedInvite(key);
    const quillbeck::InviteRecord record = listed ? *listed : quillbeck::InviteRecord();
    adminInvitePageLayout->addWidget(
        makeAdminPageTitle(QStringLiteral("Invite for %1").arg(record.user)));
    const QString opens = inviteOpensLine(record);
    if (!opens.isEmpty()) {
      QLabel* line = makeAdminFactLine(opens);
      line->setObjectName(QStringLiteral("inviteOpens"));
      // Mirrors the two cases in which inviteOpensLine says the invite can't be redeemed, and has
      // to change along with them. value_or(true) keeps an unstated `newUser` out: false with an
      // empty role is coloured as an error, unset with an empty role is not.
      const bool unusable =
          record.nameTaken || (!record.newUser.value_or(true) && record.userRole.isEmpty());
      if (unusable) line->setStyleSheet(QStringLiteral("color:%1;").arg(errorColour()));
      adminInvitePageLayout->addWidget(line);
    }
    const QStringList& groups = record.groups;
    adminInvitePageLayout->addWidget(makeAdminFactLine(
        QStringLiteral("Groups: %1\nExpires: %2%3\nInvite id: %4")
            .arg(groups.isEmpty() ? QStringLiteral("None") : groups.join(QStringLiteral(", ")),
                 record.expiresAt, record.expired ? QStringLiteral("  (expired)") : QString(),
                 record.id)));
    adminInvitePageLayout->addWidget(
        mutedHint(QStringLiteral("The one-time code is shown only when the invite is created — "
                                 "it can't be retrieved later. If it was lost, revoke this invite "
                                 "and create a new one.")));
  }
  adminInvitePageLayout->addStretch();
  updateAdminInviteToolbar();
}

// Rebuilds the actions from scratch for the current row. Approve and Decline capture a copy of the
// request, and Revoke a copy of the key, so they act on the entry the toolbar was built for.
// Re-issue looks up the current row when it is clicked.
void InvitesTab::updateAdminInviteToolbar() {
  if (!adminInvitesToolbar) return;
  adminInvitesToolbar->clear();
  QListWidgetItem* item = adminInvitesList ? adminInvitesList->currentItem() : nullptr;
  const QString key = item ? item->data(Qt::UserRole).toString() : QString();
  if (key.startsWith(kRequestPrefix)) {
    const quillbeck::AccessRequestRecord* listed = listedRequest(key);
    const quillbeck::AccessRequestRecord request =
        listed ? *listed : quillbeck::AccessRequestRecord();
    addToolbarAction(QStringLiteral("Approve"), true,
                     [this, request] { adminApproveRequest(request); });
    addToolbarAction(QStringLiteral("Decline"), true,
                     [this, request] { adminDeclineRequest(request); });
    return;
  }
  // The `item` pointer doubles as the enabled flag: without a selection the two invite actions are
  // shown but disabled, and `key` is empty.
  addToolbarAction(QStringLiteral("Revoke invite"), item, [this, key] { adminRevokeInvite(key); });
  addToolbarAction(QStringLiteral("Re-issue invite"), item, [this] {
    if (adminInvitesList) adminReissueInvite(adminInvitesList->currentItem());
  });
}

// Points into `adminInviteRecords`, so the result must not be kept across a reload, which clears
// that map. Callers check for null. listedRequest works the same way.
const quillbeck::InviteRecord* InvitesTab::listedInvite(const QString& key) const {
  return findListed(adminInviteRecords, key);
}

const quillbeck::AccessRequestRecord* InvitesTab::listedRequest(const QString& key) const {
  return findListed(adminRequestRecords, key);
}

// The shared path of create and approve. A failure is reported under the title `words`, and only
// while the console still shows the server asked. On success the reload is started first and
// `minted` runs after it; both callers open a modal dialog there, so the reload is requested
// without waiting for that dialog to close.
void InvitesTab::adminMint(const QString& words, const quillbeck::ApiRequest& route,
                           Answered minted) {
  page.adminCall(route, this, [this, words, minted](const AdminAnswer& answer) {
    const bool shown = page.shows(answer.server);
    if (!answer.ok) {
      if (shown) page.adminError(words, answer.json, answer.status);
      return;
    }
    // A minted invite is shown whichever server the console shows now: its
    // code exists only in this answer.
    if (shown) refreshAdminInvites();
    minted(answer);
  });
}

// Collects what the dialog needs in two steps, first the users with their roles, then the group
// names, and opens it in the last callback. If the console has moved to another server by the time
// the users arrive, the dialog is not opened.
void InvitesTab::adminCreateInvite() {
  // Given while the console still works on the server asked (or still has
  // none, when the dialog opens without any user).
  page.adminCall(quillbeck::api::users(), this, [this](const AdminAnswer& got) {
    if (got.server != page.server()) return;
    quillbeck::UserListRecord list;
    QString error;
    KnownUsers users;
    // A failed read does not stop the invite; it is remembered in `users.read`. The dialog then
    // makes no statement about the typed name, and the request goes out without "new_user".
    users.read = quillbeck::readAnswer(got, QString(), list, error);
    for (const quillbeck::UserRecord& user : list.users) {
      users.names << user.name;
      users.roles.insert(user.name, user.role);
    }
    page.adminGroupNames(
        this, [this, users](const QStringList& groupNames) { createInvite(users, groupNames); });
  });
}

// Runs the dialog modally, then builds the request from its fields and hands it to adminMint.
// Nothing is sent when the dialog is cancelled or the name is blank. `groupNames` is taken by
// value because it is sorted here.
void InvitesTab::createInvite(const KnownUsers& users, QStringList groupNames) {
  QDialog dialog(this);
  dialog.setWindowTitle(QStringLiteral("Create invite"));
  dialog.setMinimumWidth(500);
  auto* layout = new QVBoxLayout(&dialog);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(12);
  auto* intro = new QLabel(QStringLiteral("Mint a single-use invite for <b>%1</b>. The person "
                                          "redeems it once to join; a new or existing user name "
                                          "is fine.")
                               .arg(displayServerUrl(adminServer).toHtmlEscaped()));
  intro->setTextFormat(Qt::RichText);
  intro->setWordWrap(true);
  layout->addWidget(intro);

  layout->addWidget(new QLabel(QStringLiteral("User")));
  auto* user = new QComboBox;
  user->setObjectName(QStringLiteral("inviteUser"));
  user->setEditable(true);
  user->addItems(users.names);
  // Filling an empty combo box selects its first entry. Without this reset the dialog would open
  // with an existing user already chosen, and one click could mint an invite for that account.
  user->setCurrentIndex(-1);
  user->setEditText(QString());
  layout->addWidget(user);
  // Whom the invite will sign in, as the name is typed: the account that
  // holds it, with its role, or a new user.
  auto* userNote = new QLabel;
  userNote->setObjectName(QStringLiteral("inviteUserNote"));
  userNote->setTextFormat(Qt::PlainText);
  userNote->setWordWrap(true);
  layout->addWidget(userNote);
  // The lookup is exact after trimming. With "anna" listed as an admin, " anna " is described as
  // an existing user (admin), while "Anna" is described as a new user. The note is blank for an
  // empty name or when the users could not be read, since neither statement would have a basis.
  const auto describe = [users, userNote](const QString& typed) {
    const QString name = typed.trimmed();
    if (name.isEmpty() || !users.read) {
      userNote->clear();
    } else if (users.roles.contains(name)) {
      userNote->setText(QStringLiteral("'%1' is an existing user (%2): whoever redeems the invite "
                                       "signs in as that user.")
                            .arg(name, users.roles.value(name)));
    } else {
      userNote->setText(
          QStringLiteral("A new user '%1' (member) is made when the invite is redeemed.")
              .arg(name));
    }
  };
  connect(user, &QComboBox::editTextChanged, userNote, describe);
  describe(QString());

  auto* form = new QFormLayout;
  form->setContentsMargins(0, 0, 0, 0);
  auto* displayName = new QLineEdit;
  displayName->setObjectName(QStringLiteral("inviteDisplayName"));
  displayName->setPlaceholderText(QStringLiteral("optional"));
  form->addRow(QStringLiteral("Display name"), displayName);
  auto* email = new QLineEdit;
  email->setObjectName(QStringLiteral("inviteEmail"));
  email->setPlaceholderText(QStringLiteral("optional"));
  form->addRow(QStringLiteral("Email"), email);
  layout->addLayout(form);

  auto* groupsHint =
      new QLabel(QStringLiteral("Groups (decide which channels they auto-subscribe to):"));
  groupsHint->setWordWrap(true);
  layout->addWidget(groupsHint);
  auto* groups = new QListWidget;
  groups->setObjectName(QStringLiteral("inviteGroups"));
  groups->setMaximumHeight(140);
  std::sort(groupNames.begin(), groupNames.end());
  for (const QString& name : groupNames) {
    auto* item = new QListWidgetItem(name, groups);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    // The checkable flag alone draws no box; the item needs a check state as well.
    item->setCheckState(Qt::Unchecked);
  }
  layout->addWidget(groups);

  auto* daysRow = new QHBoxLayout;
  daysRow->addWidget(new QLabel(QStringLiteral("Valid for")));
  auto* days = new QSpinBox;
  days->setObjectName(QStringLiteral("inviteDays"));
  days->setRange(1, 365);
  days->setValue(7);
  days->setSuffix(QStringLiteral(" days"));
  daysRow->addWidget(days);
  daysRow->addStretch();
  layout->addLayout(daysRow);
  layout->addWidget(dialogButtons(&dialog, QStringLiteral("Create invite")));
  // The dialog lives on the stack and owns the fields, so they can still be read after exec()
  // returns, until this function ends.
  if (dialog.exec() != QDialog::Accepted) return;

  // Trimmed as in `describe`, so the name sent is the one the note spoke of.
  const QString userName = user->currentText().trimmed();
  if (userName.isEmpty()) return;
  QStringList checked;
  for (int i = 0; i < groups->count(); ++i)
    if (groups->item(i)->checkState() == Qt::Checked) checked << groups->item(i)->text();
  const QString shownName = displayName->text().trimmed();
  const QString address = email->text().trimmed();
  // The checked groups travel as one comma-separated text, "dev,qa" for two of them, and as an
  // empty text when none is checked.
  quillbeck::ApiRequest route = quillbeck::api::createInvite(
      userName, checked.join(QLatin1Char(',')), QString::number(days->value()));
  // A reference into `route`, so what is appended below goes out with the request. Optional fields
  // left blank are not sent at all.
  AdminQuery& query = route.query;
  if (!shownName.isEmpty()) query.append({QStringLiteral("display_name"), shownName});
  if (!address.isEmpty()) query.append({QStringLiteral("email"), address});
  // A name nobody held when the dialog opened is for a new user: should
  // someone take it meanwhile, the server refuses rather than invite them.
  if (users.read && !users.roles.contains(userName))
    query.append({QStringLiteral("new_user"), QStringLiteral("1")});

  // The empty last argument leaves the mail button out of the dialog: a typed address goes to the
  // server with the request, and the message is there to copy.
  adminMint(QStringLiteral("Create invite"), route, [this, shownName](const AdminAnswer& answer) {
    showInviteCreated(answer.server, answer.json, shownName, QString());
  });
}

// Mints through adminMint without choosing groups or days here: both optional arguments stay
// empty. The name in the message comes from the request, but the mail address comes from the
// answer; if the answer has none, the dialog has no mail button.
void InvitesTab::adminApproveRequest(const quillbeck::AccessRequestRecord& request) {
  adminMint(QStringLiteral("Approve request"),
            quillbeck::api::approveAccessRequest(request.id, {}, {}),
            [this, request](const AdminAnswer& answer) {
              showInviteCreated(answer.server, answer.json, request.name,
                                memberText(answer.json, "email"));
            });
}

// Works with the request's own id, not the prefixed key of its row. The list is reloaded from
// adminChange's callback, not straight after sending.
void InvitesTab::adminDeclineRequest(const quillbeck::AccessRequestRecord& request) {
  if (!confirmAction(this, QStringLiteral("Decline request"),
                     QStringLiteral("Decline the access request from %1? They are not notified.")
                         .arg(request.name),
                     QStringLiteral("Decline")))
    return;
  page.adminChange(QStringLiteral("Decline request"),
                   quillbeck::api::declineAccessRequest(request.id), this,
                   [this] { refreshAdminInvites(); });
}

void InvitesTab::adminRevokeInvite(const QString& id) {
  // The toolbar passes an empty key when no row is selected; nothing is asked or sent then.
  if (id.isEmpty()) return;
  if (!confirmAction(this, QStringLiteral("Revoke invite"),
                     QStringLiteral("Revoke this invite? Its code stops working immediately. "
                                    "Anyone who already joined keeps their access."),
                     QStringLiteral("Revoke invite")))
    return;
  page.adminChange(QStringLiteral("Revoke invite"), quillbeck::api::revokeInvite(id), this,
                   [this] { refreshAdminInvites(); });
}

// Resolves the row to its record at the moment of the click. A missing row, or a key that is no
// listed invite, such as a request's, ends here without a message.
void InvitesTab::adminReissueInvite(QListWidgetItem* item) {
  if (!item) return;
  const quillbeck::InviteRecord* listed = listedInvite(item->data(Qt::UserRole).toString());
  if (!listed) return;
  // Copied out: the record goes away with the reload below.
  reissueInvite(page.server(), *listed, listed->user);
}

// Mints a replacement that carries over the old invite's groups, email, display name and length of
// validity. `user` is separate from `old.user` because a retry may use another name, and `server`
// is passed along so that a retry goes to the server that holds the old invite, even if the
// console has switched since.
void InvitesTab::reissueInvite(const QString& server, const quillbeck::InviteRecord& old,
                               const QString& user) {
  quillbeck::ApiRequest route = quillbeck::api::createInvite(user, {}, {});
  AdminQuery& query = route.query;
  // The full span is granted again, not the time left: an invite made for 14 days that has 2 left
  // asks for 14.
  query.append(
      {QStringLiteral("days"), QString::number(reissueDays(old.createdAt, old.expiresAt))});
  if (!old.groups.isEmpty())
    query.append({QStringLiteral("groups"), old.groups.join(QLatin1Char(','))});
  if (!old.email.isEmpty()) query.append({QStringLiteral("email"), old.email});
  if (!old.displayName.isEmpty()) query.append({QStringLiteral("display_name"), old.displayName});
  // The server makes the new invite for whom the old one was for (the same
  // user, or a new one) and revokes the old one in the same step; an invite
  // redeemed or revoked meanwhile is not handed out again.
  query.append({QStringLiteral("replaces"), old.id});

  const QString words = QStringLiteral("Re-issue invite");
  // `old` is captured by value: the answer arrives after the caller's record may have been
  // replaced by a reload, and it is still needed for the revoke, the dialog and a retry.
  page.adminCallOn(server, route, this, [this, words, old](const AdminAnswer& minted) {
    const bool shown = page.shows(minted.server);
    if (minted.ok) {
      // A server that does not say what the invite opens did not take the
      // old one's place either: it is revoked here.
      if (!minted.json.contains(QStringLiteral("new_user"))) {
        // Goes to the server that answered, which need not be the one shown now. The empty
        // callback means the outcome of this revoke is not reported.
        page.adminCallOn(minted.server, quillbeck::api::revokeInvite(old.id), this,
                         [](const AdminAnswer&) {});
      }
      if (shown) refreshAdminInvites();
      // Its code exists only in this answer.
      showInviteCreated(minted.server, minted.json, old.displayName, old.email);
      return;
    }
    // Unlike a new code, a refusal holds nothing that would be lost, so it is dropped once the
    // console shows another server.
    if (!shown) return;
    // Reloaded on failure too, since the refusal may mean that the old invite was redeemed or
    // revoked and its row is out of date.
    refreshAdminInvites();
    // An invite for a new user whose name was taken meanwhile is made
    // again under a name the admin picks; never for whoever holds it now.
    if (minted.status == 409 && old.newUser.value_or(false)) {
      // Say "bob" is refused with 409: the dialog shows the server's reason, the admin types
      // "bob2", and the call is repeated with the same `old`, so "replaces" still names the
      // original invite. Another 409 asks again; an empty name ends the loop and leaves the old
      // invite as it is.
      const QString other = askReissueName(minted.json.value(QStringLiteral("error")).toString());
      if (!other.isEmpty()) reissueInvite(minted.server, old, other);
      return;
    }
    // Reached by other failures, and by a 409 for an invite that is for an existing user or
    // doesn't say whom it is for: those are never moved to another name.
    page.adminError(words, minted.json, minted.status);
  });
}

// Returns the trimmed name, or an empty text both for a cancelled dialog and for a blank field;
// the caller gives up in either case.
QString InvitesTab::askReissueName(const QString& refusal) {
  QDialog dialog(this);
  dialog.setWindowTitle(QStringLiteral("Re-issue invite"));
  dialog.setMinimumWidth(460);
  auto* layout = new QVBoxLayout(&dialog);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(12);
  auto* why =
      new QLabel(refusal + QStringLiteral("\n\nRe-issue it as an invite for a new user under "
                                          "another name:"));
  // The refusal is the server's text and is shown literally. Plain text also keeps the blank line
  // before the question, which rich text would collapse.
  why->setTextFormat(Qt::PlainText);
  why->setWordWrap(true);
  layout->addWidget(why);
  auto* name = new QLineEdit;
  name->setObjectName(QStringLiteral("reissueName"));
  layout->addWidget(name);
  layout->addWidget(dialogButtons(&dialog, QStringLiteral("Re-issue invite")));
  if (dialog.exec() != QDialog::Accepted) return QString();
  return name->text().trimmed();
}
