// The Users tab: the server's users on the left with their service-account,
// "you" and disabled marks, the selected user's page on the right with what
// can be changed about it, and a toolbar with the same actions.
#include "admin/people/users_tab.h"

#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QToolBar>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>

#include "admin/admin_helpers.h"
#include "admin/people/checklists.h"
#include "admin/people/people_helpers.h"
#include "admin/people/user_changes.h"
#include "common/hosted_service.h"
#include "ui/painted_icons.h"
#include "ui/small_widgets.h"
#include "ui/theme.h"

namespace {

// Tooltip of the toolbar actions that are refused for the recovery account; the page's rows carry
// shorter notes of their own.
const QString kRecoveryRefusal =
    QStringLiteral("'admin' is the recovery account - it cannot be deleted, disabled or demoted");

// The joined names go into row descriptions, which end up in labels that hold markup. Each name is
// therefore escaped on its own first; a name containing an angle bracket would otherwise be read
// as a tag.
QString escapedJoin(const QStringList& names) {
  QStringList escaped;
  for (const QString& name : names) escaped << name.toHtmlEscaped();
  return escaped.join(QStringLiteral(", "));
}

// The service flag is tested before the role, because a service account is created with the role
// publisher: by its role alone it would be described as an ordinary publisher.
QString userTooltip(const quillbeck::UserRecord& user) {
  QString tip = user.service ? QStringLiteral("Service account (CI): publisher role, tokens only.")
                             : roleDescription(user.role);
  if (user.disabled) tip += QStringLiteral("\n(disabled - all tokens rejected)");
  return tip;
}

// QStringLiteral accepts only a string literal, so each of these macros must expand to one.
QString lostAccessGuideUrl() { return QStringLiteral(QB_LOST_ACCESS_GUIDE_URL); }
QString hostedLostAccessUrl() { return QStringLiteral(QB_HOSTED_LOST_ACCESS_URL); }
QString makerWebDomain() { return QStringLiteral(QB_MAKER_WEB_DOMAIN); }

}  // namespace

// The framed note on the recovery account's page: what the account is for
// and how to get back in on this kind of server.
QLayout* makeRecoveryNote(QObject* context, const QString& server) {
  // A server counts as hosted when hostedTenantName gives a name for it. This one flag picks the
  // advice, the address and the link's words, so the three always agree.
  const bool hosted = !hostedTenantName(server).isEmpty();
  auto* frame = new QFrame;
  frame->setObjectName(QStringLiteral("recoveryNote"));
  // QLabel derives from QFrame, so a rule for plain QFrame would also draw the border around the
  // labels inside. The object name limits it to this frame and must match the one set above.
  frame->setStyleSheet(
      QStringLiteral("QFrame#recoveryNote { background:#142236; border-left:3px solid #35b6d4; }"));
  auto* layout = new QVBoxLayout(frame);
  layout->setContentsMargins(14, 12, 14, 12);
  layout->setSpacing(6);

  auto* heading = new QLabel(QStringLiteral("Recovery account"));
  heading->setStyleSheet(QStringLiteral("color:#dce7f5;font-weight:700;background:transparent;"));
  layout->addWidget(heading);

  QString text = QStringLiteral(
      "How you get back in if every other sign-in is lost. It can't be deleted, disabled or "
      "demoted.");
  text += hosted ? QStringLiteral(
                       " If you are ever locked out, we mail a fresh invite for this account to "
                       "your registered contact.")
                 : QStringLiteral(
                       " If you are ever locked out, anyone with shell access to the server mints "
                       "a fresh invite for it with <code>quillbeckd invite create admin</code>.");
  auto* body = new QLabel(text);
  body->setTextFormat(Qt::RichText);
  body->setWordWrap(true);
  body->setStyleSheet(QStringLiteral("color:#c9d6e8;background:transparent;"));
  layout->addWidget(body);

  const QString address = hosted ? hostedLostAccessUrl() : lostAccessGuideUrl();
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 2, 0, 0);
  auto* link = new QPushButton(hosted ? QStringLiteral("Lost access? Request a fresh invite on ") +
                                            makerWebDomain() + QStringLiteral("  →")
                                      : QStringLiteral("Read how to get back in  →"));
  link->setFlat(true);
  link->setCursor(Qt::PointingHandCursor);
  link->setToolTip(address);
  link->setStyleSheet(QStringLiteral(
      "QPushButton { color:#35b6d4; background:transparent; border:0; padding:2px 0; "
      "text-align:left; font-weight:600; }QPushButton:hover { color:#7fd6ea; "
      "text-decoration:underline; }"));
  // The lambda keeps its own copy of address, since the local is gone by the time of a click. The
  // connection ends with context.
  QObject::connect(link, &QPushButton::clicked, context,
                   [address] { QDesktopServices::openUrl(QUrl(address)); });
  row->addWidget(link);
  row->addStretch();
  layout->addLayout(row);

  // The returned layout has no parent yet. The caller must add it to a page's layout, which takes
  // it over and gives the frame its parent widget.
  auto* outer = new QVBoxLayout;
  outer->setContentsMargins(0, 6, 0, 10);
  outer->addWidget(frame);
  return outer;
}

