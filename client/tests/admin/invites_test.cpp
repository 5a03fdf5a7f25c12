// The Invites tab and the invite message against the real server: access
// requests left through the public route, invites minted, approved,
// revoked and re-issued from the tab and then redeemed for real; the
// message's template, the join link and command, and the mail hand-over.
#include <json/writer.h>

#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QSpinBox>
#include <QUrlQuery>

#include "admin/admin_helpers.h"
#include "admin/admin_page.h"
#include "admin/invites/invite_message.h"
#include "admin_fixture.h"
#include "common/server_helpers.h"
#include "pages/join/invite_text.h"
#include "qbtest/qt_process.h"
#include "scoped_env.h"
#include "shell/single_instance.h"
#include "url_catcher.h"

namespace qbadmin {
namespace {

// What the "Invite created" dialog showed.
struct Shown {
  // Raw rich text including its bold tags, as the tests compare it. It stays empty when no
  // matching label was found.
  QString title;
  QString opens;  // the line that says whom the code signs in
  QString code;
  QString command;
  QString message;
  // Set when a button with the mail app's text exists, whatever its enabled state.
  bool mailButton = false;
};

// Copies the dialog's contents into a plain struct, so that they can be checked after the dialog
// has been closed. A part that is not found keeps its default, and the comparison in the calling
// test then fails.
Shown readInviteDialog(QWidget* dialog) {
  Shown shown;
  EXPECT_EQ(dialog->windowTitle(), "Invite created");
  for (const QString& text : labelTexts(dialog))
    if (text.startsWith("<b>Invite for")) shown.title = text;
  if (auto* opens = dialog->findChild<QLabel*>("inviteOpens")) shown.opens = opens->text();
  const QList<QLineEdit*> lines = dialog->findChildren<QLineEdit*>();
  // The two line edits are told apart by position: the code first, the command second. With fewer
  // than two, both fields stay empty and no index goes out of range.
  if (lines.size() >= 2) {
    shown.code = lines[0]->text();
    shown.command = lines[1]->text();
  }
  if (auto* box = dialog->findChild<QPlainTextEdit*>()) shown.message = box->toPlainText();
  for (QPushButton* button : dialog->findChildren<QPushButton*>())
    if (button->text() == "Open in mail app…") shown.mailButton = true;
  return shown;
}

// Keeps the steps the tests share: preparing requests and invites on the server, driving the
// dialogs, and finding rows by key. The helpers that open dialogs set their handlers before the
// action that needs them.
class Invites : public AdminTest {
 protected:
  // Leaves an access request the way a person without an account does.
  void requestAccess(const std::string& name, const std::string& email,
                     const std::string& message) {
    Json::Value body;
    body["name"] = name;
    body["email"] = email;
    body["message"] = message;
    // The request is built by hand with no token in its headers, because the route is open to
    // people who have no account.
    qbserver::HttpRequest request;
    request.method = "POST";
    request.url = team_.url().toStdString() + "/api/access-requests";
    request.headers = {"Content-Type: application/json"};
    request.body = Json::writeString(Json::StreamWriterBuilder(), body);
    const qbserver::HttpResult r = qbserver::http(request);
    // The route answers 202, not 200: the request is taken in and waits for an admin's decision.
    ASSERT_EQ(r.status, 202) << r.body;
  }
  // The query goes into the URL as it is given, so callers must percent-encode values themselves,
  // for example %40 for the @ of an address. The reply holds the code as well as the id.
  Json::Value mint(const std::string& query) {
    const auto r = team_.call("POST", "/api/invites?" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
  // The page of the first row, an access request, once selected: its title
  // and its fact line ("Email: …\nRequested: …").
  static QStringList firstRequestPage(MainWindow& window) {
    // Selects the row by the key it holds, so that the page read next belongs to that request.
    selectRecord<InvitesTab>(
        window, recordList<InvitesTab>(window)->item(0)->data(Qt::UserRole).toString());
    return labelTexts(recordPage<InvitesTab>(window)).mid(0, 2);
  }
  Json::Value serverInvites() { return team_.call("GET", "/api/invites").json()["invites"]; }
  // Redeeming changes the server: a 200 spends the invite, and the same code then gives 404. Tests
  // that check an old code and a new one therefore depend on the order of their calls. The code is
  // encoded because it travels in a query.
  long redeem(const QString& code) {
    return team_
        .call("POST", "/api/invites/redeem?code=" + QUrl::toPercentEncoding(code).toStdString() +
                          "&machine=box")
        .status;
  }
  // Runs the action; the "Invite created" dialog it opens is read, `inside`
  // runs on it, and it is closed.
  Shown whenMinted(const std::function<void()>& action,
                   const std::function<void(QWidget*)>& inside = {}) {
    Shown shown;
    // Without this flag an action that opened no dialog would return an empty Shown and give no
    // reason for it.
    bool seen = false;
    onModal([&](QWidget* dialog) {
      seen = true;
      shown = readInviteDialog(dialog);
      // The extra step runs after the dialog was read and before it is closed, so it can press
      // buttons without changing what is returned.
      if (inside) inside(dialog);
      EXPECT_TRUE(clickButton(dialog, "Close"));
    });
    action();
    EXPECT_TRUE(settle());
    EXPECT_TRUE(seen);
    return shown;
  }
  // Fills the Create invite dialog with `fill` and presses "Create invite";
  // what the "Invite created" dialog then showed.
  Shown createThroughDialog(MainWindow& window, const std::function<void(QWidget*)>& fill) {
    Shown shown;
    // The handlers are nested because the dialogs come one after the other. The one for the result
    // is set from inside the first, before Create invite is pressed, so that it is ready when the
    // second dialog appears.
    onModal([&](QWidget* dialog) {
      fill(dialog);
      onModal(
          [&](QWidget* created) {
            shown = readInviteDialog(created);
            clickButton(created, "Close");
          },
          dialog);
      clickButton(dialog, "Create invite");
    });
    clickControl<InvitesTab>(window, "createRecord");
    EXPECT_TRUE(settle());
    // If the form led to no second dialog, this is an empty Shown. The helper does not report that
    // itself; the callers compare the fields.
    return shown;
  }
  // Requests are keyed by "req:" and their id, invites by the bare id. It returns false and leaves
  // the selection alone when no row has the key.
  bool select(MainWindow& window, const QString& key) {
    for (int i = 0; i < recordList<InvitesTab>(window)->count(); ++i) {
      if (recordList<InvitesTab>(window)->item(i)->data(Qt::UserRole).toString() == key) {
        recordList<InvitesTab>(window)->setCurrentRow(i);
        return true;
      }
    }
    return false;
  }
  // The short text beside each row, in list order: "request" for an access request, otherwise the
  // time the invite has left.
  QStringList notes(const MainWindow& window) {
    QStringList texts;
    for (int i = 0; i < recordList<InvitesTab>(window)->count(); ++i)
      texts << recordList<InvitesTab>(window)->item(i)->data(Qt::UserRole + 2).toString();
    return texts;
  }
};

TEST(InviteMessage, TemplateJoinLinkAndCommand) {
  // Pins the length of the default text in QString units, so any rewording of the template means
  // changing this number too.
  EXPECT_EQ(defaultInviteTemplate().size(), 327);
  for (const char* placeholder : {"{name}", "{code}", "{server}", "{command}", "{link}"})
    EXPECT_TRUE(defaultInviteTemplate().contains(placeholder)) << placeholder;

  struct Case {
    QString server, code, link;
  };
  // Characters that would break the query are percent-encoded as UTF-8. The + of "A+B" becomes
  // %2B, since a bare plus is often read as a space. In the server address the colon, the slashes
  // and the question mark stay, while = and # become %3D and %23.
  const Case cases[] = {
      {"http://localhost:48620", "ABC", "quillbeck://join?server=http://localhost:48620&code=ABC"},
      {"http://localhost:48620/", "A+B",
       "quillbeck://join?server=http://localhost:48620/&code=A%2BB"},
      {"https://b.example/x?y=1#z", "c&d=e f",
       "quillbeck://join?server=https://b.example/x?y%3D1%23z"
       "&code=c%26d%3De%20f"},
      {"https://bücher.example", "Ü",
       "quillbeck://join?server=https://b%C3%BCcher.example&code=%C3%9C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link.toStdString());
    const QString link = joinLinkText(c.server, c.code);
    EXPECT_EQ(link, c.link);
    // The Join dialog's reader takes both values back unchanged.
    InviteParts parts;
    // Reading the link back proves that the encoding loses nothing, down to the trailing slash of
    // the second server.
    ASSERT_TRUE(splitInviteText(link, parts));
    EXPECT_EQ(parts.server, c.server);
    EXPECT_EQ(parts.code, c.code);
  }
  // The address is put into the command with its trailing slash, and the install root keeps its
  // tilde for the shell to expand.
  EXPECT_EQ(inviteJoinCommand("http://localhost:48620/", "K1"),
            "quillbeck join http://localhost:48620/ K1 --install-root ~/Quillbeck-Builds");
}

TEST(InviteMessage, ExpiryNotesOrderAndReissueDays) {
  // The time is passed in, not taken from the clock, which keeps the expected notes the same on
  // any day.
  const QDateTime now = QDateTime::fromString("2026-03-10T15:00:00Z", Qt::ISODate);
  struct Expiry {
    QString at;
    bool expired;
    QString note;
  };
  // Days are counted by UTC date and not in spans of 24 hours. One second past midnight on the
  // 11th is about nine hours away, 23:00 that day is 32 hours away, and both give "1 day left".
  // The expired flag outranks the date: the row in April is still ahead of now but reads
  // "expired". An unreadable time gives no note.
  const Expiry expiries[] = {
      {"2026-03-10T23:59:59Z", false, "today"},
      {"2026-03-10T09:00:00Z", false, "today"},  // passed, not yet marked by the server
      {"2026-03-11T00:00:01Z", false, "1 day left"},
      {"2026-03-11T23:00:00Z", false, "1 day left"},
      {"2026-03-12T00:30:00+02:00", false, "1 day left"},  // 22:30 UTC on the 11th
      {"2026-03-17T15:00:00Z", false, "7 days left"},
      {"2026-04-17T15:00:00Z", true, "expired"},
      {"not a time", false, ""},
  };
  for (const Expiry& e : expiries)
    EXPECT_EQ(inviteExpiryText(e.at, e.expired, now), e.note) << e.at.toStdString();

  quillbeck::InviteRecord early;
  early.expiresAt = "2026-03-11T00:00:00Z";
  quillbeck::InviteRecord late;
  late.expiresAt = "2026-03-12T00:00:00Z";
  // An invite without an expiry time sorts ahead of one that has it.
  const quillbeck::InviteRecord none;
  EXPECT_TRUE(lessByExpiry(early, late));
  EXPECT_FALSE(lessByExpiry(late, early));
  EXPECT_TRUE(lessByExpiry(none, early));

  struct Span {
    QString created, expires;
    int days;
  };
  // The old invite's lifetime is rounded up to whole days: seven days and one second give 8. A
  // span of zero is raised to 1, and twenty years, some 7305 days, are cut to 3650. If either time
  // cannot be read the result is 7.
  const Span spans[] = {
      {"2026-03-10T15:00:00Z", "2026-03-17T15:00:00Z", 7},
      {"2026-03-10T15:00:00Z", "2026-03-17T15:00:01Z", 8},
      {"2026-03-10T15:00:00Z", "2026-03-10T15:00:00Z", 1},
      {"2026-03-10T15:00:00Z", "2046-03-10T15:00:00Z", 3650},
      {"garbage", "2026-03-17T15:00:00Z", 7},
      {"2026-03-10T15:00:00Z", "", 7},
  };
  for (const Span& s : spans)
    EXPECT_EQ(reissueDays(s.created, s.expires), s.days) << s.expires.toStdString();
}

TEST_F(Invites, RequestsComeFirstThenInvitesByExpiryAndPagesShowPlainText) {
  // The invites are made with 30, 3 and 1 days to run, the reverse of the order expected in the
  // list, so creation order cannot pass for sorting by expiry.
  mint("user=zed&days=30");
  mint("user=amy&days=3&email=amy%40corp.example");
  ASSERT_EQ(team_.call("POST", "/api/groups/qa").status, 200);
  mint("user=bob&days=1&groups=qa");
  // Makes the account that the second request's name collides with. That request's page has to
  // carry the extra line about an existing user.
  team_.token("taken", "member");
  requestAccess("newcomer", "<b>eve</b>@corp.example", "<i>please</i> let me in & now");
  requestAccess("taken", "t@corp.example", "");

  auto window = adminWindow(4);
  QListWidget* list = recordList<InvitesTab>(*window);
  const QStringList texts = itemTexts(list);
  ASSERT_EQ(texts.size(), 5);
  // The first two rows are compared as a set: their order between themselves is left open. The
  // checks of the page below therefore work out which request they are looking at.
  EXPECT_EQ(QSet<QString>(texts.begin(), texts.begin() + 2), QSet<QString>({"newcomer", "taken"}));
  EXPECT_EQ(texts.mid(2), QStringList({"bob", "amy", "zed"}));
  EXPECT_EQ(notes(*window),
            QStringList({"request", "request", "1 day left", "3 days left", "30 days left"}));
  // The prefix keeps a request's key apart from an invite's id, as both kinds of row share one
  // list.
  EXPECT_TRUE(list->item(0)->data(Qt::UserRole).toString().startsWith("req:"));
  EXPECT_EQ(list->currentRow(), 0);

  // The request pages: what the requester typed is plain text.
  ASSERT_TRUE(select(
      *window,
      "req:" +
          QString::fromStdString(
              team_.call("GET", "/api/access-requests").json()["requests"][0]["id"].asString())));
  const QString first = list->currentItem()->text();
  const QStringList page = labelTexts(recordPage<InvitesTab>(*window));
  EXPECT_TRUE(page.contains("Access request from " + first)) << page.join("|").toStdString();
  const QString emailLine = first == "newcomer" ? "Email: <b>eve</b>@corp.example\nRequested: "
                                                : "Email: t@corp.example\nRequested: ";
  bool found = false;
  // Plain text format makes the label show the tags in the address as typed characters and not as
  // bold text. The closing line about an existing user must be there for taken and absent for
  // newcomer.
  for (const QLabel* label : recordPage<InvitesTab>(*window)->findChildren<QLabel*>()) {
    if (!label->text().startsWith(emailLine)) continue;
    found = true;
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_EQ(label->text().endsWith("\nA user with this name already exists."), first == "taken");
  }
  // The loop skips labels that do not match, so without this check a page lacking the line would
  // pass.
  EXPECT_TRUE(found) << page.join("|").toStdString();
  for (const QLabel* label : recordPage<InvitesTab>(*window)->findChildren<QLabel*>()) {
    if (label->text() == "<i>please</i> let me in & now") {
      EXPECT_EQ(label->textFormat(), Qt::PlainText);
    }
  }
  // The toolbar follows the kind of row selected: a request offers these two actions, an invite
  // offers Revoke and Re-issue.
  EXPECT_EQ(actionTexts(recordToolbar<InvitesTab>(*window)), QStringList({"Approve", "Decline"}));

  // An invite page, and the selection kept by key over a reload.
  const QString bobId = list->item(2)->data(Qt::UserRole).toString();
  // The key comes from row 2, the first invite after the two requests. It is bob's, which has the
  // fewest days left.
  ASSERT_TRUE(select(*window, bobId));
  const QStringList bobPage = labelTexts(recordPage<InvitesTab>(*window));
  EXPECT_TRUE(bobPage.contains("Invite for bob"));
  bool facts = false;
  for (const QString& text : bobPage) {
    if (!text.startsWith("Groups: ")) continue;
    facts = true;
    // The year is checked just by its first two digits, because the expiry depends on the day the
    // test runs.
    EXPECT_TRUE(text.startsWith("Groups: qa\nExpires: 20")) << text.toStdString();
    EXPECT_TRUE(text.endsWith("\nInvite id: " + bobId)) << text.toStdString();
    EXPECT_FALSE(text.contains("(expired)"));
  }
  EXPECT_TRUE(facts);
  EXPECT_EQ(actionTexts(recordToolbar<InvitesTab>(*window)),
            QStringList({"Revoke invite", "Re-issue invite"}));
  EXPECT_EQ(actionsEnabled(recordToolbar<InvitesTab>(*window)), std::vector<bool>({true, true}));
  ASSERT_TRUE(reloadTab<InvitesTab>(*window));
  EXPECT_EQ(list->currentItem()->data(Qt::UserRole).toString(), bobId);
  // Row 3 is amy, whose invite was made without groups, so the line must read "None" and not end
  // after the colon.
  ASSERT_TRUE(select(*window, list->item(3)->data(Qt::UserRole).toString()));
  for (const QString& text : labelTexts(recordPage<InvitesTab>(*window)))
    if (text.startsWith("Groups: ")) {
      EXPECT_TRUE(text.startsWith("Groups: None\n"));
    }

  // A request reselected after a reload keeps its "req:" key; a key that is
  // gone falls back to the first row.
  const QString requestKey = list->item(1)->data(Qt::UserRole).toString();
  ASSERT_TRUE(select(*window, requestKey));
  ASSERT_TRUE(reloadTab<InvitesTab>(*window));
  EXPECT_EQ(list->currentItem()->data(Qt::UserRole).toString(), requestKey);
  ASSERT_TRUE(select(*window, bobId));
  // The invite is removed on the server without the window knowing, so the key it holds matches no
  // row after the reload.
  team_.call("DELETE", "/api/invites/" + bobId.toStdString());
  ASSERT_TRUE(reloadTab<InvitesTab>(*window));
  EXPECT_EQ(list->currentRow(), 0);
}

TEST_F(Invites, EmptyListOffersCreateAndDisablesTheToolbar) {
  auto window = adminWindow(4);
  EXPECT_EQ(recordList<InvitesTab>(*window)->count(), 0);
  EXPECT_EQ(actionTexts(recordToolbar<InvitesTab>(*window)),
            QStringList({"Revoke invite", "Re-issue invite"}));
  // An empty list still shows the invite actions, both disabled, since there is no row for them to
  // work on.
  EXPECT_EQ(actionsEnabled(recordToolbar<InvitesTab>(*window)), std::vector<bool>({false, false}));
  const QLabel* offer = nullptr;
  for (const QLabel* label : recordPage<InvitesTab>(*window)->findChildren<QLabel*>())
    if (label->text().startsWith("No outstanding invites")) offer = label;
  ASSERT_NE(offer, nullptr);
  EXPECT_EQ(offer->text(),
            "No outstanding invites — <a href='create' "
            "style='color:#35b6d4;text-decoration:none'>Create invite</a>.");
  // The link opens the Create invite dialog.
  QString title;
  onModal([&](QWidget* dialog) {
    title = dialog->windowTitle();
    clickButton(dialog, "Cancel");
  });
  // The label was found through a pointer to const, while sending its signal needs a non-const
  // object. The href is the one in the text above.
  emit const_cast<QLabel*>(offer)->linkActivated("create");
  ASSERT_TRUE(settle());
  EXPECT_EQ(title, "Create invite");
}

TEST_F(Invites, CreateInviteShowsTheCodeOnceAndTheCodeRedeems) {
  ASSERT_EQ(team_.call("POST", "/api/groups/testers").status, 200);
  ASSERT_EQ(team_.call("POST", "/api/groups/Artists").status, 200);
  auto window = adminWindow(4);

  // A blank user name sends nothing and shows nothing.
  onModal([](QWidget* dialog) {
    // A name of nothing but blanks counts as empty. The checks that follow show that no invite was
    // made and that no dialog was left open.
    dialog->findChild<QComboBox*>("inviteUser")->setEditText("   ");
    clickButton(dialog, "Create invite");
  });
  clickControl<InvitesTab>(*window, "createRecord");
  ASSERT_TRUE(settle());
  EXPECT_EQ(serverInvites().size(), 0u);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

  QStringList groupsOffered;
  // The second argument fills the form. It also notes the groups on offer, which come sorted
  // although testers was created before Artists, so index 1 is testers.
  Shown shown = createThroughDialog(*window, [&](QWidget* dialog) {
    auto* groups = dialog->findChild<QListWidget*>("inviteGroups");
    groupsOffered = itemTexts(groups);
    groups->item(1)->setCheckState(Qt::Checked);  // "testers"
    dialog->findChild<QComboBox*>("inviteUser")->setEditText("  newbie ");
    dialog->findChild<QSpinBox*>("inviteDays")->setValue(5);
  });
  EXPECT_EQ(groupsOffered, QStringList({"Artists", "testers"}));

  const Json::Value invites = serverInvites();
  ASSERT_EQ(invites.size(), 1u);
  EXPECT_EQ(invites[0]["user"].asString(), "newbie");
  EXPECT_EQ(invites[0]["groups"][0].asString(), "testers");
  const QDateTime created =
      QDateTime::fromString(q(invites[0]["created_at"].asString()), Qt::ISODate);
  const QDateTime expires =
      QDateTime::fromString(q(invites[0]["expires_at"].asString()), Qt::ISODate);
  // The lifetime is taken from the server's two times and not from the clock: five days are
  // exactly 432000 seconds.
  EXPECT_EQ(created.secsTo(expires), 5 * 86400);
  EXPECT_EQ(itemTexts(recordList<InvitesTab>(*window)), QStringList({"newbie"}));

  // Without a display name the message greets the user; no mail button.
  EXPECT_EQ(shown.title, "<b>Invite for newbie — shown once</b>");
  EXPECT_FALSE(shown.code.isEmpty());
  EXPECT_FALSE(shown.mailButton);
  EXPECT_EQ(shown.command, inviteJoinCommand(team_.url(), shown.code));
  // The expected message is put together here from the template and the single values. {server}
  // takes the address in its display form, while {link} and {command} are made from the stored
  // one.
  QString expected = defaultInviteTemplate();
  expected.replace("{name}", "newbie")
      .replace("{code}", shown.code)
      .replace("{server}", displayServerUrl(team_.url()))
      .replace("{command}", shown.command)
      .replace("{link}", joinLinkText(team_.url(), shown.code));
  EXPECT_EQ(shown.message, expected);
  EXPECT_TRUE(shown.message.startsWith("Hi newbie,\n"));

  // The join command of the dialog, run as shown by the invited person.
  qbtest::TempDir home("qbinvitee");
  // The folder of the built program comes first on PATH, so the bare name "quillbeck" in the
  // command finds this build.
  const std::string cli = qbtest::inBuild(QUILLBECK_CLI_PATH);
  // The command goes through a shell because its ~ has to be expanded. HOME points into the
  // temporary folder, so the install root and the configuration both end up there and not with the
  // person who runs the test.
  const qbtest::RunResult joined =
      qbtest::run({"sh", "-c", shown.command.toStdString()},
                  {{"HOME", home.str()},
                   {"QUILLBECK_CONFIG_DIR", home.str() + "/cfg"},
                   {"PATH", cli.substr(0, cli.rfind('/')) + ":/usr/bin:/bin"}});
  ASSERT_EQ(joined.exitCode, 0) << joined.out << joined.err;
  // Joining must leave an entry for this server in the new configuration, holding a token and the
  // install root.
  const QJsonObject entry = quillbeck::findServer(
      QJsonDocument::fromJson(qbdesktop::fileBytes(q(home.str() + "/cfg/config.json"))).object(),
      team_.url());
  EXPECT_FALSE(entry.value("token").toString().isEmpty());
  // Both paths are cleaned first, so that a doubled or trailing slash does not count as a
  // difference.
  EXPECT_EQ(QDir::cleanPath(entry.value("install_root").toString()),
            QDir::cleanPath(q(home.str() + "/Quillbeck-Builds")));
  // Spent: the code works once.
  EXPECT_EQ(redeem(shown.code), 404);

  // With a display name the title still names the user.
  shown = createThroughDialog(*window, [](QWidget* dialog) {
    dialog->findChild<QComboBox*>("inviteUser")->setEditText("pat");
    dialog->findChild<QLineEdit*>("inviteDisplayName")->setText(" Pat Doe ");
    dialog->findChild<QLineEdit*>("inviteEmail")->setText("pat@corp.example");
  });
  EXPECT_EQ(shown.title, "<b>Invite for pat — shown once</b>");
  EXPECT_TRUE(shown.message.startsWith("Hi Pat Doe,\n"));
  // An address typed into this form is stored with the invite, yet the dialog has no mail button
  // here. Approving a request and re-issuing an invite with an address do bring it.
  EXPECT_FALSE(shown.mailButton);
  bool listed = false;
  for (const Json::Value& invite : serverInvites()) {
    if (invite["user"].asString() != "pat") continue;
    listed = true;
    EXPECT_EQ(invite["display_name"].asString(), "Pat Doe");
    EXPECT_EQ(invite["email"].asString(), "pat@corp.example");
    EXPECT_EQ(invite["groups"].size(), 0u);
  }
  // Guards the loop above, which would pass without checking anything if pat's invite were
  // missing.
  EXPECT_TRUE(listed);
  EXPECT_EQ(redeem(shown.code), 200);
}

TEST_F(Invites, CreateInviteRefusedByTheServerShowsItsError) {
  auto window = adminWindow(4);
  QString box;
  onModal([&](QWidget* dialog) {
    dialog->findChild<QComboBox*>("inviteUser")->setEditText("bad name!");
    onModal(
        [&](QWidget* error) {
          // The cast makes sure that what follows the form is a message box and not the "Invite
          // created" dialog.
          auto* message = qobject_cast<QMessageBox*>(error);
          ASSERT_NE(message, nullptr);
          box = message->windowTitle() + "|" + message->text();
          clickButton(error, "OK");
        },
        dialog);
    clickButton(dialog, "Create invite");
  });
  clickControl<InvitesTab>(*window, "createRecord");
  ASSERT_TRUE(settle());
  // Only the client's part of the text is fixed here. What follows the colon is left open.
  EXPECT_TRUE(box.startsWith("Create invite|Create invite failed: ")) << box.toStdString();
  EXPECT_EQ(serverInvites().size(), 0u);
}

TEST_F(Invites, ApproveOpensTheMessageWithTheMailButton) {
  // An address that tries to add a recipient: it stays one address.
  const std::string email = "eve@corp.example?cc=boss@corp.example&subject=x";
  // The address holds characters that have a meaning in a mail link: an unescaped ? would start
  // the query, and the rest would then be read as further mail fields.
  requestAccess("eve", email, "hello");
  // Collects the mailto links the program opens, so they can be examined below. It must exist
  // before the mail button is pressed.
  UrlCatcher mail("mailto");
  auto window = adminWindow(4);
  ASSERT_EQ(itemTexts(recordList<InvitesTab>(*window)), QStringList({"eve"}));
  const QStringList request = firstRequestPage(*window);
  ASSERT_EQ(request.size(), 2);
  EXPECT_EQ(request[0], "Access request from eve");
  EXPECT_TRUE(request[1].startsWith("Email: " + q(email) + "\nRequested: "))
      << request[1].toStdString();
  const Shown shown = whenMinted(
      [&] {
        triggerAction<InvitesTab>(*window, "Approve");
        ASSERT_TRUE(settle());
      },
      [](QWidget* dialog) {
        clickButton(dialog, "Open in mail app…");
        // The dialog stays open for a second try.
        EXPECT_TRUE(dialog->isVisible());
      });
  EXPECT_TRUE(shown.mailButton);
  EXPECT_TRUE(shown.message.startsWith("Hi eve,\n"));
  ASSERT_EQ(mail.opened.size(), 1);
  const QUrl url = mail.opened[0];
  EXPECT_EQ(url.scheme(), "mailto");
  // The whole odd string comes back as the path once decoded, so its ? and & were escaped. The
  // query then holds exactly two items, the subject and the body, with no cc among them.
  EXPECT_EQ(url.path(QUrl::FullyDecoded), q(email));
  const QUrlQuery query(url);
  EXPECT_EQ(query.queryItems(QUrl::FullyDecoded).size(), 2);
  EXPECT_EQ(query.queryItemValue("subject", QUrl::FullyDecoded), "Your Quillbeck invite");
  EXPECT_EQ(query.queryItemValue("body", QUrl::FullyDecoded), shown.message);

  // The request became an invite for the requested name, 14 days.
  EXPECT_EQ(team_.call("GET", "/api/access-requests").json()["requests"].size(), 0u);
  EXPECT_EQ(itemTexts(recordList<InvitesTab>(*window)), QStringList({"eve"}));
  EXPECT_EQ(notes(*window), QStringList({"14 days left"}));
  // Redeeming also creates the user eve, which the second request for that name below needs in
  // order to collide.
  EXPECT_EQ(redeem(shown.code), 200);

  // A request for a name that is taken is refused by the server.
  requestAccess("eve", "eve2@corp.example", "");
  ASSERT_TRUE(reloadTab<InvitesTab>(*window));
  // value(1) gives an empty string when the page has fewer labels, so a wrong page fails the check
  // and does not stop the program.
  EXPECT_TRUE(firstRequestPage(*window).value(1).startsWith("Email: eve2@corp.example\n"))
      << firstRequestPage(*window).join("|").toStdString();
  ASSERT_TRUE(
      select(*window, recordList<InvitesTab>(*window)->item(0)->data(Qt::UserRole).toString()));
  ASSERT_TRUE(settle());
  QString box;
  qbdesktop::answerNextBox([&](QMessageBox* message) {
    box = message->windowTitle() + "|" + message->text();
    message->accept();
  });
  triggerAction<InvitesTab>(*window, "Approve");
  ASSERT_TRUE(settle());
  EXPECT_TRUE(box.startsWith("Approve request|Approve request failed: ")) << box.toStdString();
  // A refused approval leaves the request waiting on the server.
  EXPECT_EQ(team_.call("GET", "/api/access-requests").json()["requests"].size(), 1u);
}

TEST_F(Invites, DeclineAndRevokeAskFirstAndCancelSendsNothing) {
  requestAccess("visitor", "v@corp.example", "");
  const Json::Value invite = mint("user=kim&days=2");
  auto window = adminWindow(4);
  EXPECT_EQ(firstRequestPage(*window).value(0), "Access request from visitor");
  const QString requestKey =
      recordList<InvitesTab>(*window)->item(0)->data(Qt::UserRole).toString();
  const QString inviteKey = q(invite["id"].asString());
  // Selects the row of that key and acts on it through the toolbar.
  const auto act = [&](const QString& key, const QString& action) {
    // These checks sit in a lambda, so a failure ends that lambda and not the whole test. The
    // counts compared after the step then show the difference.
    ASSERT_TRUE(select(*window, key));
    ASSERT_TRUE(settle());
    triggerAction<InvitesTab>(*window, action);
    ASSERT_TRUE(settle());
  };

  struct Step {
    std::function<void()> action;
    QString button;
    // Title and text of the question, joined by a bar. It is left empty in the steps that ask the
    // same question a second time, and those skip the comparison.
    QString seen;
    // How many requests and invites the server must hold after the step, not before it.
    size_t requests, invites;
  };
  // The steps share one server and must run in this order. Each Cancel comes before the matching
  // confirmation and leaves the counts alone, so they go from 1 and 1 to 0 and 1, stay there, and
  // end at 0 and 0.
  const std::vector<Step> steps = {
      {[&] { act(requestKey, "Decline"); }, "Cancel",
       "Decline request|Decline the access request from visitor? They are not notified.", 1, 1},
      {[&] { act(requestKey, "Decline"); }, "Decline", "", 0, 1},
      {[&] { act(inviteKey, "Revoke invite"); }, "Cancel",
       "Revoke invite|Revoke this invite? Its code stops working immediately. Anyone who already "
       "joined keeps their access.",
       0, 1},
      {[&] { act(inviteKey, "Revoke invite"); }, "Revoke invite", "", 0, 0},
  };
  for (const Step& step : steps) {
    QString seen;
    qbdesktop::answerNextBox([&](QMessageBox* box) {
      seen = box->windowTitle() + "|" + box->text();
      // The question repeats the name a requester typed, so the box must not treat it as rich
      // text.
      EXPECT_EQ(box->textFormat(), Qt::PlainText);
      clickButton(box, step.button);
    });
    step.action();
    if (!step.seen.isEmpty()) {
      EXPECT_EQ(seen, step.seen);
    }
    EXPECT_EQ(team_.call("GET", "/api/access-requests").json()["requests"].size(), step.requests);
    EXPECT_EQ(serverInvites().size(), step.invites);
  }
  EXPECT_EQ(recordList<InvitesTab>(*window)->count(), 0);
  // The invite's code was kept from the time it was made, which lets the test show that revoking
  // ends the code and not just the row.
  EXPECT_EQ(redeem(q(invite["code"].asString())), 404);
  // With nothing listed, Revoke does nothing at all.
  triggerAction<InvitesTab>(*window, "Revoke invite");
  ASSERT_TRUE(settle());
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(Invites, ReissueMintsTheSameInviteAnewAndDropsTheOld) {
  ASSERT_EQ(team_.call("POST", "/api/groups/qa").status, 200);
  // Gives the invite every optional detail, so that one lost on the way to the new invite shows up
  // below.
  const Json::Value old =
      mint("user=lee&days=7&groups=qa&email=lee%40corp.example&display_name=Lee%20Ann");
  auto window = adminWindow(4);
  ASSERT_EQ(recordList<InvitesTab>(*window)->count(), 1);

  ASSERT_EQ(recordList<InvitesTab>(*window)->currentRow(), 0);
  const Shown shown = whenMinted([&] {
    triggerAction<InvitesTab>(*window, "Re-issue invite");
    ASSERT_TRUE(settle());
  });
  EXPECT_TRUE(shown.mailButton);  // the old invite had an address
  EXPECT_TRUE(shown.message.startsWith("Hi Lee Ann,\n"));
  const Json::Value invites = serverInvites();
  ASSERT_EQ(invites.size(), 1u);
  // A new id shows that this is another invite and not the old one with a later date, while user,
  // groups, address and display name carry over.
  EXPECT_NE(invites[0]["id"].asString(), old["id"].asString());
  EXPECT_EQ(invites[0]["user"].asString(), "lee");
  EXPECT_EQ(invites[0]["groups"][0].asString(), "qa");
  EXPECT_EQ(invites[0]["email"].asString(), "lee@corp.example");
  EXPECT_EQ(invites[0]["display_name"].asString(), "Lee Ann");
  const QDateTime created =
      QDateTime::fromString(q(invites[0]["created_at"].asString()), Qt::ISODate);
  const QDateTime expires =
      QDateTime::fromString(q(invites[0]["expires_at"].asString()), Qt::ISODate);
  // The old lifetime of seven days starts again at the new creation time. The days already used up
  // are not taken off.
  EXPECT_EQ(created.secsTo(expires), 7 * 86400);
  EXPECT_EQ(redeem(q(old["code"].asString())), 404);
  EXPECT_EQ(redeem(shown.code), 200);
}

// The Create invite dialog says, as the name is typed, whether it is an
// existing account and its role; the dialog it ends in says whom the code
// signs in. A name that was free when the dialog opened and is taken before
// Create is pressed is refused, not invited as the user that took it.
TEST_F(Invites, CreateInviteSaysWhetherTheNameIsAnExistingUser) {
  // Creates the account before the window opens. Its role, publisher, is what the notes have to
  // name.
  team_.token("taken", "publisher");
  auto window = adminWindow(4);
  QStringList notes;
  Shown shown = createThroughDialog(*window, [&](QWidget* dialog) {
    auto* user = dialog->findChild<QComboBox*>("inviteUser");
    auto* note = dialog->findChild<QLabel*>("inviteUserNote");
    ASSERT_NE(note, nullptr);
    // Covers a taken name, a free one with blanks around it, and an empty field, for which the
    // note is cleared. It is read directly after each change, so it has to be up to date without
    // waiting.
    for (const char* typed : {"taken", " fresh ", ""}) {
      user->setEditText(typed);
      notes << note->text();
    }
    // Puts the taken name back, as the loop ends on an empty field and the form is sent with what
    // stands in it.
    user->setEditText("taken");
  });
  EXPECT_EQ(notes,
            QStringList({"'taken' is an existing user (publisher): whoever redeems the "
                         "invite signs in as that user.",
                         "A new user 'fresh' (member) is made when the invite is redeemed.", ""}));
  EXPECT_EQ(shown.opens,
            "For the existing user 'taken' (publisher): whoever redeems it signs in as that user.");
  EXPECT_EQ(redeem(shown.code), 200);

  shown = createThroughDialog(*window, [](QWidget* dialog) {
    dialog->findChild<QComboBox*>("inviteUser")->setEditText("fresh");
  });
  EXPECT_EQ(shown.opens, "For a new user 'fresh'.");

  // Free when the dialog opened, an admin's by the time Create is pressed.
  QString box;
  onModal([&](QWidget* dialog) {
    dialog->findChild<QComboBox*>("inviteUser")->setEditText("later");
    // The account appears after the name was typed and before the form is sent. The form took the
    // name for a free one, so the server has to find the clash.
    ASSERT_EQ(team_.call("POST", "/api/users/later?role=admin").status, 200);
    onModal(
        [&](QWidget* error) {
          box = qobject_cast<QMessageBox*>(error)->text();
          clickButton(error, "OK");
        },
        dialog);
    clickButton(dialog, "Create invite");
  });
  clickControl<InvitesTab>(*window, "createRecord");
  ASSERT_TRUE(settle());
  EXPECT_EQ(box,
            "Create invite failed: 'later' is the name of an existing user (admin) - "
            "choose another name for the new user");
  // The refusal must leave no invite for the name behind, neither for a new user nor for the admin
  // who now holds it.
  for (const Json::Value& invite : serverInvites()) EXPECT_NE(invite["user"].asString(), "later");
}

// Admin A invites the free name sam; admin B creates another sam, an admin.
// The invite's page says the name changed hands; Re-issue is refused for
// sam and asks for another name: cancelled, nothing changes; given, the
// invite is made anew for a new user of that name, with the old one's
// details, in the old one's place. Its code makes a new member; B's admin
// stays as it was.
TEST_F(Invites, ReissueAfterTheNameWasTakenAsksForAnotherName) {
  ASSERT_EQ(team_.call("POST", "/api/groups/qa").status, 200);
  // The invite has to be made before the user is. In the other order it would be an invite for the
  // existing sam, which the next test deals with.
  const Json::Value old = mint("user=sam&days=5&groups=qa&email=sam%40corp.example");
  ASSERT_EQ(team_.call("POST", "/api/users/sam?role=admin").status, 200);
  auto window = adminWindow(4);
  ASSERT_EQ(itemTexts(recordList<InvitesTab>(*window)), QStringList({"sam"}));
  const QLabel* opens = recordPage<InvitesTab>(*window)->findChild<QLabel*>("inviteOpens");
  ASSERT_NE(opens, nullptr);
  EXPECT_EQ(opens->text(),
            "For a new user 'sam'. 'sam' now belongs to another user, so this invite can't be "
            "redeemed: re-issue it under another name.");

  QString asked;
  // The first try is cancelled. It checks the wording, the reason first and then the request for
  // another name, and that the old invite is still the one outstanding.
  onModal([&](QWidget* dialog) {
    asked = labelTexts(dialog).join("|");
    clickButton(dialog, "Cancel");
  });
  triggerAction<InvitesTab>(*window, "Re-issue invite");
  ASSERT_TRUE(settle());
  EXPECT_EQ(asked,
            "'sam' is the name of an existing user (admin) - choose another name for the new "
            "user\n\nRe-issue it as an invite for a new user under another name:");
  ASSERT_EQ(serverInvites().size(), 1u);
  EXPECT_EQ(serverInvites()[0]["id"], old["id"]);

  Shown shown;
  onModal([&](QWidget* dialog) {
    // The blanks around the new name are trimmed before it is used, as the title "Invite for
    // sam.k" shows.
    dialog->findChild<QLineEdit*>("reissueName")->setText(" sam.k ");
    onModal(
        [&](QWidget* created) {
          shown = readInviteDialog(created);
          clickButton(created, "Close");
        },
        dialog);
    clickButton(dialog, "Re-issue invite");
  });
  triggerAction<InvitesTab>(*window, "Re-issue invite");
  ASSERT_TRUE(settle());
  EXPECT_EQ(shown.title, "<b>Invite for sam.k — shown once</b>");
  EXPECT_EQ(shown.opens, "For a new user 'sam.k'.");
  EXPECT_TRUE(shown.mailButton);
  const Json::Value invites = serverInvites();
  ASSERT_EQ(invites.size(), 1u);
  EXPECT_EQ(invites[0]["user"].asString(), "sam.k");
  // The new invite is again one for a new user, so redeeming it creates an account and does not
  // sign in to one that exists.
  EXPECT_TRUE(invites[0]["new_user"].asBool());
  EXPECT_EQ(invites[0]["groups"][0].asString(), "qa");
  EXPECT_EQ(invites[0]["email"].asString(), "sam@corp.example");
  EXPECT_EQ(itemTexts(recordList<InvitesTab>(*window)), QStringList({"sam.k"}));
  EXPECT_EQ(redeem(q(old["code"].asString())), 404);
  // Calls the server directly because redeem() returns just the status, and here the answer's user
  // and role matter.
  const auto joined =
      team_.call("POST", "/api/invites/redeem?code=" + shown.code.toStdString() + "&machine=box");
  ASSERT_EQ(joined.status, 200) << joined.body;
  EXPECT_EQ(joined.json()["user"].asString(), "sam.k");
  EXPECT_EQ(joined.json()["role"].asString(), "member");
  // Stays false when sam is missing from the list as well as when the role has changed.
  bool samStays = false;
  const Json::Value users = team_.call("GET", "/api/users").json()["users"];
  for (const Json::Value& user : users)
    if (user["name"].asString() == "sam") samStays = user["role"].asString() == "admin";
  EXPECT_TRUE(samStays);
}

// An invite for an existing user is re-issued for that same user; once the
// name belongs to another user, the re-issue is refused with the reason and
// makes nothing.
TEST_F(Invites, ReissueOfAnInviteForAnExistingUserKeepsThatUser) {
  // The account comes first this time, so the invite is tied to an existing user.
  team_.token("lee", "member");
  const Json::Value old = mint("user=lee&days=7");
  auto window = adminWindow(4);
  const QLabel* opens = recordPage<InvitesTab>(*window)->findChild<QLabel*>("inviteOpens");
  ASSERT_NE(opens, nullptr);
  EXPECT_EQ(opens->text(),
            "For the existing user 'lee' (member): whoever redeems it signs in as that user.");
  const Shown shown = whenMinted([&] {
    triggerAction<InvitesTab>(*window, "Re-issue invite");
    ASSERT_TRUE(settle());
  });
  EXPECT_EQ(shown.opens,
            "For the existing user 'lee' (member): whoever redeems it signs in as that user.");
  EXPECT_EQ(redeem(q(old["code"].asString())), 404);

  // lee's document goes (an older copy put back by hand, say) and another
  // lee, an admin, comes: the re-issue is refused with the reason.
  ASSERT_TRUE(std::filesystem::remove(team_.dataDir() + "/users/lee.json"));
  // The new account has the same name but is not the one the invite was made for. The checks below
  // show that the server goes by the account and not by the name.
  ASSERT_EQ(team_.call("POST", "/api/users/lee?role=admin").status, 200);
  ASSERT_TRUE(reloadTab<InvitesTab>(*window));
  // The label is looked up again because the reload builds the page anew, and the earlier pointer
  // may no longer be valid.
  opens = recordPage<InvitesTab>(*window)->findChild<QLabel*>("inviteOpens");
  ASSERT_NE(opens, nullptr);
  EXPECT_EQ(opens->text(),
            "For the existing user 'lee'. 'lee' now belongs to another user than the one it was "
            "made for, so it can't be redeemed: revoke it.");
  // The server's whole answer is kept and compared after the refusal, so a changed date or id
  // would be noticed as well as an added invite.
  const Json::Value before = serverInvites();
  BoxWatch boxes(true);
  triggerAction<InvitesTab>(*window, "Re-issue invite");
  // Waits for the error box itself, as the answer from the server can take a while, and then lets
  // the window finish its work.
  ASSERT_TRUE(qbdesktop::waitFor([&] { return boxes.boxed; }, 20000));
  ASSERT_TRUE(settle());
  ASSERT_EQ(boxes.seen.size(), 1);
  EXPECT_EQ(boxes.seen[0],
            "Re-issue invite|Re-issue invite failed: 'lee' now belongs to another user "
            "(admin) than the one the invite was for - create an invite under another name");
  EXPECT_EQ(serverInvites(), before);
}

// The re-issue takes the old invite's place only while it is outstanding:
// an invite that was redeemed (or revoked by another admin) after the list
// was read is not handed out again; the box says why and the list shows
// what the server holds.
TEST_F(Invites, ReissueOfAnInviteGoneMeanwhileMakesNoNewOne) {
  const Json::Value old = mint("user=lee&days=7");
  auto window = adminWindow(4);
  ASSERT_EQ(itemTexts(recordList<InvitesTab>(*window)), QStringList({"lee"}));
  // Redeemed straight at the server after the window has read its list, so the row it still shows
  // stands for an invite that is spent.
  ASSERT_EQ(redeem(q(old["code"].asString())), 200);  // lee joined meanwhile

  BoxWatch boxes(true);
  triggerAction<InvitesTab>(*window, "Re-issue invite");
  ASSERT_TRUE(qbdesktop::waitFor([&] { return boxes.boxed; }, 20000));
  ASSERT_TRUE(settle());
  ASSERT_EQ(boxes.seen.size(), 1);
  EXPECT_TRUE(boxes.seen[0].startsWith("Re-issue invite|Re-issue invite failed: "))
      << boxes.seen[0].toStdString();
  EXPECT_EQ(serverInvites().size(), 0u);
  // The failed action also reads the list again, which is why the spent invite's row is gone
  // without a reload by the test.
  EXPECT_EQ(recordList<InvitesTab>(*window)->count(), 0);
}

// An invite whose times cannot be read (an answer of another server) is
// re-issued for 7 days.
TEST_F(Invites, ReissueOfAnInviteWithUnreadableTimesLastsSevenDays) {
  // A server with fixed answers, chosen by how the request begins. The invite has "x" as its
  // creation time and no expiry at all, so reissueDays has nothing to count with. The reply to the
  // POST holds just an id, a user and a code.
  HeldServer standIn(
      "nothing held",
      {{"GET /api/me ", R"({"name":"root","role":"admin"})"},
       {"GET /api/invites ", R"({"invites":[{"id":"nope","user":"odd","created_at":"x"}]})"},
       {"GET /api/access-requests ", R"({"requests":[]})"},
       {"POST /api/invites?", R"({"id":"new","user":"odd","code":"C0DE"})"},
       {"DELETE /api/invites/nope ", R"({"deleted":"nope"})"}});
  writeServers({{standIn.url(), "tok"}});
  auto window = makeWindow();
  clickAdminTab(*window, 4);
  ASSERT_TRUE(openAdmin(*window));
  ASSERT_EQ(itemTexts(recordList<InvitesTab>(*window)), QStringList({"odd"}));
  const Shown shown = whenMinted([&] {
    triggerAction<InvitesTab>(*window, "Re-issue invite");
    ASSERT_TRUE(settle());
  });
  EXPECT_EQ(shown.code, "C0DE");
  QStringList minted;
  for (const std::string& request : standIn.requests())
    if (request.rfind("POST /api/invites?", 0) == 0)
      minted << q(request.substr(0, request.find(" HTTP/1.1")));
  // The 7 is the fallback for unreadable times. The last item names the invite to be replaced and
  // is sent to this server too, although its answer does not confirm the replacement.
  EXPECT_EQ(minted, QStringList({"POST /api/invites?user=odd&days=7&replaces=nope"}));
  // A server that does not say what the invite opens did not revoke the old
  // one in its place: the console does.
  ASSERT_TRUE(qbdesktop::waitFor(
      [&] {
        for (const std::string& request : standIn.requests())
          if (request.rfind("DELETE /api/invites/nope ", 0) == 0) return true;
        return false;
      },
      20000));
}

// The re-issue's query items go in the order user, days, groups, email,
// display name, the invite it replaces; items without a value are left out.
TEST_F(Invites, ReissueSendsItsQueryItemsInOrder) {
  ASSERT_EQ(team_.call("POST", "/api/groups/qa").status, 200);
  mint("user=lee&days=3&groups=qa&email=lee%40corp.example&display_name=Lee");
  mint("user=bo&days=2");
  // The proxy adds no delay and is here to record what the window sends. The setup calls above go
  // to the server directly, so they are not in its record.
  qbdesktop::DelayingProxy recorder(portOf(team_.url()), 0);
  writeServers({{q(recorder.url()), q(team_.adminToken())}});
  auto window = makeWindow();
  ASSERT_TRUE(openAdmin(*window));
  clickAdminTab(*window, 4);
  ASSERT_TRUE(settle());
  // Re-issues that user's invite and returns the names of the query items in the order they were
  // sent.
  const auto reissued = [&](const QString& user) {
    const QList<QListWidgetItem*> rows =
        recordList<InvitesTab>(*window)->findItems(user, Qt::MatchExactly);
    EXPECT_EQ(rows.size(), 1);
    if (!rows.isEmpty())
      whenMinted([&] {
        recordList<InvitesTab>(*window)->setCurrentItem(rows.first());
        ASSERT_TRUE(settle());
        triggerAction<InvitesTab>(*window, "Re-issue invite");
        ASSERT_TRUE(settle());
      });
    QStringList keys;
    for (const std::string& line : recorder.requestLines()) {
      if (line.rfind("POST /api/invites?", 0) != 0) continue;
      // The record keeps the requests of earlier calls too. Starting afresh at every match leaves
      // the keys of the latest one, so the call for bo does not return lee's.
      keys.clear();
      // 18 is the length of "POST /api/invites?", so the query starts there and runs up to the
      // space before the HTTP version.
      const QString query = q(line.substr(18, line.find(' ', 18) - 18));
      for (const QString& item : query.split('&')) keys << item.section('=', 0, 0);
    }
    return keys;
  };
  EXPECT_EQ(reissued("lee"),
            QStringList({"user", "days", "groups", "email", "display_name", "replaces"}));
  EXPECT_EQ(reissued("bo"), QStringList({"user", "days", "replaces"}));
}

TEST_F(Invites, TemplateEditorStoresEveryChangeAndFillsPlaceholders) {
  // The address is stored with a trailing slash, to tell apart the places that use it as stored
  // from those that show its display form.
  writeServers({{team_.url() + "/", q(team_.adminToken())}});
  auto window = makeWindow();
  window->page<AdminPage>()->chooseServer(team_.url() + "/");
  // The caller owns the widget that is returned, hence the unique_ptr.
  std::unique_ptr<QWidget> step(
      window->page<AdminPage>()->tab<InvitesTab>()->buildSettingsInvites());
  auto* edit = step->findChild<QPlainTextEdit*>("inviteTemplate");
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(edit->toPlainText(), defaultInviteTemplate());
  // Showing the default text does not store it. The setting appears with the first change.
  EXPECT_FALSE(QSettings().contains(kInviteTemplateKey));

  struct Case {
    QString text, filled;
  };
  const QString link = joinLinkText(team_.url() + "/", "K9");
  // {code} stands in the second text twice and both are filled. The empty text is stored as it is
  // and does not bring the default back.
  const Case cases[] = {
      {"plain words", "plain words"},
      {"{code}/{code} {name} {server} <{link}> [{command}]",
       "K9/K9 Ann " + displayServerUrl(team_.url()) + " <" + link + "> [cmd]"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // There is no save step: setting the text must have stored it by the next line.
    // fillInviteTemplate is not given the template, so it works from the stored one.
    edit->setPlainText(c.text);
    EXPECT_EQ(QSettings().value(kInviteTemplateKey).toString(), c.text);
    EXPECT_TRUE(QSettings().contains(kInviteTemplateKey));
    EXPECT_EQ(fillInviteTemplate(window->page<AdminPage>()->server(), "Ann", "K9", "cmd"),
              c.filled);
  }
  // The stored URL with its slash goes into the link, not into {server}.
  EXPECT_TRUE(link.contains("server=" + team_.url() + "/&code=K9"));
  clickButton(step.get(), "Reset to default");
  EXPECT_EQ(edit->toPlainText(), defaultInviteTemplate());
  // Resetting writes the default text into the setting; it does not remove the entry.
  EXPECT_EQ(QSettings().value(kInviteTemplateKey).toString(), defaultInviteTemplate());

  // A fresh editor shows what is stored.
  edit->setPlainText("{name}!");
  std::unique_ptr<QWidget> again(
      window->page<AdminPage>()->tab<InvitesTab>()->buildSettingsInvites());
  auto* shown = again->findChild<QPlainTextEdit*>("inviteTemplate");
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->toPlainText(), "{name}!");
}

TEST_F(Invites, JoinLinkOfTheMessageOpensThePrefilledJoinDialogOfTheRunningClient) {
  auto window = adminWindow(4);
  const Shown shown = createThroughDialog(*window, [](QWidget* dialog) {
    dialog->findChild<QComboBox*>("inviteUser")->setEditText("joiner");
  });
  ASSERT_FALSE(shown.code.isEmpty());
  QString link;
  // Takes the link from the message as the invited person would find it, on a line of its own with
  // any indent removed.
  for (const QString& line : shown.message.split('\n'))
    if (line.trimmed().startsWith("quillbeck://join?")) link = line.trimmed();
  ASSERT_EQ(link, joinLinkText(team_.url(), shown.code));

  // This window is the running client of a configuration folder; a second
  // start of the program with the link hands it over.
  qbdesktop::DesktopHome home;
  qbtest::TempDir work("qbjoinlink");
  const QString dir = q((work / "cfg").string());
  // Has to be set before acquire(). The second program gets its environment from the same home,
  // and both must agree on the runtime folder to find each other.
  const qbclient::ScopedEnv runtime("XDG_RUNTIME_DIR", home.runtimeDir());
  SingleInstance running;
  InstanceOptions options;
  // Names the same configuration as the --config-dir passed to the second start below, which is
  // how the two are matched.
  options.configPath = dir + "/config.json";
  QString err;
  ASSERT_EQ(running.acquire(options, &err), SingleInstance::Outcome::Running) << err.toStdString();
  // The window is given as the context object, so the connection ends when the window does.
  QObject::connect(&running, &SingleInstance::messageReceived, window.get(),
                   [&window](const QString& text) { window->handleAppLink(text); });

  QString server, code, title;
  onModal([&](QWidget* dialog) {
    title = dialog->windowTitle();
    server = dialog->findChild<QLineEdit*>("serverUrl")->text();
    code = dialog->findChild<QLineEdit*>("inviteCode")->text();
    clickButton(dialog, "Cancel");
  });
  QProcess second;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const auto& [k, v] : home.env()) {
    // An empty value here means that the variable is to be absent from the second program's
    // environment and not set to an empty string.
    if (v.empty()) {
      env.remove(q(k));
    } else {
      env.insert(q(k), q(v));
    }
  }
  second.setProcessEnvironment(env);
  qbtest::dieWithTest(second);
  second.start(q(qbdesktop::clientPath()), {link, "--config-dir", dir});
  // Events must keep running while the test waits, because the link arrives as a message in this
  // process and the dialog opens from it.
  ASSERT_TRUE(qbdesktop::waitFor([&] { return !title.isEmpty(); }, 30000));
  ASSERT_TRUE(qbdesktop::waitFor([&] { return second.state() == QProcess::NotRunning; }, 10000));
  // The second program hands the link over and ends normally; it does not stay open as another
  // client.
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_EQ(title, "Join a server");
  EXPECT_EQ(server, team_.url());
  EXPECT_EQ(code, shown.code);
  // The code came through the message, the link and the dialog unchanged, and cancelling the
  // dialog did not spend it.
  EXPECT_EQ(redeem(code), 200);
}

}  // namespace
}  // namespace qbadmin
