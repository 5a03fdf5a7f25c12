// Creating users and service-account tokens and changing users from the
// Users tab, each change read back from the real server; the requests are
// recorded by a proxy in front of it.
#include <QButtonGroup>
#include <QFormLayout>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QUrl>

#include "people_fixture.h"
#include "server_harness.h"

namespace qbadmin {
namespace {

class UserChanges : public PeopleTest {
 protected:
  // Fills the Create user dialog and presses Create.
  void createUser(MainWindow& window, const QString& name, const QString& role,
                  const QString& displayName = {}, const QString& email = {}) {
    onModal([=](QWidget* modal) {
      auto* dialog = qobject_cast<QDialog*>(modal);
      ASSERT_NE(dialog, nullptr);
      EXPECT_EQ(dialog->windowTitle(), "Create user");
      const QList<QLineEdit*> edits = dialog->findChildren<QLineEdit*>();
      ASSERT_EQ(edits.size(), 3);
      EXPECT_EQ(edits[0]->placeholderText(), "letters, digits, - and _");
      EXPECT_EQ(edits[1]->placeholderText(), "optional");
      EXPECT_EQ(edits[2]->placeholderText(), "optional");
      edits[0]->setText(name);
      edits[1]->setText(displayName);
      edits[2]->setText(email);
      for (QRadioButton* radio : dialog->findChildren<QRadioButton*>())
        if (radio->text() == role) radio->setChecked(true);
      EXPECT_TRUE(clickButton(dialog, "Create"));
    });
    clickControl<UsersTab>(window, "createRecord");
    ASSERT_TRUE(settle());
  }
  // The role picker's buttons of the next dialog, and which is checked.
  void answerRoleDialog(const QString& pick, QStringList* texts, QString* checked,
                        const QString& button = "Save") {
    onModal([=](QWidget* modal) {
      for (QRadioButton* radio : modal->findChildren<QRadioButton*>()) {
        *texts << radio->text();
        if (radio->isChecked()) *checked = radio->text();
      }
      for (QRadioButton* radio : modal->findChildren<QRadioButton*>())
        if (radio->text() == pick) radio->setChecked(true);
      EXPECT_TRUE(clickButton(modal, button));
    });
  }
};

TEST_F(UserChanges, CreateUserSendsTheRoleAndOnlyFilledFields) {
  auto window = recordedWindow(2);
  ASSERT_TRUE(selectRow(recordList<UsersTab>(*window), "mem"));

  QStringList roles;
  QString tooltip;
  onModal([&](QWidget* modal) {
    for (QRadioButton* radio : modal->findChildren<QRadioButton*>()) {
      roles << radio->text() + (radio->isChecked() ? "*" : "");
      if (radio->text() == "Service (CI)") tooltip = radio->toolTip();
    }
    clickButton(modal, "Cancel");
  });
  clickControl<UsersTab>(*window, "createRecord");
  ASSERT_TRUE(settle());
  EXPECT_EQ(roles, QStringList({"Member*", "Admin", "Publisher", "Service (CI)"}));
  EXPECT_EQ(tooltip,
            "A machine identity for your CI: publisher role, tokens only, cannot be invited or "
            "promoted.");

  createUser(*window, "  build-bot  ", "Service (CI)", "  Build Bot ", " ci@example.com ");
  createUser(*window, "pub2", "Publisher");
  createUser(*window, "boss", "Admin", "", "boss@example.com");
  createUser(*window, "   ", "Member");
  QString error;
  answerBox("OK", &error);
  createUser(*window, "pub2", "Member");
  EXPECT_EQ(error, "Create user failed: user already exists");
  EXPECT_EQ(changes(),
            QStringList({"POST /api/users/build-bot?role=publisher&service=1&display_name=Build%"
                         "20Bot&email=ci%40example.com",
                         "POST /api/users/pub2?role=publisher",
                         "POST /api/users/boss?role=admin&"
                         "email=boss%40example.com",
                         "POST /api/users/pub2?role=member"}));

  const QJsonObject bot = user("build-bot");
  EXPECT_EQ(bot.value("role").toString(), "publisher");
  EXPECT_TRUE(bot.value("service").toBool());
  EXPECT_EQ(bot.value("display_name").toString(), "Build Bot");
  EXPECT_EQ(bot.value("email").toString(), "ci@example.com");
  EXPECT_FALSE(user("pub2").value("service").toBool());
  EXPECT_EQ(user("pub2").value("role").toString(), "publisher");
  EXPECT_EQ(user("boss").value("role").toString(), "admin");
  // The last created user is the current one (the failed create changed
  // nothing), with its own page.
  EXPECT_EQ(recordList<UsersTab>(*window)->currentItem()->text(), "boss");
  EXPECT_EQ(pageTitle(recordPage<UsersTab>(*window)), "boss");
}

TEST_F(UserChanges, TokenIsMintedForServiceAccountsAndShownOnce) {
  auto window = recordedWindow(2);
  ASSERT_TRUE(selectRow(recordList<UsersTab>(*window), "mem"));
  EXPECT_EQ(toolbarAction(recordToolbar<UsersTab>(*window), "Create token"), nullptr);
  ASSERT_TRUE(selectRow(recordList<UsersTab>(*window), "ci"));
  QAction* create = toolbarAction(recordToolbar<UsersTab>(*window), "Create token");
  ASSERT_NE(create, nullptr);

  QString label;
  QString token;
  QString intro;
  QString title;
  onModal([&](QWidget* modal) {
    auto* input = qobject_cast<QInputDialog*>(modal);
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->windowTitle(), "Create token");
    label = input->labelText();
    EXPECT_EQ(input->textValue(), "");
    onModal(
        [&](QWidget* shown) {
          title = shown->windowTitle();
          token = shown->findChild<QPlainTextEdit*>()->toPlainText();
          EXPECT_TRUE(shown->findChild<QPlainTextEdit*>()->isReadOnly());
          for (const QString& text : labelTexts(shown))
            if (text.startsWith("Token ")) intro = text;
          EXPECT_TRUE(clickButton(shown, "Close"));
        },
        modal);
    input->setTextValue("  github-main  ");
    input->accept();
  });
  create->trigger();
  ASSERT_TRUE(settle());
  EXPECT_EQ(label, "Token name for service account 'ci' (e.g. github-main):");
  EXPECT_EQ(title, "Token created");
  EXPECT_EQ(intro,
            "Token 'github-main' for service account 'ci'. It is shown only once - put it into "
            "your CI's secrets now (e.g. VARN_REGISTER_TOKEN / QUILLBECK_TOKEN).");
  ASSERT_FALSE(token.isEmpty());
  // The token is the service account's: the server knows its bearer as ci.
  const auto me = qbserver::get(team_.url().toStdString() + "/api/me", token.toStdString());
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.json()["name"].asString(), "ci");
  // Nothing else shows it, and the list was not reloaded for it.
  for (const QString& text : labelTexts(window.get()))
    EXPECT_FALSE(text.contains(token)) << text.toStdString();
  EXPECT_EQ(changes(), QStringList({"POST /api/users/ci/tokens?name=github-main"}));

