// The Groups tab against the real server: the order and notes of the
// groups list, a group's page, and creating, deleting and emptying groups,
// each change read back from the server.
#include "people_fixture.h"

namespace qbadmin {
namespace {

// The labels are compared as raw rich text, so this has to match the anchor the page writes
// character for character. A changed href or colour in the page fails the tests that use it.
const QString kLink = "<a href='x' style='color:#35b6d4;text-decoration:none'>";

// Finds a label by the start of its raw text and gives null when none matches. Callers pass enough
// of the text, such as a name and the two spaces before its link, to keep it from matching a
// longer name.
QLabel* labelStarting(const QWidget* page, const QString& start) {
  // Carries out pending deleteLater calls first. Labels of a page that has been replaced could
  // otherwise still be found, and a signal sent to one would act on the old record.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  for (QLabel* label : page->findChildren<QLabel*>())
    if (label->text().startsWith(start)) return label;
  return nullptr;
}

// Adds nothing to the fixture. It gives these tests a suite name of their own.
class Groups : public PeopleTest {};

// Sets up three groups that differ in channels, members and SSO management, then walks the list
// and compares each page in full, both with a fixed table and with the server's own record.
TEST_F(Groups, ListOrderNotesAndPages) {
  post("/api/channels/web");
  post("/api/channels/qa");
  post("/api/groups/beta");
  post("/api/groups/Alpha");
  post("/api/groups/crew");
  // The channels are assigned as web, then qa, and the page is expected to list them in that
  // order, which is not the alphabetical one.
  post("/api/groups/beta/channels?channel=web");
  post("/api/groups/beta/channels?channel=qa");
  post("/api/users/mem/groups?group=beta");
  post("/api/users/pub/groups?group=crew");
  // The flag is written straight into the stored record, before the window opens, so that the
  // window's first read already sees it.
  editRecord("groups/crew.json", [](Json::Value& doc) { doc["sso_managed"] = true; });
  auto window = adminWindow(3);
  QListWidget* list = recordList<GroupsTab>(*window);
  // The groups were made in the order beta, Alpha, crew, so this order shows that the list is
  // sorted and does not follow creation.
  EXPECT_EQ(itemTexts(list), QStringList({"Alpha", "beta", "crew"}));
  EXPECT_EQ(list->currentRow(), 0);

  struct Case {
    QString name;
    QString note;
    QStringList texts;  // the page's labels after its title
  };
  const QString intro =
      "A group ties channels to people: every member auto-subscribes to the group's channels.";
  // Two spaces part the name from its link. The lookups by "mem  " and "web  " in the removal test
  // rely on the same spacing.
  const QString remove = "  " + kLink + "Remove</a>";
  const QStringList tail = {kLink +
                            "Delete group…</a> — members lose its channels on their next "
                            "sync."};
  // Each row gives the note and the full run of labels below the title. For beta, two channels and
  // one member give "2 ch · 1 mem", and the headings repeat those numbers. For crew the usual
  // introduction gives way to the SSO text, while its Remove and Manage links stay.
  const std::vector<Case> cases = {
      {"Alpha", "0 ch · 0 mem",
       QStringList({intro, "<b>Channels (0)</b>", "No channels assigned yet.",
                    kLink + "Manage channels…</a>", "<b>Members (0)</b>", "No members yet.",
                    kLink + "Manage members…</a>"}) +
           tail},
      {"beta", "2 ch · 1 mem",
       QStringList({intro, "<b>Channels (2)</b>", "web" + remove, "qa" + remove,
                    kLink + "Manage channels…</a>", "<b>Members (1)</b>", "mem" + remove,
                    kLink + "Manage members…</a>"}) +
           tail},
      {"crew", "0 ch · 1 mem",
       QStringList({"Managed by SSO: membership is set from your identity provider at every "
                    "sign-in (Admin > SSO mapping). Channels are assigned here as usual.",
                    "<b>Channels (0)</b>", "No channels assigned yet.",
                    kLink + "Manage channels…</a>", "<b>Members (1)</b>", "pub" + remove,
                    kLink + "Manage members…</a>"}) +
           tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.toStdString());
    ASSERT_TRUE(selectRow(list, c.name));
    const QListWidgetItem* item = list->currentItem();
    // The item keeps the group's key under UserRole and the note drawn beside the name under
    // UserRole + 2.
    EXPECT_EQ(item->data(Qt::UserRole).toString(), c.name);
    EXPECT_EQ(item->data(Qt::UserRole + 2).toString(), c.note);
    const QStringList shown = labelTexts(recordPage<GroupsTab>(*window));
    // Comparing whole lists checks the order as well, and catches a label that is missing or one
    // too many.
    EXPECT_EQ(shown, QStringList({c.name}) + c.texts);
    // What the page lists is the server's record of the group.
    const QJsonObject record = group(c.name);
    // The table above is written by hand. This loop ties the page to the server's record too: the
    // heading's number must be the length of the server's array, and every name in it needs a line
    // with a Remove link.
    for (const auto& [key, heading] : {std::pair<QString, QString>{"channels", "Channels"},
                                       std::pair<QString, QString>{"members", "Members"}}) {
      const QStringList names = jsonToStringList(record.value(key));
      EXPECT_TRUE(shown.contains(QStringLiteral("<b>%1 (%2)</b>").arg(heading).arg(names.size())))
          << heading.toStdString();
      for (const QString& name : names)
        EXPECT_TRUE(shown.contains(name + remove)) << name.toStdString();
    }
    EXPECT_EQ(actionTexts(recordToolbar<GroupsTab>(*window)),
              QStringList({"Manage channels", "Manage members", "Delete group"}));
    // All three actions are enabled for the SSO-managed crew as well.
    EXPECT_EQ(actionsEnabled(recordToolbar<GroupsTab>(*window)), std::vector<bool>(3, true));
  }
}

TEST_F(Groups, EmptyServerAndCreateGroup) {
  auto window = recordedWindow(3);
  EXPECT_EQ(recordList<GroupsTab>(*window)->count(), 0);
  EXPECT_EQ(labelTexts(recordPage<GroupsTab>(*window)),
            QStringList({"No groups yet — Create group."}));
  // With no group selected the three actions remain in the toolbar but are disabled.
  EXPECT_EQ(actionsEnabled(recordToolbar<GroupsTab>(*window)), std::vector<bool>(3, false));

  QString label;
  // The handler is set before the click, because it has to answer the dialog while that is open.
  onModal([&](QWidget* modal) {
    auto* input = qobject_cast<QInputDialog*>(modal);
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->windowTitle(), "Create group");
    label = input->labelText();
    // The blanks around the name must be trimmed: the request recorded further down is for plain
    // "zeta".
    input->setTextValue("  zeta  ");
    input->accept();
  });
  QPushButton* create = nullptr;
  for (QPushButton* b : window->findChildren<QPushButton*>())
    if (b->text() == "+ Create group") create = b;
  ASSERT_NE(create, nullptr);
  create->click();
  ASSERT_TRUE(settle());
  EXPECT_EQ(label, "Group name:");
  answerInput("alpha");
  clickControl<GroupsTab>(*window, "createRecord");
  ASSERT_TRUE(settle());
  // The new group is current wherever the sort put it.
  EXPECT_EQ(itemTexts(recordList<GroupsTab>(*window)), QStringList({"alpha", "zeta"}));
  EXPECT_EQ(recordList<GroupsTab>(*window)->currentItem()->text(), "alpha");
  // A reload that merely kept the selected group would stay on zeta, so finding beta current
  // afterwards shows that creating a group moves the selection to it.
  ASSERT_TRUE(selectRow(recordList<GroupsTab>(*window), "zeta"));
  answerInput("beta");
  clickControl<GroupsTab>(*window, "createRecord");
  ASSERT_TRUE(settle());
  EXPECT_EQ(recordList<GroupsTab>(*window)->currentItem()->text(), "beta");