QString roleDescription(const QString& role) {
  // The comparison is exact, including case: "Admin" would fall through to the member text.
  if (role == QLatin1String("admin"))
    return QStringLiteral("Admin — manages the server: users, groups, channels and invites.");
  if (role == QLatin1String("publisher"))
    return QStringLiteral("Publisher — may push builds to an allow-list of channels (scoped CI).");
  return QStringLiteral("Member — follows the channels assigned to their groups.");
}

UsersTab::UsersTab(AdminPage& page_) : RecordTab(page_, 200, 10) {
  // These members only point at widgets of the base's record; they must be set before the
  // connection below can call populateAdminUser, which returns early while the page layout is
  // null.
  adminUsersList = record.list;
  adminUsersToolbar = record.toolbar;
  adminUserPage = record.page;
  adminUserPageLayout = record.pageLayout;
  // The page follows the current row, also when code moves it: selectRowByKey after a reload
  // redraws the page through this signal, without a call of its own.
  connect(adminUsersList, &QListWidget::currentRowChanged, this, &UsersTab::populateAdminUser);
  addListCreateButton(record.column, QStringLiteral("+ Create user"), this,
                      [this] { adminCreateUser(); });
}

void UsersTab::refreshAdminUsers(const QString& select) {
  readList<quillbeck::UserListRecord>(quillbeck::api::users(),
                                      [this, select](const quillbeck::UserListRecord& answer) {
                                        // The rows must exist before one can be selected: a user
                                        // just created is in no earlier list. With an empty
                                        // select, the current row stays as reloadList left it.
                                        showUsers(answer);
                                        if (!select.isEmpty())
                                          selectRowByKey(adminUsersList, select);
                                      });
}

void UsersTab::showUsers(const quillbeck::UserListRecord& answer) {
  QList<quillbeck::UserRecord> rows = answer.users;
  // Sorts a copy, since the answer is const. Ignoring case puts "anna" before "Bob", where a plain
  // comparison would put the capital first.
  std::sort(rows.begin(), rows.end(), lessByName<quillbeck::UserRecord>);
  reloadList([&] {
    // Records and rows are rebuilt together under the same name, so the key stored in a row finds
    // its record. Clearing the hash ends the life of the old records: a pointer got from
    // listedUser must not be used after this point.
    adminUserRecords.clear();
    for (const quillbeck::UserRecord& user : rows) {
      adminUserRecords.insert(user.name, user);
      QListWidgetItem* item = addListRow(user.name, user.name);
      item->setToolTip(userTooltip(user));
      // Each mark has a data role of its own, so one row can carry several, such as a disabled
      // service account. An empty icon says that the mark does not apply.
      item->setData(Qt::UserRole + 3, user.service ? makeServiceAccountIcon() : QIcon());
      // Without a signed-in name no row is marked as "you", not even one whose own name is empty.
      const bool you = !page.signedInUser().isEmpty() && page.signedInUser() == user.name;
      item->setData(Qt::UserRole + 4, you ? makeYouIcon() : QIcon());
      item->setData(Qt::UserRole + 5, user.disabled ? makeBlockedIcon() : QIcon());
    }
  });
}

