// The Users tab against the real server: the order, icons and tooltips of
// the users list, each kind of user's page and toolbar, the recovery
// account's refusals, and the selection across reloads.
#include <QPushButton>
#include <QRegularExpression>

#include "admin/people/people_helpers.h"
#include "common/hosted_service.h"
#include "people_fixture.h"

namespace qbadmin {
namespace {

// Compared character for character with the tooltips of the admin's three switched-off actions, so
// a change of wording in the client must be made here too.
const QString kRefusal =
    "'admin' is the recovery account - it cannot be deleted, disabled or demoted";
// Part of every expected link, because the rows are compared as raw rich text, styling included.
const QString kLink = "style='color:#35b6d4;text-decoration:none'";

// The leading space belongs to the result, since callers append it straight to a row's sentence.
// link("disable", "Disable") gives " <a href='disable' …>Disable</a>", and the href is the key
// that QLabel hands to linkActivated.
QString link(const QString& key, const QString& text) {
  return " <a href='" + key + "' " + kLink + ">" + text + "</a>";
}
// Stands at the end of a row where link() would otherwise go, for the admin rows whose action is
// refused.
QString note(const QString& text) { return " <span style='color:#8fa3bf'>— " + text + "</span>"; }

const QString kRoleText =
    "This user's role is %1. Admins manage the server; members follow their assigned channels; "
    "publishers may push builds to an allow-list of channels.";
const QString kDisableText = "Disabling immediately invalidates every one of this user's tokens.";
const QString kDeleteText =
    "Remove this user and all their tokens. The server refuses to delete the last admin.";

// Gives one entry per action in toolbar order, so the result lines up with actionTexts() and
// actionsEnabled(). QAction falls back to its text when no tooltip is set; that fallback becomes
// "" here, which lets a case write "" for "no tooltip of its own".
QStringList toolTips(const QToolBar* bar) {
  QStringList tips;
  for (const QAction* action : bar->actions())
    tips << (action->toolTip() == action->text() ? QString() : action->toolTip());
  return tips;
}

class Users : public PeopleTest {};

TEST_F(Users, ListOrderIconsAndTooltips) {
  // The names are asked for out of order and in mixed case, so the expected list tells the orders
  // apart: a case-sensitive sort would put "Alice" before "admin".
  team_.token("bob");
  team_.token("Alice");
  team_.token("carol");
  auto window = adminWindow(2);
  QListWidget* list = recordList<UsersTab>(*window);
  EXPECT_EQ(itemTexts(list),
            QStringList({"admin", "Alice", "bob", "carol", "ci", "gone", "mem", "pub", "root"}));
  // The first row is selected on opening, before the test has picked anything.
  EXPECT_EQ(list->currentRow(), 0);
  const QString member = "Member — follows the channels assigned to their groups.";
  // The three flags say which of the row's marks must be drawn; at most one is set in the cases
  // here.
  struct Case {
    QString name;
    bool service, you, blocked;
    QString tooltip;
    QString summary;  // the fact line of the row's page
  };
  const QString none = "  ·  Groups: None";
  const std::vector<Case> cases = {
      {"admin", false, false, false,
       "Admin — manages the server: users, groups, channels and invites.",
       "Role: Admin  ·  Enabled" + none},
      {"ci", true, false, false, "Service account (CI): publisher role, tokens only.",
       "Role: Service (CI)  ·  Enabled" + none},
      {"gone", false, false, true, member + "\n(disabled - all tokens rejected)",
       "Role: Member  ·  Disabled" + none},
      {"mem", false, false, false, member, "Role: Member  ·  Enabled" + none},
      {"pub", false, false, false,
       "Publisher — may push builds to an allow-list of channels (scoped CI).",
       "Role: Publisher  ·  Enabled" + none},
      {"root", false, true, false,
       "Admin — manages the server: users, groups, channels and invites.",
       "Role: Admin  ·  Enabled" + none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.toStdString());
    // Exactly one match is required: none would make first() invalid, and two would mean a
    // duplicated row.
    const auto found = list->findItems(c.name, Qt::MatchExactly | Qt::MatchCaseSensitive);
    ASSERT_EQ(found.size(), 1);
    const QListWidgetItem* item = found.first();
    // The row carries the user's name as data too, apart from the text it displays.
    EXPECT_EQ(item->data(Qt::UserRole).toString(), c.name);
    EXPECT_EQ(item->toolTip(), c.tooltip);
    // The row's page shows the server's record of that user.
    ASSERT_FALSE(user(c.name).isEmpty());
    // The item found above is read again after this call, so selecting a row must not rebuild the
    // list.
    selectRecord<UsersTab>(*window, c.name);
    EXPECT_EQ(pageTitle(recordPage<UsersTab>(*window)), c.name);
    EXPECT_EQ(labelStartingWith(recordPage<UsersTab>(*window), "Role: "), c.summary);
    // Roles +3, +4 and +5 hold the service, "you" and disabled marks. "ci" has ink only in the
    // first, "root" only in the second, "gone" only in the third, and "admin" in none.
    EXPECT_EQ(iconHasInk(item->data(Qt::UserRole + 3).value<QIcon>()), c.service);
    EXPECT_EQ(iconHasInk(item->data(Qt::UserRole + 4).value<QIcon>()), c.you);
    EXPECT_EQ(iconHasInk(item->data(Qt::UserRole + 5).value<QIcon>()), c.blocked);
  }
}

TEST_F(Users, EachKindOfUserHasItsPageAndToolbar) {
  // Channels and groups are created first, because the later requests refer to them by name.
  post("/api/channels/web");
  post("/api/channels/qa");
  post("/api/groups/dev");
  post("/api/groups/testers");
  // "testers" is added before "dev" on purpose: the summary expects "testers, dev", the order of
  // joining and neither alphabetical order nor the order in which the groups were created.
  post("/api/users/mem/groups?group=testers");
  post("/api/users/mem/groups?group=dev");
  post("/api/users/mem/channels?channel=web");
  post("/api/users/mem/profile?display_name=Mem%20Ber&email=mem@example.com");
  // The page must show "web, qa" as given here, which an alphabetical sort would turn round.
  post("/api/users/pub/role?value=publisher&channels=web,qa");
  // Opened after all the requests, so the first load already sees the finished records.
  auto window = adminWindow(2);
  // Fetched once and used for every case, so this widget has to stay the same while the selection
  // moves and only its contents change.
  QWidget* page = recordPage<UsersTab>(*window);

  struct Case {
    QString name;
    QString summary;
    QString contact;
    // Only the titles listed are checked; a row left out of the map is not looked at for that
    // user.
    std::map<QString, QString> rows;  // title -> whole row; "" when absent
    QStringList actions;
    // Runs parallel to actions, as tips does: entry n of each describes the same button, so adding
    // an action means extending all three.
    std::vector<bool> enabled;
    QStringList tips;
  };
  const QString profile =
      "<b>Profile</b> — Display name and email — optional contact details "
      "(may later be sourced from your SSO provider)." +
      link("profile", "Change profile…");
  // The row reads the same for a user with groups, as for "mem"; the group names appear only in
  // the summary line.
  const QString groups =
      "<b>Group membership</b> — Groups decide which channels this user "
      "auto-subscribes to." +
      link("groups", "Manage groups…");
  const QString noDirect =
      "<b>Channels</b> — No channels assigned directly — only what the "
      "groups above grant." +
      link("channels", "Manage channels…");
  const QString disable = "<b>Access</b> — " + kDisableText + link("disable", "Disable");
  const QString remove = "<b>Delete</b> — " + kDeleteText + link("delete", "Delete user");
  const QString noChannels =
      "<b>Publishes to</b> — No channels yet — pushes and promotes are "
      "refused until some are allowed." +
      link("publishes", "Publishes to…");
  // The toolbar of an enabled user who does not publish. "pub" gets "Publishes to" as well, "ci"
  // also "Create token", and for a disabled user the first action reads "Enable".
  const QStringList person = {"Disable",         "Change role",    "Manage groups",
                              "Manage channels", "Change profile", "Delete user"};
  // Two kinds of switched-off action occur: the admin's three carry kRefusal as their tooltip,
  // while "Change role" of "ci" is off without a tooltip, its Role row giving the explanation
  // instead.
  const std::vector<Case> cases = {
      {"admin",
       "Role: Admin  ·  Enabled  ·  Groups: None",
       "Display name: —\nEmail: —",
       {{"Role",
         "<b>Role</b> — " + kRoleText.arg("Admin") + note("recovery account, stays an admin")},
        {"Publishes to", ""},
        {"Profile", profile},
        {"Access",
         "<b>Access</b> — " + kDisableText + note("recovery account, cannot be disabled")},
        {"Delete", "<b>Delete</b> — " + kDeleteText + note("recovery account, cannot be deleted")}},
       person,
       {false, false, true, true, true, false},
       {kRefusal, kRefusal, "", "", "", kRefusal}},
      {"ci",
       "Role: Service (CI)  ·  Enabled  ·  Groups: None",
       "Display name: —\nEmail: —",
       {{"Role",
         "<b>Role</b> — This is a service account for your CI: it publishes like a publisher, "
         "uses tokens only, cannot be invited or promoted. Mint its tokens with Create token."},
        {"Publishes to", noChannels},
        {"Access", disable},
        {"Delete", remove}},
       {"Disable", "Change role", "Publishes to", "Create token", "Manage groups",
        "Manage channels", "Change profile", "Delete user"},
       {true, false, true, true, true, true, true, true},
       {"", "", "", "", "", "", "", ""}},
      {"pub",
       "Role: Publisher  ·  Enabled  ·  Groups: None",
       "Display name: —\nEmail: —",
       {{"Role", "<b>Role</b> — " + kRoleText.arg("Publisher") + link("role", "Change role…")},
        {"Publishes to", "<b>Publishes to</b> — May push builds to and promote: web, qa." +
                             link("publishes", "Publishes to…")}},
       {"Disable", "Change role", "Publishes to", "Manage groups", "Manage channels",
        "Change profile", "Delete user"},
       std::vector<bool>(7, true),
       {"", "", "", "", "", "", ""}},
      {"mem",
       "Role: Member  ·  Enabled  ·  Groups: testers, dev",
       "Display name: Mem Ber\nEmail: mem@example.com",
       {{"Role", "<b>Role</b> — " + kRoleText.arg("Member") + link("role", "Change role…")},
        {"Publishes to", ""},
        {"Group membership", groups},
        {"Channels", "<b>Channels</b> — Assigned directly, on top of the groups: web." +
                         link("channels", "Manage channels…")},
        {"Access", disable},
        {"Delete", remove}},
       person,
       std::vector<bool>(6, true),
       {"", "", "", "", "", ""}},
      {"gone",
       "Role: Member  ·  Disabled  ·  Groups: None",
       "Display name: —\nEmail: —",
       {{"Channels", noDirect},
        {"Access",
         "<b>Access</b> — This user is disabled — all their tokens are rejected until "
         "re-enabled." +
             link("enable", "Enable")}},
       {"Enable", "Change role", "Manage groups", "Manage channels", "Change profile",
        "Delete user"},
       std::vector<bool>(6, true),
       {"", "", "", "", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.toStdString());
    ASSERT_TRUE(selectRow(recordList<UsersTab>(*window), c.name));
    // Looked up again for each user, so the test does not depend on the title label surviving a
    // change of selection.
    const QLabel* title = page->findChild<QLabel*>("pageTitle");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), c.name);
    const QStringList texts = labelTexts(page);
    EXPECT_TRUE(texts.contains(c.summary)) << texts.join("\n").toStdString();
    EXPECT_TRUE(texts.contains(c.contact));
    EXPECT_TRUE(texts.contains("<b>What you can do with this user</b>"));
    // An absent row counts as equal to "", which is how "Publishes to" is shown to be missing for
    // "admin" and "mem".
    for (const auto& [rowTitle, text] : c.rows) EXPECT_EQ(pageRow(page, rowTitle), text);
    // Checks both ways: the heading must be there for "admin" and must be gone for everyone else,
    // also after "admin" was the previous selection.
    EXPECT_EQ(texts.contains("Recovery account"), c.name == "admin");
    // The legend closes every page.
    EXPECT_EQ(texts.mid(texts.size() - 6).filter(QRegularExpression("^[A-Z]")),
              QStringList({"Service account", "You", "Disabled"}));
    EXPECT_EQ(actionTexts(recordToolbar<UsersTab>(*window)), c.actions);
    EXPECT_EQ(actionsEnabled(recordToolbar<UsersTab>(*window)), c.enabled);
    EXPECT_EQ(toolTips(recordToolbar<UsersTab>(*window)), c.tips);
  }
}

TEST_F(Users, RecoveryNoteTellsTheWayBackIn) {
  auto window = adminWindow(2);
  ASSERT_TRUE(selectRow(recordList<UsersTab>(*window), "admin"));
  const QFrame* frame = recordPage<UsersTab>(*window)->findChild<QFrame*>("recoveryNote");
  ASSERT_NE(frame, nullptr);
  // The whole list is compared, so a further label inside the frame fails the test, not just a
  // changed sentence.
  EXPECT_EQ(labelTexts(frame),
            QStringList({"Recovery account",
                         "How you get back in if every other sign-in is lost. It can't be "
                         "deleted, disabled or demoted. If you are ever locked out, anyone with "
                         "shell access to the server mints a fresh invite for it with "
                         "<code>quillbeckd invite create admin</code>."}));
  const auto buttons = frame->findChildren<QPushButton*>();
  ASSERT_EQ(buttons.size(), 1);
  EXPECT_EQ(buttons[0]->text(), "Read how to get back in  →");
  // The button's tooltip carries the guide's address; it is kept to show below that a hosted
  // server leads somewhere else.
  const QString guide = buttons[0]->toolTip();
  EXPECT_TRUE(guide.startsWith("https://")) << guide.toStdString();
  // A server of the hosted offering: its own way back in.
  QWidget hostedPage;
  // The note is built directly from a server address, without a window or a connection, since the
  // address alone picks the hosted wording. The page is its parent, which lets findChild() reach
  // the frame.
  hostedPage.setLayout(makeRecoveryNote(&hostedPage, "https://acme" + hostedDomainSuffix()));
  const QFrame* hosted = hostedPage.findChild<QFrame*>("recoveryNote");
  ASSERT_NE(hosted, nullptr);
  // Only the ending is compared, because the advice for a locked-out owner is what differs here.
  EXPECT_TRUE(labelTexts(hosted).last().endsWith(
      "demoted. If you are ever locked out, we mail a fresh invite for this account to your "
      "registered contact."));
  const QString linkText = hosted->findChild<QPushButton*>()->text();
  // The fixed start has 39 characters and the arrow with its two spaces 3, together 42. A size
  // above 45 therefore demands at least four characters between them, so an empty name for the
  // place cannot pass.
  EXPECT_TRUE(linkText.startsWith("Lost access? Request a fresh invite on ") &&
              linkText.endsWith("  →") && linkText.size() > 45)
      << linkText.toStdString();
  EXPECT_TRUE(hosted->findChild<QPushButton*>()->toolTip().startsWith("https://"));
  EXPECT_NE(hosted->findChild<QPushButton*>()->toolTip(), guide);

  // Nobody else has the note.
  ASSERT_TRUE(selectRow(recordList<UsersTab>(*window), "root"));
  // The frame must be gone from the page and not merely hidden, as findChild() finds hidden
  // widgets too.
  EXPECT_EQ(recordPage<UsersTab>(*window)->findChild<QFrame*>("recoveryNote"), nullptr);
}

TEST_F(Users, DisabledRecoveryAccountCanBeEnabled) {
  // No route disables the recovery account; a server's record may still
  // say so (from before the rule, or edited by hand).
  editRecord("users/admin.json", [](Json::Value& doc) { doc["disabled"] = true; });
  // Makes sure the server really serves the edited record, so that a failure here points at the
  // preparation and not at the tab.
  ASSERT_TRUE(user("admin").value("disabled").toBool());
  auto window = adminWindow(2);
  ASSERT_TRUE(selectRow(recordList<UsersTab>(*window), "admin"));
  EXPECT_EQ(pageRow(recordPage<UsersTab>(*window), "Access"),
            "<b>Access</b> — This user is disabled — all their tokens are rejected until "
            "re-enabled." +
                link("enable", "Enable"));
  // Compared with the enabled recovery account only the first action changes, from off to on;
  // changing the role and deleting stay refused.
  EXPECT_EQ(actionsEnabled(recordToolbar<UsersTab>(*window)),
            std::vector<bool>({true, false, true, true, true, false}));
  QAction* enable = toolbarAction(recordToolbar<UsersTab>(*window), "Enable");
  ASSERT_NE(enable, nullptr);
  // Either form means no tooltip of its own, given QAction's fallback to the text. What must not
  // appear is the refusal, which applies to disabling only.
  EXPECT_TRUE(enable->toolTip().isEmpty() || enable->toolTip() == "Enable");
  // The action works without a further question; the record and the tab are read only once
  // settle() has succeeded.
  enable->trigger();
  ASSERT_TRUE(settle());
  EXPECT_FALSE(user("admin").value("disabled").toBool());
  EXPECT_EQ(recordList<UsersTab>(*window)->currentItem()->text(), "admin");
  EXPECT_EQ(actionTexts(recordToolbar<UsersTab>(*window)).first(), "Disable");
  // Enabling is one-way for this account: the button turns back into "Disable" and is off again.
  EXPECT_FALSE(recordToolbar<UsersTab>(*window)->actions().first()->isEnabled());
}

TEST_F(Users, SelectionSurvivesReloadsAndFailedListsEmptyThePage) {
  auto window = adminWindow(2);
  ASSERT_TRUE(selectRow(recordList<UsersTab>(*window), "mem"));
  ASSERT_TRUE(reloadTab<UsersTab>(*window));
  // Compared by name and not by row number, since a reload may move a user to another row.
  EXPECT_EQ(recordList<UsersTab>(*window)->currentItem()->text(), "mem");

  // The selected user deleted elsewhere: the first row takes over.
  ASSERT_EQ(team_.call("DELETE", "/api/users/mem").status, 200);
  ASSERT_TRUE(reloadTab<UsersTab>(*window));
  EXPECT_EQ(recordList<UsersTab>(*window)->currentRow(), 0);
  EXPECT_EQ(pageTitle(recordPage<UsersTab>(*window)), "admin");

  // A server that does not answer leaves an empty list and the empty page.
  window->page<AdminPage>()->chooseServer("http://127.0.0.1:1");
  // True here means that the reload has ended, not that the server answered; the checks below need
  // the failure to have reached the tab.
  ASSERT_TRUE(reloadTab<UsersTab>(*window));
  EXPECT_EQ(recordList<UsersTab>(*window)->count(), 0);
  const QStringList texts = labelTexts(recordPage<UsersTab>(*window));
  EXPECT_TRUE(texts.contains("No users yet — Create user."));
  EXPECT_EQ(pageTitle(recordPage<UsersTab>(*window)), "");
  // With nobody selected the toolbar keeps the actions of an ordinary enabled user, all switched
  // off, instead of becoming empty.
  EXPECT_EQ(actionTexts(recordToolbar<UsersTab>(*window)),
            QStringList({"Disable", "Change role", "Manage groups", "Manage channels",
                         "Change profile", "Delete user"}));
  EXPECT_EQ(actionsEnabled(recordToolbar<UsersTab>(*window)), std::vector<bool>(6, false));
}

TEST_F(Users, PageLinksAndToolbarReachTheHandlers) {
  auto window = recordedWindow(2);
  ASSERT_TRUE(selectRow(recordList<UsersTab>(*window), "mem"));
  // The Disable link of the page and the toolbar's Enable act at once.
  QLabel* access = nullptr;
  // The row is recognised by the start of its text, the same bold title that the expected rows
  // above begin with.
  for (QLabel* label : recordPage<UsersTab>(*window)->findChildren<QLabel*>())
    if (label->text().startsWith("<b>Access</b>")) access = label;
  ASSERT_NE(access, nullptr);
  // Emitting the signal stands in for a click on the link and passes the same key that its href
  // holds.
  emit access->linkActivated("disable");
  ASSERT_TRUE(settle());
  EXPECT_TRUE(user("mem").value("disabled").toBool());
  EXPECT_EQ(recordList<UsersTab>(*window)->currentItem()->text(), "mem");
  // The toolbar offers "Enable" only because the change above has already been loaded back into
  // the tab.
  toolbarAction(recordToolbar<UsersTab>(*window), "Enable")->trigger();
  ASSERT_TRUE(settle());
  EXPECT_FALSE(user("mem").value("disabled").toBool());
  // An unknown key does nothing.
  followLink<UsersTab>(*window, "mem", "promote", "disable");
  // Waiting first gives a wrongly sent request time to show up. The exact list of two then proves
  // that "promote" sent nothing.
  ASSERT_TRUE(settle());
  EXPECT_EQ(changes(), QStringList({"POST /api/users/mem/disabled?value=true",
                                    "POST /api/users/mem/disabled?value=false"}));
}

}  // namespace
}  // namespace qbadmin