  // Blanks and Cancel send nothing; a taken or invalid name is refused.
  answerInput("   ");
  clickControl<GroupsTab>(*window, "createRecord");
  ASSERT_TRUE(settle());
  answerInput("gamma", false);
  clickControl<GroupsTab>(*window, "createRecord");
  ASSERT_TRUE(settle());
  QString error;
  // One click leads to two dialogs here, first the name input and then the error box, so both
  // answers are prepared beforehand.
  answerInput("zeta");
  answerBox("OK", &error);
  clickControl<GroupsTab>(*window, "createRecord");
  ASSERT_TRUE(settle());
  EXPECT_EQ(error, "Create group failed: group already exists");
  EXPECT_EQ(recordList<GroupsTab>(*window)->currentItem()->text(), "beta");
  // The second zeta request is the refused one: the duplicate is found by the server and not held
  // back by the client. The blank name and the cancelled gamma leave no request.
  EXPECT_EQ(changes(), QStringList({"POST /api/groups/zeta", "POST /api/groups/alpha",
                                    "POST /api/groups/beta", "POST /api/groups/zeta"}));
  EXPECT_FALSE(group("zeta").isEmpty());
}

// Runs through one window in sequence: the later steps depend on which groups and members the
// earlier ones have left, and the recorded requests are compared at the end.
TEST_F(Groups, RemoveMembersUnassignChannelsAndDelete) {
  post("/api/channels/web");
  post("/api/groups/crew");
  post("/api/groups/solo");
  post("/api/groups/crew/channels?channel=web");
  post("/api/users/mem/groups?group=crew");
  post("/api/users/pub/groups?group=crew");
  post("/api/users/nobody");
  post("/api/users/nobody/groups?group=solo");
  auto window = recordedWindow(3);
  ASSERT_TRUE(selectRow(recordList<GroupsTab>(*window), "crew"));

  // Remove acts at once, for a member and for a channel.
  QLabel* member = labelStarting(recordPage<GroupsTab>(*window), "mem  ");
  ASSERT_NE(member, nullptr);
  // QLabel emits this signal when a link in it is clicked. The argument is the href that kLink
  // carries.
  emit member->linkActivated("x");
  ASSERT_TRUE(settle());
  EXPECT_EQ(jsonToStringList(group("crew").value("members")), QStringList({"pub"}));
  EXPECT_EQ(recordList<GroupsTab>(*window)->currentItem()->text(), "crew");
  EXPECT_EQ(recordList<GroupsTab>(*window)->currentItem()->data(Qt::UserRole + 2).toString(),
            "1 ch · 1 mem");
  // The label is looked up after the change and not before it, because the page is built again and
  // labelStarting itself carries out pending deletions that may free older labels.
  QLabel* channel = labelStarting(recordPage<GroupsTab>(*window), "web  ");
  ASSERT_NE(channel, nullptr);
  emit channel->linkActivated("x");
  ASSERT_TRUE(settle());
  EXPECT_EQ(group("crew").value("channels").toArray().size(), 0);
  EXPECT_TRUE(labelTexts(recordPage<GroupsTab>(*window)).contains("No channels assigned yet."));

  // Delete asks first, from the page's link and from the toolbar.
  QString question;
  answerBox("Cancel", &question);
  emit labelStarting(recordPage<GroupsTab>(*window), kLink + "Delete group…")->linkActivated("x");
  // The text is checked straight after the signal, with no wait: the question is asked and
  // answered before the emit returns.
  EXPECT_EQ(question,
            "Delete group 'crew'? Members lose its channels on their next sync. Channels and "
            "builds are untouched.");
  EXPECT_FALSE(group("crew").isEmpty());
  answerBox("Delete group", nullptr);
  toolbarAction(recordToolbar<GroupsTab>(*window), "Delete group")->trigger();
  ASSERT_TRUE(settle());
  EXPECT_TRUE(group("crew").isEmpty());
  EXPECT_EQ(itemTexts(recordList<GroupsTab>(*window)), QStringList({"solo"}));
  // The deleted group was the current one, so the selection falls back to the first row, which is
  // now solo.
  EXPECT_EQ(recordList<GroupsTab>(*window)->currentRow(), 0);

  // A failed removal shows the server's words and leaves the page: the
  // page still lists a member the server has deleted since.
  ASSERT_EQ(team_.call("DELETE", "/api/users/nobody").status, 200);
  QString error;
  answerBox("OK", &error);
  QLabel* gone = labelStarting(recordPage<GroupsTab>(*window), "nobody  ");
  ASSERT_NE(gone, nullptr);
  emit gone->linkActivated("x");
  ASSERT_TRUE(settle());
  EXPECT_EQ(error, "Remove member failed: user not found");

  answerBox("Delete group", nullptr);
  triggerAction<GroupsTab>(*window, "Delete group");
  ASSERT_TRUE(settle());
  EXPECT_EQ(recordList<GroupsTab>(*window)->count(), 0);
  EXPECT_EQ(labelTexts(recordPage<GroupsTab>(*window)),
            QStringList({"No groups yet — Create group."}));
  // Nothing selected: Delete does nothing.
  triggerAction<GroupsTab>(*window, "Delete group");
  ASSERT_TRUE(settle());
  // Crew's DELETE appears once because the cancelled question sent nothing. The refused removal of
  // nobody is listed, since it did reach the server. The last Delete, with nothing selected, adds
  // no entry.
  EXPECT_EQ(changes(),
            QStringList({"DELETE /api/users/mem/groups?group=crew",
                         "DELETE /api/groups/crew/channels?channel=web", "DELETE /api/groups/crew",
                         "DELETE /api/users/nobody/groups?group=solo", "DELETE /api/groups/solo"}));
}

// A deletion names the version of the record the person saw: when another
// admin changes the user or the group while the question is up, nothing is
// deleted, the box says so and the list is read again; asked again over the
// record as it is now, the deletion goes through.
TEST_F(Groups, ADeletionOverAnotherAdminsChangeDeletesNothing) {
  post("/api/channels/web");
  post("/api/groups/crew");
  // Both record kinds go through the same script. The functions take the window as an argument
  // because every case opens one of its own, and exists asks the server, not the list.
  struct Case {
    const char* what;
    int tab;
    std::function<void(const MainWindow&)> select, remove;
    std::string change;  // the other admin's change, a POST
    QString action, title, refusal;
    std::function<bool()> exists;
  };
  const std::vector<Case> cases = {
      {"a user", 2, [](const MainWindow& w) { selectRecord<UsersTab>(w, "mem"); },
       [](const MainWindow& w) { triggerAction<UsersTab>(w, "Delete user"); },
       "/api/users/mem/role?value=publisher", "Delete user", "Delete user",
       "user 'mem' changed since it was read", [this] { return !user("mem").isEmpty(); }},
      {"a group", 3, [](const MainWindow& w) { selectRecord<GroupsTab>(w, "crew"); },
       [](const MainWindow& w) { triggerAction<GroupsTab>(w, "Delete group"); },
       "/api/groups/crew/channels?channel=web", "Delete group", "Delete group",
       "group 'crew' changed since it was read", [this] { return !group("crew").isEmpty(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto window = adminWindow(c.tab);
    c.select(*window);
    BoxWatch boxes(true);
    // The other admin's change is made after the question has appeared and before it is confirmed.
    // By then the window has read the older version, which is the one its deletion names.
    onModal([&](QWidget* question) {
      ASSERT_EQ(otherAdmin("POST", c.change).status, 200);
      EXPECT_TRUE(clickButton(question, c.action));
    });
    c.remove(*window);
    ASSERT_TRUE(qbdesktop::waitFor([&] { return boxes.boxed; }, 20000));
    ASSERT_TRUE(settle());
    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_TRUE(boxes.seen[0].startsWith(c.title + "|" + c.refusal)) << boxes.seen[0].toStdString();
    // Dropping the first two characters turns "a user" into "user" and "a group" into "group", the
    // word the message uses.
    EXPECT_TRUE(boxes.seen[0].endsWith("Nothing was deleted. The list shows the " +
                                       QString(c.what).mid(2) + " as it is now."))
        << boxes.seen[0].toStdString();
    EXPECT_TRUE(c.exists());

    // Over the record as read again, it goes.
    c.select(*window);
    onModal([&](QWidget* question) { EXPECT_TRUE(clickButton(question, c.action)); });
    c.remove(*window);
    ASSERT_TRUE(settle());
    // The count is still one, the refusal from the first round, so the second deletion went
    // through without another error box.
    EXPECT_EQ(boxes.seen.size(), 1);
    EXPECT_FALSE(c.exists());
  }
}

}  // namespace
}  // namespace qbadmin