// Rebuilds the whole page for the current row: clear, then either a hint or the title, facts and
// action rows. Both ways out add the legend and refresh the toolbar, so page and toolbar describe
// the same user. A new early return has to do the same.
void UsersTab::populateAdminUser() {
  if (!adminUserPageLayout) return;
  clearAdminPage(adminUserPageLayout);
  const QListWidgetItem* item = adminUsersList ? adminUsersList->currentItem() : nullptr;
  if (!item) {
    auto* label = new QLabel(adminUsersList && adminUsersList->count() == 0
                                 ? QStringLiteral("No users yet — Create user.")
                                 : QStringLiteral("Select a user."));
    adminUserPageLayout->addWidget(label);
    adminUserPageLayout->addStretch();
    addUserLegend();
    updateAdminUserToolbar();
    return;
  }
  const quillbeck::UserRecord* listed = listedUser(item->data(Qt::UserRole).toString());
  // Works on a copy, and on a default record when the row's key is not listed; the page is then
  // still built, with an empty title and dashes for the contact details.
  const quillbeck::UserRecord user = listed ? *listed : quillbeck::UserRecord();
  const QString role = capitalizeFirst(user.role);
  const bool publisher = user.role == QLatin1String("publisher");

  adminUserPageLayout->addWidget(makeAdminPageTitle(user.name));
  if (user.recovery) adminUserPageLayout->addLayout(makeRecoveryNote(this, adminServer));

  adminUserPageLayout->addWidget(makeAdminFactLine(
      QStringLiteral("Role: %1  ·  %2  ·  Groups: %3")
          .arg(user.service ? QStringLiteral("Service (CI)") : role,
               user.disabled ? QStringLiteral("Disabled") : QStringLiteral("Enabled"),
               user.groups.isEmpty() ? QStringLiteral("None")
                                     : user.groups.join(QStringLiteral(", ")))));
  const QString dash = QStringLiteral("—");
  // One arg call with both values fills the markers in a single pass. With chained calls, a
  // display name containing "%2" would have the email put into it.
  adminUserPageLayout->addWidget(
      makeAdminFactLine(QStringLiteral("Display name: %1\nEmail: %2")
                            .arg(user.displayName.isEmpty() ? dash : user.displayName,
                                 user.email.isEmpty() ? dash : user.email)));

  auto* heading = new QLabel(QStringLiteral("<b>What you can do with this user</b>"));
  heading->setTextFormat(Qt::RichText);
  heading->setContentsMargins(0, 16, 0, 2);
  adminUserPageLayout->addWidget(heading);

  // The key comes back as the link when the row is clicked, so it must be one that runUserAction
  // knows. Rows that offer no action pass an empty key and link, and mostly a note that says why.
  const auto row = [&](const QString& title, const QString& description, const QString& key,
                       const QString& note, const QString& link) {
    addUserActionRow(user.name, user.role, title, description, key, note, link);
  };
  const QString roleText =
      QStringLiteral(
          "This user's role is %1. Admins manage the server; members follow their assigned "
          "channels; publishers may push builds to an allow-list of channels.")
          .arg(role.toHtmlEscaped());
  // The order matters: a service account never gets the role link, whatever its role. The recovery
  // account loses it only while it is an admin; with another role it reaches the last branch and
  // can be changed.
  if (user.service) {
    row(QStringLiteral("Role"),
        QStringLiteral("This is a service account for your CI: it publishes like a publisher, "
                       "uses tokens only, cannot be invited or promoted. Mint its tokens with "
                       "Create token."),
        {}, {}, {});
  } else if (user.recovery && user.role == QLatin1String("admin")) {
    row(QStringLiteral("Role"), roleText, {}, QStringLiteral("recovery account, stays an admin"),
        {});
  } else {
    row(QStringLiteral("Role"), roleText, QStringLiteral("role"), {},
        QStringLiteral("Change role…"));
  }
  // This depends on the role alone, so a service account with the role publisher gets this row as
  // well as its own Role text.
  if (publisher) {
    row(QStringLiteral("Publishes to"),
        user.channels.isEmpty()
            ? QStringLiteral(
                  "No channels yet — pushes and promotes are refused until some are allowed.")
            : QStringLiteral("May push builds to and promote: %1.").arg(escapedJoin(user.channels)),
        QStringLiteral("publishes"), {}, QStringLiteral("Publishes to…"));
  }
  row(QStringLiteral("Profile"),
      QStringLiteral("Display name and email — optional contact details (may later be sourced "
                     "from your SSO provider)."),
      QStringLiteral("profile"), {}, QStringLiteral("Change profile…"));
  row(QStringLiteral("Group membership"),
      QStringLiteral("Groups decide which channels this user auto-subscribes to."),
      QStringLiteral("groups"), {}, QStringLiteral("Manage groups…"));
  // Two lists are easy to mix up here: user.follows holds the channels assigned to the user
  // directly, user.channels the allow-list a publisher may push to. The key "channels" leads to
  // adminManageUserChannels, which works on follows.
  row(QStringLiteral("Channels"),
      user.follows.isEmpty()
          ? QStringLiteral("No channels assigned directly — only what the groups above grant.")
          : QStringLiteral("Assigned directly, on top of the groups: %1.")
                .arg(escapedJoin(user.follows)),
      QStringLiteral("channels"), {}, QStringLiteral("Manage channels…"));
  const QString disableText =
      QStringLiteral("Disabling immediately invalidates every one of this user's tokens.");
  // Disabled is tested before recovery, so a recovery account that is disabled can still be
  // enabled; only disabling it is held back. The toolbar's refuseDisable follows the same rule.
  if (user.disabled) {
    row(QStringLiteral("Access"),
        QStringLiteral("This user is disabled — all their tokens are rejected until re-enabled."),
        QStringLiteral("enable"), {}, QStringLiteral("Enable"));
  } else if (user.recovery) {
    row(QStringLiteral("Access"), disableText, {},
        QStringLiteral("recovery account, cannot be disabled"), {});
  } else {
    row(QStringLiteral("Access"), disableText, QStringLiteral("disable"), {},
        QStringLiteral("Disable"));
  }
  const QString deleteText = QStringLiteral(
      "Remove this user and all their tokens. The server refuses to delete the last admin.");
  // Only the recovery account is held back here. The last-admin rule is left to the server, so the
  // link is offered for such an admin too.
  if (user.recovery) {
    row(QStringLiteral("Delete"), deleteText, {},
        QStringLiteral("recovery account, cannot be deleted"), {});
  } else {
    row(QStringLiteral("Delete"), deleteText, QStringLiteral("delete"), {},
        QStringLiteral("Delete user"));
  }
  adminUserPageLayout->addStretch();
  addUserLegend();
  updateAdminUserToolbar();
}