  // Cancelled or blank names send nothing; a taken name is the server's refusal.
  answerInput("x", false);
  triggerAction<UsersTab>(*window, "Create token");
  ASSERT_TRUE(settle());
  answerInput("   ");
  triggerAction<UsersTab>(*window, "Create token");
  ASSERT_TRUE(settle());
  QString error;
  answerInput("github-main");
  answerBox("OK", &error);
  triggerAction<UsersTab>(*window, "Create token");
  ASSERT_TRUE(settle());
  EXPECT_EQ(error, "Create token failed: token name already exists");
  EXPECT_EQ(changes().size(), 2);
}

// An answer without the token says which member is missing, as the
// command line does, rather than a bare status.
TEST_F(UserChanges, ATokenAnswerOfTheWrongShapeNamesTheMissingMember) {
  qbclient::TestListener stub([](const std::string& request) {
    if (request.rfind("POST /api/users/ci/tokens?", 0) == 0)
      return qbclient::TestListener::answer(200, R"({"user":"ci","name":"k"})");
    if (request.rfind("GET /api/users ", 0) == 0)
      return qbclient::TestListener::answer(
          200, R"({"users":[{"name":"ci","role":"publisher","service":true}]})");
    return qbclient::TestListener::answer(200, R"({"name":"boss","role":"admin"})");
  });
  writeServers({{q(stub.url()), "tok"}});
  auto window = makeWindow();
  clickAdminTab(*window, 2);
  ASSERT_TRUE(openAdmin(*window));
  ASSERT_TRUE(window->page<AdminPage>()->hasAdminAccess());
  selectRecord<UsersTab>(*window, "ci");
  QString error;
  answerInput("k");
  answerBox("OK", &error);
  triggerAction<UsersTab>(*window, "Create token");
  ASSERT_TRUE(settle());
  EXPECT_EQ(error, "Create token failed: unexpected answer: \"token\" is missing");
  // Nothing was shown as a token.
  for (const QString& text : labelTexts(window.get()))
    EXPECT_FALSE(text.startsWith("Token 'k'")) << text.toStdString();
}

