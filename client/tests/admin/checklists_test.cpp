// The membership checklists: the picker, the order in which changes go out
// and the stop at the first refusal, and the seven dialogs against the real
// server, each change read back from it.
#include "admin/people/checklists.h"

#include <optional>

#include "admin/people/people_helpers.h"
#include "people_fixture.h"

namespace qbadmin {
namespace {

// The sender here is a lambda that answers at once, so the walk is tested without a window or a
// server. Traced for pre {b, x} and saved {a, b, c}: b is in both lists and is skipped, a and c go
// out as additions in the saved order, and x goes out last as a removal.
TEST(ChecklistWalk, AdditionsFirstThenRemovalsStoppingAtTheFirstFailure) {
  struct Case {
    const char* what;
    QStringList pre, saved;
    // The name whose change is reported as refused. It still belongs in the expected list, because
    // the sender records a name before it answers: with failOn b the walk gives +a, +b, and the
    // removal of x is not tried.
    QString failOn;
    bool result;
    QStringList sent;
  };
  const std::vector<Case> cases = {
      {"nothing changed", {"a", "b"}, {"a", "b"}, "", true, {}},
      {"two ticks and one untick", {"b", "x"}, {"a", "b", "c"}, "", true, {"+a", "+c", "-x"}},
      {"removals in the pre-ticked order", {"z", "k", "m"}, {"k"}, "", true, {"-z", "-m"}},
      {"second of three fails", {"x"}, {"a", "b"}, "b", false, {"+a", "+b"}},
      {"removal fails", {"x", "y"}, {"a"}, "x", false, {"+a", "-x"}},
      {"case counts", {"beta"}, {"Beta"}, "", true, {"+Beta", "-beta"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QStringList sent;
    // Starts without a value, so a walk that forgets to call its final callback differs from both
    // true and false and fails the comparison below.
    std::optional<bool> result;
    applyChecklistChanges(
        c.pre, c.saved,
        [&](const QString& name, bool add, std::function<void(bool)> next) {
          sent << (add ? "+" : "-") + name;
          // The answer is given from inside the sender, so the whole walk has finished by the time
          // applyChecklistChanges returns and the results can be compared without waiting.
          next(name != c.failOn);
        },
        [&](bool ok) { result = ok; });
    EXPECT_EQ(result, std::optional<bool>(c.result));
    EXPECT_EQ(sent, c.sent);
  }
}

// Adds nothing to PeopleTest; it gives these tests a suite name of their own on top of that
// fixture.
class Checklists : public PeopleTest {};

// Calls the picker three times: with a save, with a cancel and with no options. The list passed by
// pointer goes in as the ticks to start from and is replaced only when the picker returns true.
TEST_F(Checklists, PickerSortsTicksExactlyAndReturnsTheTicks) {
  auto window = adminWindow(2);
  QStringList shown;
  QStringList checked;
  QString title;
  // The handler is set up before the picker is called, because that call does not return until the
  // dialog is closed. What the handler reads is kept in the outer variables and compared
  // afterwards.
  onModal([&](QWidget* modal) {
    title = modal->windowTitle();
    EXPECT_GE(modal->minimumWidth(), 440);
    auto* list = modal->findChild<QListWidget*>();
    for (int i = 0; i < list->count(); ++i) {
      shown << list->item(i)->text();
      // Read before the test changes a tick, so this is the state the dialog opened with.
      if (list->item(i)->checkState() == Qt::Checked) checked << list->item(i)->text();
    }
    // Row numbers follow the sorted list: 2 is gamma, which is ticked already, and 0 is alpha.
    // Ticking the later row first shows that the result does not follow the order of the clicks.
    list->item(2)->setCheckState(Qt::Checked);
    list->item(0)->setCheckState(Qt::Checked);
    clickButton(modal, "Save");
  });
  QStringList ticked = {"beta", "gamma"};
  EXPECT_TRUE(pickFromChecklist(window.get(), "Pick",
                                "Tick <b>some</b>:", {"gamma", "Beta", "alpha"}, &ticked));
  EXPECT_EQ(title, "Pick");
  // The sort ignores case. By plain character codes the capital B would put Beta before alpha.
  EXPECT_EQ(shown, QStringList({"alpha", "Beta", "gamma"}));
  EXPECT_EQ(checked, QStringList({"gamma"}));  // beta is not Beta
  // The result is built from the rows, in their order. The starting tick beta had no row of
  // exactly that name, so it drops out instead of being carried along.
  EXPECT_EQ(ticked, QStringList({"alpha", "gamma"}));

  // With false as the second argument the dialog is left without saving. The picker then returns
  // false and the caller's list keeps x, although x is not even among the options.
  answerChecklist({"alpha"}, false);
  QStringList untouched = {"x"};
  EXPECT_FALSE(pickFromChecklist(window.get(), "Pick", "p", {"alpha"}, &untouched));
  EXPECT_EQ(untouched, QStringList({"x"}));

  QString text;
  answerBox("OK", &text);
  // With no options a message box comes up in place of the checklist, and the caller gets the same
  // false as for a cancel, so it needs no separate branch for this.
  EXPECT_FALSE(pickFromChecklist(window.get(), "Pick", "p", {}, &untouched));
  EXPECT_EQ(text, "Nothing to choose from yet.");
  EXPECT_EQ(untouched, QStringList({"x"}));
}

// All seven cases run in order on one server and one window, and later rows build on what earlier
// ones stored. For example, the second case takes mem out of crew, which is why the fourth opens
// with no tick. Moving or removing a row means reworking the expectations after it.
TEST_F(Checklists, SevenDialogsChangeTheServer) {
  post("/api/channels/web");
  post("/api/channels/qa");
  post("/api/channels/docs");
  post("/api/groups/crew");
  post("/api/groups/devs");
  post("/api/groups/ops");
  post("/api/groups/crew/channels?channel=web");
  post("/api/groups/ops/channels?channel=web");
  post("/api/users/mem/groups?group=crew");
  post("/api/users/mem/channels?channel=qa");
  post("/api/users/gone/channels?channel=web");
  post("/api/users/pub/role?value=publisher&channels=qa");
  // The posts above do not go through this window, so they are absent from changes() and the first
  // case can compare from index 0.
  auto window = recordedWindow(0);
  // Visiting Users, Groups and Channels loads each of the three lists once; without that there
  // would be no rows to select below. Channels comes last and remains the current tab.
  clickAdminTab(*window, 2);
  clickAdminTab(*window, 3);
  clickAdminTab(*window, 0);
  ASSERT_TRUE(settle());
  // Each dialog works on the record selected in its tab, so one row is chosen in each of the three
  // lists before the first case runs.
  ASSERT_TRUE(selectRow(recordList<UsersTab>(*window), "mem"));
  ASSERT_TRUE(selectRow(recordList<GroupsTab>(*window), "crew"));
  ASSERT_TRUE(selectRow(recordList<ChannelsTab>(*window), "web"));

  // The two functions capture the window by reference and run later, in the loop. An ASSERT that
  // fails inside one of them leaves that function only; the loop still goes on to its own checks.
  struct Case {
    QString dialog;
    std::function<void()> open;
    QString title;
    QString prompt;
    QStringList options;
    QStringList preTicked;
    QStringList tick;  // the ticks saved
    // The requests this case alone adds, additions before removals. In the first row web is ticked
    // before and docs and qa after, which gives two POSTs and then one DELETE.
    QStringList sent;
    std::function<void()> check;
  };
  const std::vector<Case> cases = {
      {"channels of a group",
       [&] {
         toolbarAction(recordToolbar<GroupsTab>(*window), "Manage channels")->trigger();
         ASSERT_TRUE(settle());
       },
       "Manage channels",
       "Tick the channels members of <b>crew</b> should auto-subscribe to:",
       {"docs", "qa", "web"},
       {"web"},
       {"docs", "qa"},
       {"POST /api/groups/crew/channels?channel=docs", "POST /api/groups/crew/channels?channel=qa",
        "DELETE /api/groups/crew/channels?channel=web"},
       [&] {
         EXPECT_EQ(jsonToStringList(group("crew").value("channels")), QStringList({"docs", "qa"}));
         // The counts text of the selected row shows that the list was read again after the save.
         // It still says one member, because mem leaves crew only in the next case.
         EXPECT_EQ(recordList<GroupsTab>(*window)->currentItem()->data(Qt::UserRole + 2).toString(),
                   "2 ch · 1 mem");
       }},
      {"members of a group",
       [&] {
         triggerAction<GroupsTab>(*window, "Manage members");
         ASSERT_TRUE(settle());
       },
       "Manage members",
       "Tick the users who belong to <b>crew</b>:",
       {"admin", "ci", "gone", "mem", "pub", "root"},
       {"mem"},
       {"ci", "pub"},
       {"POST /api/users/ci/groups?group=crew", "POST /api/users/pub/groups?group=crew",
        "DELETE /api/users/mem/groups?group=crew"},
       [&] {
         QStringList members = jsonToStringList(group("crew").value("members"));
         // Sorted here so that the check does not depend on the order in which the members are
         // returned.
         members.sort();
         EXPECT_EQ(members, QStringList({"ci", "pub"}));
         EXPECT_TRUE(labelTexts(recordPage<GroupsTab>(*window)).contains("<b>Members (2)</b>"));
       }},
      {"channels of a user",
       [&] {
         toolbarAction(recordToolbar<UsersTab>(*window), "Manage channels")->trigger();
         ASSERT_TRUE(settle());
       },
       "Manage channels",
       "Tick the channels <b>mem</b> gets directly (groups may add more):",
       {"docs", "qa", "web"},
       {"qa"},
       {"docs"},
       {"POST /api/users/mem/channels?channel=docs", "DELETE /api/users/mem/channels?channel=qa"},
       [&] {
         // The field follows holds the direct assignments only. The docs stored here turn up again
         // in the sixth case, where mem ends with docs and web.
         EXPECT_EQ(jsonToStringList(user("mem").value("follows")), QStringList({"docs"}));
         EXPECT_TRUE(pageRow(recordPage<UsersTab>(*window), "Channels")
                         .contains("Assigned directly, on top of the groups: docs."));
       }},
      {"groups of a user",
       [&] {
         // This dialog is reached through a link on the user's page, not from the toolbar, and
         // must act on the same selected user.
         followLink<UsersTab>(*window, "mem", "groups");
         ASSERT_TRUE(settle());
       },
       "Manage groups",
       "Tick the groups <b>mem</b> belongs to:",
       {"crew", "devs", "ops"},
       {},
       {"devs", "ops"},
       {"POST /api/users/mem/groups?group=devs", "POST /api/users/mem/groups?group=ops"},
       [&] {
         EXPECT_EQ(jsonToStringList(user("mem").value("groups")), QStringList({"devs", "ops"}));
         EXPECT_TRUE(labelTexts(recordPage<UsersTab>(*window))
                         .contains("Role: Member  ·  Enabled  ·  Groups: devs, ops"));
       }},
      {"groups of a channel",
       [&] {
         // The same relation as in the first case, edited from the other side: the channel is
         // fixed and the group in the path changes with each request. Only ops is ticked, because
         // the first case took web away from crew.
         toolbarAction(recordToolbar<ChannelsTab>(*window), "Assign groups…")->trigger();
         ASSERT_TRUE(settle());
       },
       "Assign to groups",
       "Tick the groups whose members should get <b>web</b>:",
       {"crew", "devs", "ops"},
       {"ops"},
       {"crew", "devs"},
       {"POST /api/groups/crew/channels?channel=web", "POST /api/groups/devs/channels?channel=web",
        "DELETE /api/groups/ops/channels?channel=web"},
       [&] {
         EXPECT_EQ(jsonToStringList(group("devs").value("channels")), QStringList({"web"}));
         EXPECT_EQ(group("ops").value("channels").toArray().size(), 0);
         const QString row = pageRow(recordPage<ChannelsTab>(*window), "Subscribers (groups)");
         // Either order of the two groups is accepted, since the test makes no demand on how the
         // page orders them.
         EXPECT_TRUE(row.contains("Members of crew, devs auto-subscribe.") ||
                     row.contains("Members of devs, crew auto-subscribe."))
             << row.toStdString();
       }},
      {"users of a channel",
       [&] {
         followLink<ChannelsTab>(*window, "web", "users");
         ASSERT_TRUE(settle());
       },
       "Assign users",
       "Tick the users who get <b>web</b> directly (groups may add more):",
       {"admin", "gone", "mem", "pub", "root"},  // never the service account
       {"gone"},
       {"mem", "root"},
       {"POST /api/users/mem/channels?channel=web", "POST /api/users/root/channels?channel=web",
        "DELETE /api/users/gone/channels?channel=web"},
       [&] {
         // The docs assigned in the third case must survive: adding web extends the direct list
         // and does not replace it.
         EXPECT_EQ(jsonToStringList(user("mem").value("follows")), QStringList({"docs", "web"}));
         EXPECT_EQ(jsonToStringList(user("root").value("follows")), QStringList({"web"}));
         EXPECT_EQ(user("gone").value("follows").toArray().size(), 0);
       }},
      {"publishers of a channel",
       [&] {
         // Publishing rights are sent as a whole list for each user, not as one addition. So the
         // request for pub has to repeat qa next to web, or qa would be lost; %2C is the encoded
         // comma between them.
         followLink<ChannelsTab>(*window, "web", "publishers");
         ASSERT_TRUE(settle());
       },
       "Assign publishers",
       "Tick the publishers and service accounts that may push builds to <b>web</b>:",
       {"ci", "pub"},
       {},
       {"ci", "pub"},
       {"POST /api/users/ci/role?value=publisher&channels=web",
        "POST /api/users/pub/role?value=publisher&channels=qa%2Cweb"},
       [&] {
         EXPECT_EQ(jsonToStringList(user("pub").value("channels")), QStringList({"qa", "web"}));
         EXPECT_EQ(jsonToStringList(user("ci").value("channels")), QStringList({"web"}));
         // Sending role=publisher for a service account must leave it a service account.
         EXPECT_TRUE(user("ci").value("service").toBool());
         EXPECT_TRUE(pageRow(recordPage<ChannelsTab>(*window), "Publishers").contains("ci") &&
                     pageRow(recordPage<ChannelsTab>(*window), "Publishers").contains("pub"));
       }},
  };
  // The recorded requests pile up over the whole test, so this marks where the current case
  // begins. The first two cases send three each, so the third compares from index 6 on.
  int sentBefore = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dialog.toStdString());
    QString title;
    QString prompt;
    QStringList shown;
    QStringList checked;
    // Set up before open() because the dialog appears while open() runs. The result variables are
    // new in each round, so a dialog that never opens leaves them empty and cannot pass on the
    // values of the round before.
    answerChecklist(c.tick, true, &shown, &checked, &prompt, &title);
    c.open();
    ASSERT_TRUE(settle());
    EXPECT_EQ(title, c.title);
    EXPECT_EQ(prompt, c.prompt);
    EXPECT_EQ(shown, c.options);
    EXPECT_EQ(checked, c.preTicked);
    EXPECT_EQ(changes().mid(sentBefore), c.sent);
    sentBefore = static_cast<int>(changes().size());
    c.check();
  }
}

// Three additions are planned and the server refuses the second. The first stays stored, the third
// is not sent, and the tab keeps the records it had loaded before.
TEST_F(Checklists, FailureStopsTheWalkAndKeepsTheList) {
  post("/api/groups/a");
  post("/api/groups/b");
  post("/api/groups/c");
  auto window = recordedWindow(2);
  ASSERT_TRUE(selectRow(recordList<UsersTab>(*window), "mem"));
  QString error;
  onModal([&](QWidget* modal) {
    // The second group goes away while the dialog is open.
    ASSERT_EQ(team_.call("DELETE", "/api/groups/b").status, 200);
    // This second handler has to be ready before Save is clicked below, since the refusal box
    // comes up as a consequence of that click. The picker is passed along so that the two dialogs
    // are told apart.
    onModal(
        [&](QWidget* box) {
          EXPECT_EQ(box->windowTitle(), "Group update");
          error = qobject_cast<QMessageBox*>(box)->text();
          clickButton(box, "OK");
        },
        modal);
    auto* list = modal->findChild<QListWidget*>();
    // Group b still has its row here although the server has just deleted it, so ticking all rows
    // asks for a, b and c.
    for (int i = 0; i < list->count(); ++i) list->item(i)->setCheckState(Qt::Checked);
    clickButton(modal, "Save");
  });
  followLink<UsersTab>(*window, "mem", "groups");
  ASSERT_TRUE(settle());
  EXPECT_EQ(error, "Group update failed: group does not exist - create it first");
  EXPECT_EQ(changes(), QStringList({"POST /api/users/mem/groups?group=a",
                                    "POST /api/users/mem/groups?group=b"}));
  // The addition that went through before the refusal is not taken back.
  EXPECT_EQ(jsonToStringList(user("mem").value("groups")), QStringList({"a"}));
  // The list was not reloaded: the page still shows the old record.
  selectRecord<UsersTab>(*window, "root");
  // Coming back to mem fills the page again from the records held by the tab. It says None while
  // the server already has group a, so those records are the old ones.
  selectRecord<UsersTab>(*window, "mem");
  EXPECT_EQ(labelStartingWith(recordPage<UsersTab>(*window), "Role: "),
            "Role: Member  ·  Enabled  ·  Groups: None");
}

// The walk has nothing to send when the ticks are saved as they were, yet it counts as a success,
// and a success is followed by a reload.
TEST_F(Checklists, UnchangedSaveSendsNothingAndStillReloads) {
  post("/api/groups/crew");
  auto window = recordedWindow(2);
  ASSERT_TRUE(selectRow(recordList<UsersTab>(*window), "mem"));
  // Changed behind the tab's back: the reload after saving shows it.
  post("/api/users/mem/groups?group=crew");
  QStringList checked;
  // Saves without a tick and collects the ticks the dialog opened with. They are empty although
  // the server already has mem in crew, because the dialog starts from the record loaded earlier.
  answerChecklist({}, true, nullptr, &checked);
  followLink<UsersTab>(*window, "mem", "groups");
  ASSERT_TRUE(settle());
  EXPECT_EQ(checked, QStringList());
  EXPECT_EQ(changes(), QStringList());
  // The reload must also keep the row that was selected, or the page text checked next would
  // belong to another user.
  EXPECT_EQ(recordList<UsersTab>(*window)->currentItem()->text(), "mem");
  EXPECT_EQ(labelStartingWith(recordPage<UsersTab>(*window), "Role: "),
            "Role: Member  ·  Enabled  ·  Groups: crew");
}

TEST_F(Checklists, PublisherListsSkipDeletedChannelsAndMayEmpty) {
  post("/api/channels/web");
  post("/api/channels/old");
  post("/api/channels/new");
  // Gives pub two channels so that the later removal of one leaves exactly web as the starting
  // list.
  post("/api/users/pub/role?value=publisher&channels=web,old");
  post("/api/users/ci/role?value=publisher&channels=new");
  ASSERT_EQ(team_.call("DELETE", "/api/channels/old").status, 200);
  // Deleting a channel takes it off every list.
  ASSERT_EQ(jsonToStringList(user("pub").value("channels")), QStringList({"web"}));
  auto window = recordedWindow(0);

  // Ticking keeps the existing channels in their order and adds the new one.
  answerChecklist({"ci", "pub"});
  // ci has this channel already, so its tick changes nothing and only pub needs a request. The
  // list sent for pub is its stored web followed by new.
  followLink<ChannelsTab>(*window, "new", "publishers");
  ASSERT_TRUE(settle());
  EXPECT_EQ(jsonToStringList(user("pub").value("channels")), QStringList({"web", "new"}));
  // Unticking the only channel leaves an empty list; still a publisher.
  answerChecklist({"pub"});
  // This time ci is left out of the ticks while pub keeps its own, so the single request is the
  // one that takes new away from ci.
  followLink<ChannelsTab>(*window, "new", "publishers");
  ASSERT_TRUE(settle());
  EXPECT_EQ(user("ci").value("channels").toArray().size(), 0);
  EXPECT_EQ(user("ci").value("role").toString(), "publisher");
  // One request for each of the two saves: a user whose tick did not change is not written again.
  EXPECT_EQ(changes(), QStringList({"POST /api/users/pub/role?value=publisher&channels=web%2Cnew",
                                    "POST /api/users/ci/role?value=publisher&channels="}));
}

TEST_F(Checklists, AssignPublishersAfterAnotherConsolesChangeLosesNothingOfIt) {
  post("/api/channels/web");
  post("/api/channels/qa");
  post("/api/channels/docs");
  post("/api/users/pub/role?value=publisher&channels=qa");
  auto window = recordedWindow(0);

  // While the checklist is open, another admin takes qa from pub and gives
  // it docs, and makes mem a publisher; this console then ticks ci and pub
  // for web.
  QString boxTitle;
  QString boxText;
  QStringList reopenedShown;
  QStringList reopenedChecked;
  // Both calls go straight to the server and not through the console, so they do not show up in
  // changes(). They run while the picker still shows the users as read before.
  onModal([&](QWidget* modal) {
    ASSERT_EQ(team_.call("POST", "/api/users/pub/role?value=publisher&channels=docs").status, 200);
    ASSERT_EQ(team_.call("POST", "/api/users/mem/role?value=publisher&channels=qa").status, 200);
    // The conflict box appears only after Save, so its handler is set up first. In the same way
    // the answer for the reopened picker is prepared while the box is still being handled, before
    // that picker can open.
    qbdesktop::answerNextBox([&](QMessageBox* box) {
      boxTitle = box->windowTitle();
      boxText = box->text();
      clickButton(box, "OK");
      // The picker opens again on the users as stored now, with this
      // console's ticks.
      answerChecklist({"ci", "pub"}, true, &reopenedShown, &reopenedChecked);
    });
    auto* list = modal->findChild<QListWidget*>();
    // These rows are from the first reading, where mem was not yet a publisher, so ticking all of
    // them means ci and pub.
    for (int i = 0; i < list->count(); ++i) list->item(i)->setCheckState(Qt::Checked);
    clickButton(modal, "Save");
  });
  followLink<ChannelsTab>(*window, "web", "publishers");
  ASSERT_TRUE(settle());

  EXPECT_EQ(boxTitle, "Assign publishers");
  // The message compares the users as first read with those stored now. It also names mem, whom
  // this console's change does not touch.
  EXPECT_EQ(boxText,
            "user 'pub' changed since it was read - reload it and try again\n\n"
            "Meanwhile another admin:\n"
            "• 'mem' is now publisher (was member)\n"
            "• 'mem' may now publish to 'qa'\n"
            "• 'pub' may now publish to 'docs'\n"
            "• 'pub' may no longer publish to 'qa'\n\n"
            "Your change is offered again on the current record: check it and save again.");
  // mem is offered now because the second picker is built from the fresh records, but it has no
  // tick, since its only channel is qa.
  EXPECT_EQ(reopenedShown, QStringList({"ci", "mem", "pub"}));
  EXPECT_EQ(reopenedChecked, QStringList({"ci", "pub"}));
  // ci's change went through the first time; pub's was refused and saved
  // on the fresh record: the other admin's revocation of qa holds.
  EXPECT_EQ(changes(),
            QStringList({"POST /api/users/ci/role?value=publisher&channels=web",
                         "POST /api/users/pub/role?value=publisher&channels=qa%2Cweb",
                         "POST /api/users/pub/role?value=publisher&channels=docs%2Cweb"}));
  // The fresh list docs with web added. Writing the first list again would have brought back qa
  // and dropped docs.
  EXPECT_EQ(jsonToStringList(user("pub").value("channels")), QStringList({"docs", "web"}));
  EXPECT_EQ(jsonToStringList(user("ci").value("channels")), QStringList({"web"}));
  EXPECT_TRUE(pageRow(recordPage<ChannelsTab>(*window), "Publishers").contains("pub"));
}

TEST_F(Checklists, NothingToOfferAndEscapedNames) {
  auto window = recordedWindow(0);
  // Without publishers (made members) the dialog only says so.
  post("/api/users/pub/role?value=member");
  // With ci deleted and pub made a member, nobody is left whom the dialog could offer.
  ASSERT_EQ(team_.call("DELETE", "/api/users/ci").status, 200);
  post("/api/channels/web");
  post("/api/groups/crew");
  QString text;
  QString title;
  // The first modal to appear has to be the message box itself; an empty checklist would not fit
  // the cast on the text line.
  onModal([&](QWidget* modal) {
    title = modal->windowTitle();
    text = qobject_cast<QMessageBox*>(modal)->text();
    clickButton(modal, "OK");
  });
  // The window had read its data before these changes were made, so the tab is reloaded to make
  // web known to it.
  ASSERT_TRUE(reloadTab<ChannelsTab>(*window));
  followLink<ChannelsTab>(*window, "web", "publishers");
  ASSERT_TRUE(settle());
  EXPECT_EQ(title, "Assign publishers");
  EXPECT_EQ(text, "Nothing to choose from yet.");
  EXPECT_EQ(changes(), QStringList());
}

// A name with markup (one the server listed, whatever made it) is shown as
// text in the prompt.
TEST_F(Checklists, ANameWithMarkupIsTextInThePrompt) {
  // Canned answers let the user list carry a name with tags without having to store such a name on
  // the real server.
  HeldServer standIn("nothing held",
                     {{"GET /api/me ", R"({"name":"root","role":"admin"})"},
                      {"GET /api/users ", R"({"users":[{"name":"<i>x</i>","role":"member"}]})"},
                      {"GET /api/groups ", R"({"groups":[{"name":"crew"}]})"}});
  writeServers({{standIn.url(), "tok"}});
  auto window = makeWindow();
  // The Users tab is chosen before the page is opened, so that opening it reads the users, for
  // which an answer is prepared.
  clickAdminTab(*window, 2);
  ASSERT_TRUE(openAdmin(*window));
  ASSERT_TRUE(window->page<AdminPage>()->hasAdminAccess());
  QString prompt;
  answerChecklist({}, false, nullptr, nullptr, &prompt);
  followLink<UsersTab>(*window, "<i>x</i>", "groups");
  ASSERT_TRUE(settle());
  // Only the name is escaped. The prompt's own bold tags stay markup, so the name appears in bold
  // with its angle brackets visible.
  EXPECT_EQ(prompt, "Tick the groups <b>&lt;i&gt;x&lt;/i&gt;</b> belongs to:");
  // The dialog was cancelled, so no changing request may have gone out. Searching with start
  // position 0 makes rfind a test of the prefix.
  for (const std::string& request : standIn.requests())
    EXPECT_EQ(request.rfind("GET ", 0), 0u) << request;
}

}  // namespace
}  // namespace qbadmin