void UsersTab::addUserActionRow(const QString& user, const QString& role, const QString& title,
                                const QString& description, const QString& key, const QString& note,
                                const QString& linkText) {
  if (!adminUserPageLayout) return;
  QLabel* label = makeAdminActionRow(title, description, key, linkText);
  // The note is appended to the label's existing markup and is not escaped, so a caller has to
  // escape whatever is not fixed text.
  if (!note.isEmpty())
    label->setText(label->text() +
                   QStringLiteral(" <span style='color:%1'>— %2</span>").arg(mutedColour(), note));
  // User and role are copied into the handler, so a click acts on the user this row was drawn for,
  // with the role shown then.
  connect(label, &QLabel::linkActivated, this, [this, user, role](const QString& link) {
    // A page left from another server acts on nothing.
    if (listIsCurrent()) runUserAction(user, role, link);
  });
  adminUserPageLayout->addWidget(label);
}

// Uses the same icon makers as showUsers, so a changed mark changes in both places. The legend
// sits in the page's layout and has to be added again on each redraw.
void UsersTab::addUserLegend() {
  if (!adminUserPageLayout) return;
  auto* legend = new QHBoxLayout;
  legend->setContentsMargins(0, 10, 0, 0);
  legend->setSpacing(6);
  const std::pair<QIcon, QString> entries[] = {
      {makeServiceAccountIcon(), QStringLiteral("Service account")},
      {makeYouIcon(), QStringLiteral("You")},
      {makeBlockedIcon(), QStringLiteral("Disabled")}};
  for (const auto& [icon, text] : entries) {
    auto* mark = new QLabel;
    mark->setPixmap(icon.pixmap(16, 16));
    mark->setFixedWidth(18);
    legend->addWidget(mark);
    auto* words = new QLabel(text);
    words->setStyleSheet(QStringLiteral("font-size:12px;"));
    legend->addWidget(words);
    legend->addSpacing(12);
  }
  legend->addStretch();
  adminUserPageLayout->addLayout(legend);
}