TEST_F(UserChanges, ChangeRole) {
  post("/api/channels/web");
  post("/api/users/pub/role?value=publisher&channels=web");
  auto window = recordedWindow(2);

  // Saving untouched sends nothing; a publisher keeps its channels.
  QStringList texts;
  QString checked;
  QString intro;
  onModal([&](QWidget* modal) {
    intro = labelTexts(modal).first();
    EXPECT_EQ(modal->windowTitle(), "Change role");
    clickButton(modal, "Save");
  });
  followLink<UsersTab>(*window, "pub", "role");
  ASSERT_TRUE(settle());
  EXPECT_EQ(intro, "Change the role of <b>pub</b>.");
  EXPECT_EQ(jsonToStringList(user("pub").value("channels")), QStringList({"web"}));

  // To member: the allow-list goes, and so does the page's row.
  ASSERT_TRUE(selectRow(recordList<UsersTab>(*window), "pub"));
  answerRoleDialog("Member", &texts, &checked);
  toolbarAction(recordToolbar<UsersTab>(*window), "Change role")->trigger();
  ASSERT_TRUE(settle());
  EXPECT_EQ(texts, QStringList({"Member", "Admin", "Publisher"}));
  EXPECT_EQ(checked, "Publisher");
  EXPECT_EQ(user("pub").value("role").toString(), "member");
  EXPECT_EQ(user("pub").value("channels").toArray().size(), 0);
  EXPECT_EQ(recordList<UsersTab>(*window)->currentItem()->text(), "pub");
  EXPECT_EQ(pageRow(recordPage<UsersTab>(*window), "Publishes to"), "");
  EXPECT_EQ(toolbarAction(recordToolbar<UsersTab>(*window), "Publishes to"), nullptr);

  // A role this client does not know (a record written by another
  // program) ticks nothing, and Save sends nothing.
  editRecord("users/mem.json", [](Json::Value& doc) { doc["role"] = "owner"; });
  ASSERT_TRUE(reloadTab<UsersTab>(*window));
  texts.clear();
  checked.clear();
  answerRoleDialog("", &texts, &checked);
  followLink<UsersTab>(*window, "mem", "role");
  ASSERT_TRUE(settle());
  EXPECT_EQ(checked, "");
  EXPECT_EQ(user("mem").value("role").toString(), "owner");

  // Cancel sends nothing. The list still shows a user deleted since: the
  // save names the version listed, and the box says the user is gone.
  answerRoleDialog("Admin", &texts, &checked, "Cancel");
  followLink<UsersTab>(*window, "mem", "role");
  ASSERT_TRUE(settle());
  ASSERT_EQ(team_.call("DELETE", "/api/users/gone").status, 200);
  QString error;
  answerRoleDialog("Admin", &texts, &checked);
  answerBox("OK", &error);
  followLink<UsersTab>(*window, "gone", "role");
  ASSERT_TRUE(settle());
  EXPECT_EQ(error,
            "user 'gone' changed since it was read - reload it and try again\n\n"
            "Meanwhile another admin:\n• 'gone' was deleted");
  EXPECT_EQ(changes(), QStringList({"POST /api/users/pub/role?value=member",
                                    "POST /api/users/gone/role?value=admin"}));
}