// Maps a row's key to its action; an unknown key does nothing. The role is used by the role change
// alone. Creating a token has no key, since only the toolbar offers it.
void UsersTab::runUserAction(const QString& user, const QString& role, const QString& key) {
  if (key == QLatin1String("role")) {
    adminChangeRole(user, role);
  } else if (key == QLatin1String("profile")) {
    adminChangeProfile(user);
  } else if (key == QLatin1String("disable")) {
    adminSetUserDisabled(user, true);
  } else if (key == QLatin1String("enable")) {
    adminSetUserDisabled(user, false);
  } else if (key == QLatin1String("delete")) {
    adminDeleteUser(user);
  } else if (key == QLatin1String("groups")) {
    adminManageUserGroups(user);
  } else if (key == QLatin1String("publishes")) {
    adminSetPublisherChannels(user);
  } else if (key == QLatin1String("channels")) {
    adminManageUserChannels(user);
  }
}

void UsersTab::updateAdminUserToolbar() {
  if (!adminUsersToolbar) return;
  // Rebuilt from nothing each time, because the set of actions depends on the user: publishers get
  // "Publishes to", service accounts get "Create token", and the first action changes its name.
  adminUsersToolbar->clear();
  const QListWidgetItem* item = adminUsersList ? adminUsersList->currentItem() : nullptr;
  const quillbeck::UserRecord* listed =
      item ? listedUser(item->data(Qt::UserRole).toString()) : nullptr;
  // Without a current row this is a default record and current is false, which every action below
  // requires, so all of them are added as not enabled.
  const quillbeck::UserRecord user = listed ? *listed : quillbeck::UserRecord();
  const bool current = item != nullptr;
  const QString name = user.name;
  const auto add = [&](const QString& text, bool enabled, const QString& tooltip,
                       const std::function<void()>& run) {
    addToolbarAction(text, enabled, run);
    // Relies on addToolbarAction having just appended its action to this same toolbar; the last
    // action is then the one that gets the tooltip.
    if (!tooltip.isEmpty()) adminUsersToolbar->actions().last()->setToolTip(tooltip);
  };
  // For an enabled recovery account that is an admin, Disable, Change role and Delete user are all
  // refused with the same tooltip. Once it is disabled, refuseDisable is false and Enable can be
  // used.
  const bool refuseDisable = user.recovery && !user.disabled;
  const bool refuseDemote = user.recovery && user.role == QLatin1String("admin");
  const bool disabled = user.disabled;
  // The action reverses the state as drawn: for a disabled user it reads Enable and calls
  // adminSetUserDisabled with false.
  add(disabled ? QStringLiteral("Enable") : QStringLiteral("Disable"), current && !refuseDisable,
      refuseDisable ? kRecoveryRefusal : QString(),
      [this, name, disabled] { adminSetUserDisabled(name, !disabled); });
  const QString role = user.role;
  add(QStringLiteral("Change role"), current && !user.service && !refuseDemote,
      refuseDemote ? kRecoveryRefusal : QString(),
      [this, name, role] { adminChangeRole(name, role); });
  if (role == QLatin1String("publisher"))
    add(QStringLiteral("Publishes to"), current, {},
        [this, name] { adminSetPublisherChannels(name); });
  if (user.service)
    add(QStringLiteral("Create token"), current, {}, [this, name] { adminCreateToken(name); });
  add(QStringLiteral("Manage groups"), current, {}, [this, name] { adminManageUserGroups(name); });
  add(QStringLiteral("Manage channels"), current, {},
      [this, name] { adminManageUserChannels(name); });
  add(QStringLiteral("Change profile"), current, {}, [this, name] { adminChangeProfile(name); });
  add(QStringLiteral("Delete user"), current && !user.recovery,
      user.recovery ? kRecoveryRefusal : QString(), [this, name] { adminDeleteUser(name); });
}