// Another admin changes the user while this console's dialog is open. A
// role saved as it was read sends nothing (it would put the old role
// back); an allow-list whose user is no longer a publisher is not saved
// (saving it would make them one again), and the person is told.
TEST_F(UserChanges, WhatThePersonDidNotChangeNeverPutsBackTheRoleAnotherAdminSet) {
  post("/api/channels/web");
  post("/api/channels/qa");
  post("/api/users/pub/role?value=publisher&channels=web");
  auto window = recordedWindow(2);

  // The role dialog saved untouched while mem was made a publisher.
  QString checked;
  onModal([&](QWidget* modal) {
    for (QRadioButton* radio : modal->findChildren<QRadioButton*>())
      if (radio->isChecked()) checked = radio->text();
    post("/api/users/mem/role?value=publisher&channels=qa");
    EXPECT_TRUE(clickButton(modal, "Save"));
  });
  followLink<UsersTab>(*window, "mem", "role");
  ASSERT_TRUE(settle());
  EXPECT_EQ(checked, "Member");
  EXPECT_EQ(user("mem").value("role").toString(), "publisher");
  EXPECT_EQ(jsonToStringList(user("mem").value("channels")), QStringList({"qa"}));

  // The allow-list saved while pub was made a member: refused for the
  // version, and not offered again.
  QStringList boxes;
  int dialogs = 0;
  onModal([&](QWidget* modal) {
    ++dialogs;
    post("/api/users/pub/role?value=member");
    qbdesktop::answerNextBox([&](QMessageBox* refused) {
      boxes << refused->windowTitle() + ": " + refused->text();
      qbdesktop::answerNextBox([&](QMessageBox* told) {
        boxes << told->windowTitle() + ": " + told->text();
        clickButton(told, "OK");
      });
      clickButton(refused, "OK");
    });
    auto* list = modal->findChild<QListWidget*>();
    ASSERT_NE(list, nullptr);
    for (int i = 0; i < list->count(); ++i) list->item(i)->setCheckState(Qt::Checked);
    EXPECT_TRUE(clickButton(modal, "Save"));
  });
  followLink<UsersTab>(*window, "pub", "publishes");
  ASSERT_TRUE(settle());
  ASSERT_TRUE(qbdesktop::waitFor([&] { return boxes.size() == 2; }, 20000));
  EXPECT_EQ(dialogs, 1);
  EXPECT_EQ(boxes.at(0),
            "Publishes to: user 'pub' changed since it was read - reload it and try again\n\n"
            "Meanwhile another admin:\n• 'pub' is now member (was publisher)\n"
            "• 'pub' may no longer publish to 'web'\n\n"
            "Your change is offered again on the current record: check it and save again.");
  EXPECT_EQ(boxes.at(1),
            "Publishes to: 'pub' is not a publisher now (their role is member), so there is no "
            "list of channels to change. Nothing was saved. To let them publish, change their "
            "role first.");
  EXPECT_EQ(user("pub").value("role").toString(), "member");
  EXPECT_EQ(changes(), QStringList({"POST /api/users/pub/role?value=publisher&channels=qa%2Cweb"}));
}

TEST_F(UserChanges, PublishesToReplacesTheAllowList) {
  post("/api/channels/web");
  post("/api/channels/Beta");
  post("/api/channels/gone");
  post("/api/users/pub/role?value=publisher&channels=Beta,web,gone");
  post("/api/users/ci/role?value=publisher&channels=web,Beta");
  ASSERT_EQ(team_.call("DELETE", "/api/channels/gone").status, 200);
  auto window = recordedWindow(2);

  // The stored list in the picker's order, unchanged: nothing is sent.
  QStringList shown;
  QStringList checked;
  QString prompt;
  post("/api/users/mem/role?value=publisher&channels=Beta,web");
  ASSERT_TRUE(reloadTab<UsersTab>(*window));
  answerChecklist({"Beta", "web"}, true, &shown, &checked, &prompt);
  followLink<UsersTab>(*window, "mem", "publishes");
  ASSERT_TRUE(settle());
  EXPECT_EQ(shown, QStringList({"Beta", "web"}));
  EXPECT_EQ(checked, QStringList({"Beta", "web"}));
  EXPECT_EQ(prompt, "Tick the channels <b>mem</b> may push builds to and promote:");
  EXPECT_EQ(changes(), QStringList());

  // Another order is sent again, sorted. The deleted channel left pub's list
  // with the channel (the server takes it off every list), so pub's list,
  // ticked as stored, sends nothing.
  answerChecklist({"Beta", "web"});
  followLink<UsersTab>(*window, "ci", "publishes");
  ASSERT_TRUE(settle());
  answerChecklist({"Beta", "web"});
  followLink<UsersTab>(*window, "pub", "publishes");
  ASSERT_TRUE(settle());
  EXPECT_EQ(jsonToStringList(user("ci").value("channels")), QStringList({"Beta", "web"}));
  EXPECT_EQ(jsonToStringList(user("pub").value("channels")), QStringList({"Beta", "web"}));

  // Unticking every channel empties the list; the user stays a publisher.
  ASSERT_TRUE(selectRow(recordList<UsersTab>(*window), "pub"));
  answerChecklist({});
  toolbarAction(recordToolbar<UsersTab>(*window), "Publishes to")->trigger();
  ASSERT_TRUE(settle());
  EXPECT_EQ(user("pub").value("role").toString(), "publisher");
  EXPECT_EQ(user("pub").value("channels").toArray().size(), 0);
  EXPECT_TRUE(pageRow(recordPage<UsersTab>(*window), "Publishes to")
                  .startsWith("<b>Publishes to</b> — No channels yet — pushes"));

  // Cancel sends nothing.
  answerChecklist({"web"}, false);
  followLink<UsersTab>(*window, "pub", "publishes");
  ASSERT_TRUE(settle());
  EXPECT_EQ(changes(), QStringList({"POST /api/users/ci/role?value=publisher&channels=Beta%2Cweb",
                                    "POST /api/users/pub/role?value=publisher&channels="}));
}