// Null when the user is not listed. Use the result at once or copy the record: the next showUsers
// clears the hash it was looked up in.
const quillbeck::UserRecord* UsersTab::listedUser(const QString& user) const {
  return findListed(adminUserRecords, user);
}

// Returns a copy, which a dialog can keep while the list reloads. The given role matters only for
// an unlisted user: changeRoleDialog ticks it at the start and sends nothing when it is picked
// again.
quillbeck::UserRecord UsersTab::userAsRead(const QString& user, const QString& role) const {
  const quillbeck::UserRecord* listed = listedUser(user);
  if (listed) return *listed;
  // Not listed: a change without a version, as before the list was read.
  quillbeck::UserRecord unlisted;
  unlisted.name = user;
  unlisted.role = role;
  return unlisted;
}

// Here "channels" is the publisher's allow-list and "follows" the direct assignments. An unlisted
// user, an unknown key and a list without names all give the same empty result.
QStringList UsersTab::adminUserListField(const QString& user, const QString& key) {
  const quillbeck::UserRecord* listed = listedUser(user);
  if (!listed) return {};
  if (key == QLatin1String("groups")) return listed->groups;
  if (key == QLatin1String("channels")) return listed->channels;
  if (key == QLatin1String("follows")) return listed->follows;
  return {};
}

void UsersTab::adminManageUserChannels(const QString& user) {
  manageUserChannels(*this, user, adminUserListField(user, QStringLiteral("follows")),
                     [this] { refreshAdminUsers(); });
}

void UsersTab::adminManageUserGroups(const QString& user) {
  manageUserGroups(*this, user, adminUserListField(user, QStringLiteral("groups")),
                   [this] { refreshAdminUsers(); });
}

void UsersTab::adminCreateUser() {
  // The only change that passes a name to the reload, so that the new user becomes the current
  // row.
  createUserDialog(*this, [this](const QString& user) { refreshAdminUsers(user); });
}

// Takes no reload callback, unlike the other actions: the token appears in its own dialog and the
// list stays as read.
void UsersTab::adminCreateToken(const QString& user) { createTokenDialog(*this, user); }

void UsersTab::adminChangeRole(const QString& user, const QString& role) {
  changeRoleDialog(*this, userAsRead(user, role), [this] { refreshAdminUsers(); });
}

void UsersTab::adminSetPublisherChannels(const QString& user) {
  // The empty role is for an unlisted user: publisherChannelsDialog turns away a known role other
  // than publisher, but lets an empty one through to the checklist.
  publisherChannelsDialog(*this, userAsRead(user, QString()), [this] { refreshAdminUsers(); });
}

void UsersTab::adminChangeProfile(const QString& user) {
  // The pointer may be null. It is safe to hand over because the dialog copies the record before
  // it opens, and so does not depend on the list while it waits.
  changeProfileDialog(*this, user, listedUser(user), [this] { refreshAdminUsers(); });
}

void UsersTab::adminSetUserDisabled(const QString& user, bool disable) {
  const quillbeck::UserRecord* listed = listedUser(user);
  // The hold starts before the request goes out, and each outcome has to end it: a change made, or
  // refused as stale, reloads the list, and any other refusal calls release. A new outcome without
  // either would leave the tab held.
  holdUntilReload();
  setUserDisabled(
      *this, user, disable, listed ? listed->etag : QString(), [this] { refreshAdminUsers(); },
      [this] { release(); });
}

void UsersTab::adminDeleteUser(const QString& user) {
  const quillbeck::UserRecord* listed = listedUser(user);
  // No hold is taken, since the person may still cancel the question. The etag is passed as a
  // copy, so the version checked is the one listed when the question was asked, even if the list
  // reloads meanwhile. It is empty for an unlisted user.
  deleteUserDialog(*this, user, listed ? listed->etag : QString(), [this] { refreshAdminUsers(); });
}