TEST_F(UserChanges, ASaveOverAnotherConsolesChangeIsRefusedExplainedAndOfferedAgain) {
  post("/api/channels/web");
  post("/api/channels/qa");
  post("/api/channels/docs");
  post("/api/users/pub/role?value=publisher&channels=web");
  auto window = recordedWindow(2);

  // Ticks exactly `ticks` of a checklist, or picks the role button `pick`
  // of the role dialog, and saves.
  const auto choose = [](QWidget* modal, const QStringList& ticks, const QString& pick) {
    if (auto* list = modal->findChild<QListWidget*>()) {
      for (int i = 0; i < list->count(); ++i)
        list->item(i)->setCheckState(ticks.contains(list->item(i)->text()) ? Qt::Checked
                                                                           : Qt::Unchecked);
    }
    for (QRadioButton* radio : modal->findChildren<QRadioButton*>())
      if (radio->text() == pick) radio->setChecked(true);
    EXPECT_TRUE(clickButton(modal, "Save"));
  };
  // What a dialog shows as chosen: its ticked items, or its checked role.
  const auto chosen = [](QWidget* modal) {
    QStringList out;
    if (auto* list = modal->findChild<QListWidget*>()) {
      for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->checkState() == Qt::Checked) out << list->item(i)->text();
    }
    for (QRadioButton* radio : modal->findChildren<QRadioButton*>())
      if (radio->isChecked()) out << radio->text();
    return out;
  };

  struct Case {
    QString user;
    QString link;
    std::string otherWrite;  // another admin's change while the dialog is open
    QStringList ticks;       // this console's choice
    QString pick;
    QString box;
    QStringList offeredAgain;  // what the dialog shows chosen the second time
    QStringList sent;
    QString role;
    QStringList channels;
  };
  const std::vector<Case> cases = {
      {"mem",
       "role",
       "/api/users/mem/role?value=publisher&channels=qa",
       {},
       "Admin",
       "Change role: user 'mem' changed since it was read - reload it and try again\n\n"
       "Meanwhile another admin:\n• 'mem' is now publisher (was member)\n"
       "• 'mem' may now publish to 'qa'\n\n"
       "Your change is offered again on the current record: check it and save again.",
       {"Admin"},
       {"POST /api/users/mem/role?value=admin", "POST /api/users/mem/role?value=admin"},
       "admin",
       {}},
      {"pub",
       "publishes",
       "/api/users/pub/role?value=publisher&channels=web,qa",
       {"docs", "web"},
       "",
       "Publishes to: user 'pub' changed since it was read - reload it and try again\n\n"
       "Meanwhile another admin:\n• 'pub' may now publish to 'qa'\n\n"
       "Your change is offered again on the current record: check it and save again.",
       // Another admin's addition and this console's stand side by side.
       {"docs", "qa", "web"},
       {"POST /api/users/pub/role?value=publisher&channels=docs%2Cweb",
        "POST /api/users/pub/role?value=publisher&channels=docs%2Cqa%2Cweb"},
       "publisher",
       {"docs", "qa", "web"}},
  };
  int sentBefore = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link.toStdString());
    QString box;
    QStringList offered;
    onModal([&](QWidget* modal) {
      ASSERT_EQ(team_.call("POST", c.otherWrite).status, 200);
      qbdesktop::answerNextBox([&](QMessageBox* shown) {
        box = shown->windowTitle() + ": " + shown->text();
        clickButton(shown, "OK");
        onModal([&](QWidget* again) {
          offered = chosen(again);
          EXPECT_TRUE(clickButton(again, "Save"));
        });
      });
      choose(modal, c.ticks, c.pick);
    });
    followLink<UsersTab>(*window, c.user, c.link);
    ASSERT_TRUE(settle());
    EXPECT_EQ(box, c.box);
    EXPECT_EQ(offered, c.offeredAgain);
    EXPECT_EQ(changes().mid(sentBefore), c.sent);
    sentBefore = static_cast<int>(changes().size());
    EXPECT_EQ(user(c.user).value("role").toString(), c.role);
    EXPECT_EQ(jsonToStringList(user(c.user).value("channels")), c.channels);
  }
}

TEST_F(UserChanges, PublishesToOnAServerWithoutChannels) {
  auto window = recordedWindow(2);
  QString text;
  onModal([&](QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), "Publishes to");
    text = box->text();
    clickButton(box, "OK");
  });
  followLink<UsersTab>(*window, "pub", "publishes");
  ASSERT_TRUE(settle());
  EXPECT_EQ(text, "Nothing to choose from yet.");
  EXPECT_EQ(changes(), QStringList());
}

TEST_F(UserChanges, ChangeProfile) {
  post("/api/users/mem/profile?display_name=Mem&email=mem@example.com");
  auto window = recordedWindow(2);
  ASSERT_TRUE(selectRow(recordList<UsersTab>(*window), "mem"));
  QStringList initial;
  QString intro;
  onModal([&](QWidget* modal) {
    EXPECT_EQ(modal->windowTitle(), "Change profile");
    intro = labelTexts(modal).first();
    const QList<QLineEdit*> edits = modal->findChildren<QLineEdit*>();
    for (QLineEdit* edit : edits) initial << edit->text();
    edits[0]->setText("  Mem Ber ");
    edits[1]->setText("");
    clickButton(modal, "Save");
  });
  toolbarAction(recordToolbar<UsersTab>(*window), "Change profile")->trigger();
  ASSERT_TRUE(settle());
  EXPECT_EQ(intro, "Optional contact details for <b>mem</b>. Leave a field empty to clear it.");
  EXPECT_EQ(initial, QStringList({"Mem", "mem@example.com"}));
  EXPECT_EQ(user("mem").value("display_name").toString(), "Mem Ber");
  EXPECT_EQ(user("mem").value("email").toString(), "");
  EXPECT_TRUE(
      labelTexts(recordPage<UsersTab>(*window)).contains("Display name: Mem Ber\nEmail: —"));

  // Both fields emptied clear both.
  onModal([&](QWidget* modal) {
    for (QLineEdit* edit : modal->findChildren<QLineEdit*>()) edit->clear();
    clickButton(modal, "Save");
  });
  followLink<UsersTab>(*window, "mem", "profile");
  ASSERT_TRUE(settle());
  EXPECT_EQ(user("mem").value("display_name").toString(), "");
  EXPECT_EQ(changes(), QStringList({"POST /api/users/mem/profile?display_name=Mem%20Ber&email=",
                                    "POST /api/users/mem/profile?display_name="}));

  // Saved untouched: nothing is sent.
  onModal([&](QWidget* modal) { clickButton(modal, "Save"); });
  followLink<UsersTab>(*window, "mem", "profile");
  ASSERT_TRUE(settle());
  EXPECT_EQ(changes().size(), 2);
}

// Another admin changes the profile while this console's dialog is open:
// only the field the person changed is sent, naming the version read; the
// server refuses it, the box says what changed, and the dialog opens again
// with the person's value over the profile as stored now, so that the other
// admin's change stays.
TEST_F(UserChanges, AProfileChangeKeepsWhatAnotherAdminChangedMeanwhile) {
  post("/api/users/mem/profile?display_name=Mem&email=mem@example.com");
  auto window = recordedWindow(2);
  struct Case {
    const char* what;
    std::string otherWrite;
    QString mine;  // this console's display name
    QString meanwhile;
    QStringList offered;
    QString displayName, email;  // stored at the end
  };
  const Case cases[] = {
      {"the other field",
       "/api/users/mem/profile?email=new@example.com",
       "Mem Ber",
       "the email of 'mem' is now 'new@example.com' (was 'mem@example.com')",
       {"Mem Ber", "new@example.com"},
       "Mem Ber",
       "new@example.com"},
      {"the same field",
       "/api/users/mem/profile?display_name=Member%20M",
       "M. Ember",
       "the display name of 'mem' is now 'Member M' (was 'Mem Ber')",
       {"M. Ember", "new@example.com"},
       "M. Ember",
       "new@example.com"},
  };
  QStringList sent;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QString box;
    QStringList offered;
    onModal([&](QWidget* modal) {
      post(c.otherWrite);
      qbdesktop::answerNextBox([&](QMessageBox* shown) {
        box = shown->windowTitle() + ": " + shown->text();
        onModal([&](QWidget* again) {
          for (QLineEdit* edit : again->findChildren<QLineEdit*>()) offered << edit->text();
          clickButton(again, "Save");
        });
        clickButton(shown, "OK");
      });
      modal->findChildren<QLineEdit*>()[0]->setText(c.mine);
      clickButton(modal, "Save");
    });
    followLink<UsersTab>(*window, "mem", "profile");
    ASSERT_TRUE(qbdesktop::waitFor([&] { return offered.size() == 2; }, 20000));
    ASSERT_TRUE(settle());
    EXPECT_EQ(box,
              "Change profile: user 'mem' changed since it was read - reload it and try "
              "again\n\nMeanwhile another admin:\n• " +
                  c.meanwhile +
                  "\n\nYour change is offered again on the current record: check it and "
                  "save again.");
    EXPECT_EQ(offered, c.offered);
    EXPECT_EQ(user("mem").value("display_name").toString(), c.displayName);
    EXPECT_EQ(user("mem").value("email").toString(), c.email);
    const QString line =
        "POST /api/users/mem/profile?display_name=" + QUrl::toPercentEncoding(c.mine);
    sent << line << line;
  }
  EXPECT_EQ(changes(), sent);
}

TEST_F(UserChanges, DisableEnableAndDelete) {
  auto window = recordedWindow(2);
  ASSERT_TRUE(selectRow(recordList<UsersTab>(*window), "pub"));
  // Disable and Enable act at once; a second quick press, before the list
  // is read again, sends nothing (it would name the version the first press
  // replaced).
  {
    BoxWatch quick(true);
    QAction* disable = toolbarAction(recordToolbar<UsersTab>(*window), "Disable");
    disable->trigger();
    disable->trigger();
    ASSERT_TRUE(settle());
    EXPECT_EQ(quick.seen, QStringList());
  }
  EXPECT_TRUE(user("pub").value("disabled").toBool());
  EXPECT_TRUE(iconHasInk(
      recordList<UsersTab>(*window)->currentItem()->data(Qt::UserRole + 5).value<QIcon>()));
  followLink<UsersTab>(*window, "pub", "enable");
  ASSERT_TRUE(settle());
  EXPECT_FALSE(user("pub").value("disabled").toBool());

  // Disable and Enable name the user's version as listed: over another
  // admin's change meanwhile (pub disabled, gone deleted) nothing is
  // changed, the box says so and the list shows the user as it is now.
  struct Case {
    const char* what;
    std::string method, change;  // the other admin's, while the list shows the user
    QString user, link;
    bool listed;
    QString meanwhile;  // what the box says the other admin did
  };
  const std::vector<Case> cases = {
      {"disabled meanwhile", "POST", "/api/users/pub/disabled?value=true", "pub", "disable", true,
       "saved it meanwhile"},
      {"deleted meanwhile", "DELETE", "/api/users/gone", "gone", "enable", false,
       "deleted it meanwhile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(otherAdmin(c.method, c.change).status, 200);
    QString error;
    answerBox("OK", &error);
    followLink<UsersTab>(*window, c.user, c.link);
    ASSERT_TRUE(settle());
    EXPECT_EQ(error, "user '" + c.user +
                         "' changed since it was read - reload it and try again\n\nAnother admin " +
                         c.meanwhile +
                         ".\n\nNothing was changed. The list shows the user as it is now.");
    QListWidget* list = recordList<UsersTab>(*window);
    bool listed = false;
    for (int i = 0; i < list->count(); ++i) listed |= list->item(i)->data(Qt::UserRole) == c.user;
    EXPECT_EQ(listed, c.listed);
  }
  // pub stays disabled as the other admin left it; the page offers Enable.
  EXPECT_TRUE(user("pub").value("disabled").toBool());
  followLink<UsersTab>(*window, "pub", "enable");
  ASSERT_TRUE(settle());
  EXPECT_FALSE(user("pub").value("disabled").toBool());

  // Delete asks first; Cancel sends nothing.
  ASSERT_TRUE(selectRow(recordList<UsersTab>(*window), "pub"));
  QString question;
  answerBox("Cancel", &question);
  toolbarAction(recordToolbar<UsersTab>(*window), "Delete user")->trigger();
  ASSERT_TRUE(settle());
  EXPECT_EQ(question,
            "Delete user 'pub'? This removes the user and all of their tokens. Installed files "
            "are unaffected.");
  EXPECT_TRUE(userNames().contains("pub"));
  answerBox("Delete user", nullptr);
  followLink<UsersTab>(*window, "pub", "delete");
  ASSERT_TRUE(settle());
  EXPECT_FALSE(userNames().contains("pub"));
  EXPECT_EQ(recordList<UsersTab>(*window)->currentRow(), 0);
  EXPECT_EQ(
      changes(),
      QStringList(
          {"POST /api/users/pub/disabled?value=true", "POST /api/users/pub/disabled?value=false",
           "POST /api/users/pub/disabled?value=true", "POST /api/users/gone/disabled?value=false",
           "POST /api/users/pub/disabled?value=false", "DELETE /api/users/pub"}));
}

}  // namespace
}  // namespace qbadmin
