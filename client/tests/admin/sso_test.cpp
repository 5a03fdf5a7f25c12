// The SSO tab against the real server and the real OpenID Connect provider
// (the "oidc" fixture): reading, testing, saving and clearing the provider,
// the secret that is never shown, and the claim mapping.
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QLineEdit>
#include <QTableWidget>
#include <atomic>

#include "admin/admin_page.h"
#include "admin_fixture.h"

namespace qbadmin {
namespace {

std::string fixtureValue(const std::string& name) { return qbtest::fixtureValue("oidc", name); }

// The SSO tab's control of that object name.
template <typename Control>
Control* sso(const MainWindow& window, const char* name) {
  return control<Control, SsoTab>(window, name);
}

// The table's rows as "kind|claim|target".
QStringList rows(const QTableWidget* table) {
  QStringList texts;
  for (int row = 0; row < table->rowCount(); ++row) {
    texts << table->item(row, 0)->text() + "|" + table->item(row, 1)->text() + "|" +
                 table->item(row, 2)->text();
  }
  return texts;
}

class Sso : public AdminTest {
 protected:
  QString issuer() const { return q(fixtureValue("issuer")); }
  void fillProvider(MainWindow& window, const QString& secret) {
    sso<QLineEdit>(window, "ssoIssuer")->setText(issuer());
    sso<QLineEdit>(window, "ssoClient")->setText(q(fixtureValue("client_id")));
    sso<QLineEdit>(window, "ssoSecret")->setText(secret);
  }
  Json::Value serverConfig() { return team_.call("GET", "/api/sso/config").json(); }
  // Runs the action and answers the one message box it shows; "title|text".
  QString boxOf(const std::function<void()>& action, const QString& button = "OK") {
    QString seen;
    qbdesktop::answerNextBox([&](QMessageBox* box) {
      seen = box->windowTitle() + "|" + box->text();
      clickButton(box, button);
    });
    action();
    return seen;
  }
  // Adds a mapping row through the add dialog.
  void addMapping(MainWindow& window, bool role, const QString& claim, const QString& target,
                  QStringList* offered = nullptr) {
    onModal([&](QWidget* dialog) {
      dialog->findChild<QLineEdit*>()->setText(claim);
      auto* combo = dialog->findChild<QComboBox*>();
      if (offered) {
        for (int i = 0; i < combo->count(); ++i) *offered << combo->itemText(i);
      }
      combo->setCurrentText(target);
      clickButton(dialog, "OK");
    });
    clickControl<SsoTab>(window, role ? "ssoAddRole" : "ssoAddGroup");
    ASSERT_TRUE(settle());
  }
};

TEST_F(Sso, FreshServerTestAndSaveWithTheProvider) {
  auto window = adminWindow(6);
  EXPECT_EQ(sso<QLabel>(*window, "ssoStatus")->text(),
            "<b>Not set up.</b> Sign-in is by invite only.");
  EXPECT_TRUE(sso<QLineEdit>(*window, "ssoIssuer")->text().isEmpty());
  EXPECT_TRUE(sso<QLineEdit>(*window, "ssoClient")->text().isEmpty());
  EXPECT_FALSE(sso<QPushButton>(*window, "ssoClear")->isEnabled());
  EXPECT_EQ(sso<QLineEdit>(*window, "ssoRolesClaim")->text(), "roles");
  EXPECT_EQ(sso<QLineEdit>(*window, "ssoGroupsClaim")->text(), "groups");
  EXPECT_EQ(sso<QComboBox>(*window, "ssoDefaultRole")->currentText(), "member");
  EXPECT_EQ(sso<QTableWidget>(*window, "ssoMapping")->rowCount(), 0);
  EXPECT_EQ(sso<QLineEdit>(*window, "ssoSecret")->echoMode(), QLineEdit::Password);

  // Test connection reads the provider's discovery and saves nothing.
  fillProvider(*window, "");
  const std::string authorization =
      qbserver::get(issuer().toStdString() + "/.well-known/openid-configuration")
          .json()["authorization_endpoint"]
          .asString();
  EXPECT_EQ(boxOf([&] {
              clickControl<SsoTab>(*window, "ssoTest");
              ASSERT_TRUE(settle());
            }),
            "Test connection|Provider reachable.\n\nIssuer: " + issuer() +
                "\nSign-in: " + q(authorization));
  EXPECT_FALSE(serverConfig()["configured"].asBool());

  // Save needs the secret; without it nothing is sent.
  EXPECT_EQ(boxOf([&] {
              clickControl<SsoTab>(*window, "ssoSave");
              ASSERT_TRUE(settle());
            }),
            "Save|Enter the client secret.");
  EXPECT_FALSE(serverConfig()["configured"].asBool());

  // The body: trimmed fields, the secret as typed, no empty scopes.
  sso<QLineEdit>(*window, "ssoIssuer")->setText("  " + issuer() + " ");
  sso<QLineEdit>(*window, "ssoClient")->setText(" quillbeck-test ");
  sso<QLineEdit>(*window, "ssoSecret")->setText(" s3cret with blanks ");
  sso<QLineEdit>(*window, "ssoScopes")->setText("   ");
  clickControl<SsoTab>(*window, "ssoSave");
  ASSERT_TRUE(settle());
  EXPECT_EQ(sso<QLabel>(*window, "ssoStatus")->text(),
            "<b>Configured:</b> " + issuer() +
                " &mdash; people can sign in with their organisation account.<br><b>Provider "
                "saved.</b>");
  EXPECT_TRUE(sso<QLineEdit>(*window, "ssoSecret")->text().isEmpty());
  EXPECT_TRUE(sso<QPushButton>(*window, "ssoClear")->isEnabled());
  EXPECT_EQ(sso<QLineEdit>(*window, "ssoIssuer")->text(), issuer());
  EXPECT_EQ(sso<QLineEdit>(*window, "ssoScopes")->text(),
            "openid profile email");  // the server's default
  const Json::Value saved = serverConfig();
  EXPECT_TRUE(saved["configured"].asBool());
  EXPECT_EQ(saved["issuer"].asString(), issuer().toStdString());
  EXPECT_EQ(saved["client_id"].asString(), "quillbeck-test");
  EXPECT_FALSE(saved.isMember("client_secret"));
  // The server never answers with the secret; its stored settings hold it
  // as it was typed.
  const QJsonObject stored =
      QJsonDocument::fromJson(QByteArray::fromStdString(qbtest::readFile(
                                  std::filesystem::path(team_.dataDir()) / "sso.json")))
          .object();
  EXPECT_EQ(stored.value("client_secret").toString(), " s3cret with blanks ");
  EXPECT_EQ(stored.value("issuer").toString(), issuer());
  EXPECT_EQ(stored.value("client_id").toString(), "quillbeck-test");
}

TEST_F(Sso, SaveWithoutASecretSendsNothingAndRefusalsShowTheServersReason) {
  const auto put = team_.call("PUT", "/api/sso/config",
                              R"({"issuer":")" + fixtureValue("issuer") +
                                  R"(","client_id":"first","client_secret":"kept"})");
  ASSERT_EQ(put.status, 200) << put.body;
  auto window = adminWindow(6);
  EXPECT_EQ(sso<QLineEdit>(*window, "ssoClient")->text(), "first");
  EXPECT_TRUE(sso<QLineEdit>(*window, "ssoSecret")->text().isEmpty());

  // The server holds a secret; the form still never sends without one.
  sso<QLineEdit>(*window, "ssoClient")->setText("second");
  EXPECT_EQ(boxOf([&] {
              clickControl<SsoTab>(*window, "ssoSave");
              ASSERT_TRUE(settle());
            }),
            "Save|Enter the client secret.");
  EXPECT_EQ(serverConfig()["client_id"].asString(), "first");

  // An http issuer of another machine is refused by the server, with its words.
  sso<QLineEdit>(*window, "ssoIssuer")->setText("http://idp.example.com");
  sso<QLineEdit>(*window, "ssoSecret")->setText("typed");
  const QString refused = boxOf([&] {
    clickControl<SsoTab>(*window, "ssoSave");
    ASSERT_TRUE(settle());
  });
  EXPECT_TRUE(refused.startsWith("Save SSO|Save SSO failed: ")) << refused.toStdString();
  EXPECT_TRUE(refused.contains("https")) << refused.toStdString();
  // The failure leaves the typed values and the server's settings alone.
  EXPECT_EQ(sso<QLineEdit>(*window, "ssoIssuer")->text(), "http://idp.example.com");
  EXPECT_EQ(sso<QLineEdit>(*window, "ssoSecret")->text(), "typed");
  EXPECT_EQ(serverConfig()["issuer"].asString(), fixtureValue("issuer"));

  const QString test = boxOf([&] {
    clickControl<SsoTab>(*window, "ssoTest");
    ASSERT_TRUE(settle());
  });
  EXPECT_TRUE(test.startsWith("Test connection|Test connection failed: ")) << test.toStdString();

  // Clear asks first; Cancel keeps the provider.
  EXPECT_EQ(boxOf(
                [&] {
                  clickControl<SsoTab>(*window, "ssoClear");
                  ASSERT_TRUE(settle());
                },
                "Cancel"),
            "Clear SSO|Remove the identity provider from this server? People who signed in "
            "through it keep their access until their tokens are revoked.");
  EXPECT_TRUE(serverConfig()["configured"].asBool());
  boxOf(
      [&] {
        clickControl<SsoTab>(*window, "ssoClear");
        ASSERT_TRUE(settle());
      },
      "Clear");
  EXPECT_FALSE(serverConfig()["configured"].asBool());
  EXPECT_EQ(sso<QLabel>(*window, "ssoStatus")->text(),
            "<b>Not set up.</b> Sign-in is by invite only.");
  EXPECT_FALSE(sso<QPushButton>(*window, "ssoClear")->isEnabled());
  EXPECT_TRUE(sso<QLineEdit>(*window, "ssoIssuer")->text().isEmpty());
  EXPECT_TRUE(sso<QLineEdit>(*window, "ssoSecret")->text().isEmpty());
}

TEST_F(Sso, MappingRowsAreAddedRemovedSavedAndReloadedSorted) {
  const auto put = team_.call(
      "PUT", "/api/sso/config",
      R"({"issuer":")" + fixtureValue("issuer") + R"(","client_id":"c","client_secret":"s"})");
  ASSERT_EQ(put.status, 200) << put.body;
  ASSERT_EQ(team_.call("POST", "/api/groups/eng").status, 200);
  ASSERT_EQ(team_.call("POST", "/api/groups/art").status, 200);
  auto window = adminWindow(6);
  QTableWidget* table = sso<QTableWidget>(*window, "ssoMapping");

  QStringList offeredGroups, offeredRoles;
  addMapping(*window, false, " g-eng ", "eng", &offeredGroups);
  QStringList serverGroups;  // in the server's order
  const Json::Value listed = team_.call("GET", "/api/groups").json();
  for (const Json::Value& group : listed["groups"]) serverGroups << q(group["name"].asString());
  EXPECT_EQ(offeredGroups, serverGroups);
  EXPECT_EQ(serverGroups.size(), 2);
  addMapping(*window, true, "Q.Writer", "publisher", &offeredRoles);
  EXPECT_EQ(offeredRoles, QStringList({"member", "publisher", "admin"}));
  addMapping(*window, true, "   ", "admin");  // blank: no row
  addMapping(*window, true, "A.Boss", "member");
  addMapping(*window, true, "A.Boss", "admin");  // twice: the lower row wins
  addMapping(*window, false, "g-art", "art");
  EXPECT_EQ(rows(table),
            QStringList({"group|g-eng|eng", "role|Q.Writer|publisher", "role|A.Boss|member",
                         "role|A.Boss|admin", "group|g-art|art"}));

  // Remove takes the current row only.
  table->setCurrentCell(-1, -1);
  QPushButton* remove = sso<QPushButton>(*window, "ssoRemoveMapping");
  EXPECT_EQ(remove->text(), "Remove");
  remove->click();
  ASSERT_TRUE(settle());
  EXPECT_EQ(table->rowCount(), 5);
  table->setCurrentCell(4, 0);
  remove->click();
  ASSERT_TRUE(settle());
  EXPECT_EQ(table->rowCount(), 4);

  sso<QLineEdit>(*window, "ssoRolesClaim")->setText(" app_roles ");
  sso<QComboBox>(*window, "ssoDefaultRole")->setCurrentText("publisher");
  clickControl<SsoTab>(*window, "ssoSaveMapping");
  ASSERT_TRUE(settle());
  EXPECT_TRUE(sso<QLabel>(*window, "ssoStatus")->text().endsWith("<br><b>Mapping saved.</b>"));
  EXPECT_EQ(rows(table),
            QStringList({"role|A.Boss|admin", "role|Q.Writer|publisher", "group|g-eng|eng"}));
  const Json::Value mapping = team_.call("GET", "/api/sso/mapping").json();
  const Json::Value& body = mapping.isMember("mapping") ? mapping["mapping"] : mapping;
  EXPECT_EQ(body["roles_claim"].asString(), "app_roles");
  EXPECT_EQ(body["default_role"].asString(), "publisher");
  EXPECT_EQ(body["roles"]["A.Boss"].asString(), "admin");
  EXPECT_EQ(body["groups"]["g-eng"].asString(), "eng");
  EXPECT_FALSE(body["groups"].isMember("g-art"));

  // A fresh window reads the same mapping back.
  auto again = adminWindow(6);
  EXPECT_EQ(rows(sso<QTableWidget>(*again, "ssoMapping")), rows(table));
  EXPECT_EQ(sso<QLineEdit>(*again, "ssoRolesClaim")->text(), "app_roles");
  EXPECT_EQ(sso<QComboBox>(*again, "ssoDefaultRole")->currentText(), "publisher");

  // A refused mapping keeps the table as typed; so does saving the provider,
  // which takes the edits onto the mapping as stored now (another admin
  // added a role mapping meanwhile): first when the save is refused for
  // that change, then when it goes through over the settings read since.
  addMapping(*window, false, "g-x", "");
  sso<QLineEdit>(*window, "ssoGroupsClaim")->setText("");
  const QString refused = boxOf([&] {
    clickControl<SsoTab>(*window, "ssoSaveMapping");
    ASSERT_TRUE(settle());
  });
  EXPECT_TRUE(refused.startsWith("Save mapping|Save mapping failed: ")) << refused.toStdString();
  EXPECT_EQ(table->rowCount(), 4);
  const auto other =
      team_.call("PUT", "/api/sso/mapping",
                 R"({"roles_claim":"app_roles","groups_claim":"groups","default_role":"publisher",)"
                 R"("roles":{"A.Boss":"admin","Q.Writer":"publisher","Q.New":"member"},)"
                 R"("groups":{"g-eng":"eng"}})");
  ASSERT_EQ(other.status, 200) << other.body;
  const QStringList taken = {"role|A.Boss|admin", "role|Q.New|member", "role|Q.Writer|publisher",
                             "group|g-eng|eng", "group|g-x|art"};
  fillProvider(*window, "s");
  const QString stale = boxOf([&] {
    clickControl<SsoTab>(*window, "ssoSave");
    ASSERT_TRUE(settle());
  });
  EXPECT_TRUE(stale.startsWith("Save SSO|the sign-in settings changed since it was read"))
      << stale.toStdString();
  EXPECT_EQ(rows(table), taken);
  fillProvider(*window, "s");
  clickControl<SsoTab>(*window, "ssoSave");
  ASSERT_TRUE(settle());
  EXPECT_TRUE(sso<QLabel>(*window, "ssoStatus")->text().endsWith("<br><b>Provider saved.</b>"));
  EXPECT_EQ(rows(table), taken);
  EXPECT_EQ(sso<QComboBox>(*window, "ssoDefaultRole")->currentText(), "publisher");
  // Nothing of the mapping was saved with the provider.
  const Json::Value kept = team_.call("GET", "/api/sso/mapping").json()["mapping"];
  EXPECT_FALSE(kept["groups"].isMember("g-x"));
  EXPECT_EQ(kept["groups_claim"].asString(), "groups");
}

TEST_F(Sso, ASaveOverAnotherConsolesMappingIsRefusedAndTakesItIn) {
  const auto put = team_.call(
      "PUT", "/api/sso/config",
      R"({"issuer":")" + fixtureValue("issuer") + R"(","client_id":"c","client_secret":"s"})");
  ASSERT_EQ(put.status, 200) << put.body;
  for (const char* group : {"/api/groups/eng", "/api/groups/art"})
    ASSERT_EQ(team_.call("POST", group).status, 200);
  const auto mapping = [&](const std::string& roles, const std::string& groups) {
    const auto r = team_.call("PUT", "/api/sso/mapping",
                              R"({"roles_claim":"roles","groups_claim":"groups",)"
                              R"("default_role":"member","roles":)" +
                                  roles + R"(,"groups":)" + groups + "}");
    ASSERT_EQ(r.status, 200) << r.body;
  };
  mapping(R"({"A.Boss":"admin","Q.Old":"member"})", R"({"g-eng":"eng"})");
  auto window = adminWindow(6);
  QTableWidget* table = sso<QTableWidget>(*window, "ssoMapping");
  ASSERT_EQ(rows(table),
            QStringList({"role|A.Boss|admin", "role|Q.Old|member", "group|g-eng|eng"}));

  // While the tab is open another admin adds a role mapping and removes the
  // group mapping; this console removes Q.Old and adds g-art.
  mapping(R"({"A.Boss":"admin","Q.Old":"member","Q.New":"publisher"})", "{}");
  table->setCurrentCell(1, 0);
  sso<QPushButton>(*window, "ssoRemoveMapping")->click();
  addMapping(*window, false, "g-art", "art");
  const QString refused = boxOf([&] {
    clickControl<SsoTab>(*window, "ssoSaveMapping");
    ASSERT_TRUE(settle());
  });
  EXPECT_EQ(refused,
            "Save mapping|the sign-in mapping changed since it was read - reload it and try "
            "again\n\nMeanwhile another admin:\n"
            "• added the role mapping 'Q.New' → 'publisher'\n"
            "• removed the group mapping 'g-eng' → 'eng'\n\n"
            "Their changes are taken into the form and your own edits are kept: check it and "
            "save again.");
  // Nothing was written; the form holds both consoles' changes.
  Json::Value stored = team_.call("GET", "/api/sso/mapping").json()["mapping"];
  EXPECT_TRUE(stored["roles"].isMember("Q.New"));
  EXPECT_TRUE(stored["roles"].isMember("Q.Old"));
  EXPECT_EQ(rows(table),
            QStringList({"role|A.Boss|admin", "role|Q.New|publisher", "group|g-art|art"}));

  clickControl<SsoTab>(*window, "ssoSaveMapping");
  ASSERT_TRUE(settle());
  EXPECT_TRUE(sso<QLabel>(*window, "ssoStatus")->text().endsWith("<br><b>Mapping saved.</b>"));
  stored = team_.call("GET", "/api/sso/mapping").json()["mapping"];
  EXPECT_EQ(stored["roles"].getMemberNames(), std::vector<std::string>({"A.Boss", "Q.New"}));
  EXPECT_EQ(stored["groups"].getMemberNames(), std::vector<std::string>({"g-art"}));
}

// A second quick press of Save mapping never names the version the first
// press replaced, and Clear removes only the provider the tab read: over a
// provider another admin saved while the question was up it is refused, and
// his provider stays.
TEST_F(Sso, ASecondQuickSaveAndAClearOverAnotherAdminsProvider) {
  const auto put = team_.call(
      "PUT", "/api/sso/config",
      R"({"issuer":")" + fixtureValue("issuer") + R"(","client_id":"c","client_secret":"s"})");
  ASSERT_EQ(put.status, 200) << put.body;
  auto window = adminWindow(6);
  ASSERT_TRUE(sso<QPushButton>(*window, "ssoClear")->isEnabled());

  BoxWatch boxes(true);
  sso<QLineEdit>(*window, "ssoRolesClaim")->setText("app_roles");
  clickControl<SsoTab>(*window, "ssoSaveMapping");
  clickControl<SsoTab>(*window, "ssoSaveMapping");  // before the first press is answered
  ASSERT_TRUE(settle());
  EXPECT_EQ(boxes.seen, QStringList());
  EXPECT_EQ(team_.call("GET", "/api/sso/mapping").json()["mapping"]["roles_claim"].asString(),
            "app_roles");
  EXPECT_TRUE(sso<QLabel>(*window, "ssoStatus")->text().endsWith("<br><b>Mapping saved.</b>"));
  EXPECT_TRUE(sso<QPushButton>(*window, "ssoSaveMapping")->isEnabled());

  onModal([&](QWidget* question) {
    const auto theirs = otherAdmin("PUT", "/api/sso/config",
                                   R"({"issuer":")" + fixtureValue("issuer") +
                                       R"(","client_id":"theirs","client_secret":"t"})");
    ASSERT_EQ(theirs.status, 200) << theirs.body;
    EXPECT_TRUE(clickButton(question, "Clear"));
  });
  clickControl<SsoTab>(*window, "ssoClear");
  ASSERT_TRUE(qbdesktop::waitFor([&] { return boxes.boxed; }, 20000));
  ASSERT_TRUE(settle());
  ASSERT_EQ(boxes.seen.size(), 1);
  EXPECT_EQ(boxes.seen[0],
            "Clear SSO|the sign-in settings changed since it was read - reload it and try "
            "again\n\nAnother admin saved it meanwhile.\n\nNothing was removed. The tab shows "
            "the settings as they are now.");
  EXPECT_TRUE(serverConfig()["configured"].asBool());
  EXPECT_EQ(serverConfig()["client_id"].asString(), "theirs");
  EXPECT_EQ(sso<QLineEdit>(*window, "ssoClient")->text(), "theirs");

  // Over the provider as read now, Clear goes through.
  onModal([&](QWidget* question) { EXPECT_TRUE(clickButton(question, "Clear")); });
  clickControl<SsoTab>(*window, "ssoClear");
  ASSERT_TRUE(settle());
  EXPECT_FALSE(serverConfig()["configured"].asBool());
  EXPECT_EQ(boxes.seen.size(), 1);
}

// Save names the version of the settings the tab read, or, where it read
// no provider, asks the server to store only while there is still none: a
// provider another admin saved meanwhile stays, the box says so and the tab
// shows the settings as they are now. Over them the save goes through, and
// a second quick press of Save sends nothing.
TEST_F(Sso, ASaveOverAnotherAdminsProviderChangesNothing) {
  auto window = adminWindow(6);
  const auto provider = [&](const std::string& client) {
    return R"({"issuer":")" + fixtureValue("issuer") + R"(","client_id":")" + client +
           R"(","client_secret":"t"})";
  };
  struct Case {
    const char* what;
    QString statusBefore;  // how the tab starts
    std::string theirs;    // the client id the other admin saves meanwhile
  };
  const std::vector<Case> cases = {
      {"a first set-up over one made meanwhile", "<b>Not set up.</b>", "theirs"},
      {"a save over one changed meanwhile", "<b>Configured:</b>", "theirs-too"},
  };
  BoxWatch boxes(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    boxes.seen.clear();
    boxes.boxed = false;
    ASSERT_TRUE(sso<QLabel>(*window, "ssoStatus")->text().startsWith(c.statusBefore));
    const auto put = otherAdmin("PUT", "/api/sso/config", provider(c.theirs));
    ASSERT_EQ(put.status, 200) << put.body;
    fillProvider(*window, "mine");
    sso<QLineEdit>(*window, "ssoClient")->setText("mine");
    clickControl<SsoTab>(*window, "ssoSave");
    ASSERT_TRUE(qbdesktop::waitFor([&] { return boxes.boxed; }, 20000));
    ASSERT_TRUE(settle());
    EXPECT_EQ(boxes.seen,
              QStringList({"Save SSO|the sign-in settings changed since it was read - reload it "
                           "and try again\n\nAnother admin saved it meanwhile.\n\nNothing was "
                           "saved. The tab shows the settings as they are now: check them and "
                           "save again."}));
    EXPECT_EQ(serverConfig()["client_id"].asString(), c.theirs);
    EXPECT_EQ(sso<QLineEdit>(*window, "ssoClient")->text(), q(c.theirs));
    EXPECT_EQ(sso<QLineEdit>(*window, "ssoSecret")->text(), "");
    EXPECT_TRUE(sso<QLabel>(*window, "ssoStatus")->text().startsWith("<b>Configured:</b>"));
    EXPECT_TRUE(sso<QPushButton>(*window, "ssoSave")->isEnabled());
  }

  boxes.seen.clear();
  fillProvider(*window, "mine");
  sso<QLineEdit>(*window, "ssoClient")->setText("mine");
  clickControl<SsoTab>(*window, "ssoSave");
  clickControl<SsoTab>(*window, "ssoSave");  // before the first press is answered
  ASSERT_TRUE(settle());
  EXPECT_EQ(boxes.seen, QStringList());
  EXPECT_EQ(serverConfig()["client_id"].asString(), "mine");
  EXPECT_TRUE(sso<QLabel>(*window, "ssoStatus")->text().endsWith("<br><b>Provider saved.</b>"));
}

TEST_F(Sso, OlderServersAndUnreachableServersLeaveTheForm) {
  qbclient::TestListener old(
      [](const std::string&) { return qbclient::TestListener::answer(404, R"({"error":"no"})"); });
  // Before its first answer the tab offers no Clear.
  EXPECT_FALSE(sso<QPushButton>(*makeWindow(), "ssoClear")->isEnabled());
  auto window = adminWindow(6);
  struct Case {
    QString server, status;
  };
  const Case cases[] = {
      {q(old.url()),
       "<span style='color:#e06c75'>This server predates SSO - update it first.</span>"},
      {QString("http://127.0.0.1:%1").arg(qbclient::closedPort()),
       "<span style='color:#e06c75'>Could not read the SSO configuration.</span>"},
  };
  for (const Case& c : cases) {
    // The form of that server, typed into after its first read; a read
    // again leaves what was typed.
    window->page<AdminPage>()->chooseServer(c.server);
    window->page<AdminPage>()->tab<SsoTab>()->refresh();
    ASSERT_TRUE(settle());
    sso<QLineEdit>(*window, "ssoIssuer")->setText("typed issuer");
    // Left on by a configured server shown before.
    sso<QPushButton>(*window, "ssoClear")->setEnabled(true);
    clickControl<SsoTab>(*window, "ssoRefresh");
    ASSERT_TRUE(settle());
    EXPECT_EQ(sso<QLabel>(*window, "ssoStatus")->text(), c.status);
    EXPECT_FALSE(sso<QPushButton>(*window, "ssoClear")->isEnabled());
    EXPECT_EQ(sso<QLineEdit>(*window, "ssoIssuer")->text(), "typed issuer");
    EXPECT_FALSE(sso<QWidget>(*window, "ssoFields")->isEnabled());
    EXPECT_TRUE(sso<QPushButton>(*window, "ssoRefresh")->isEnabled());
  }
}

TEST_F(Sso, SecretGoesOverPlainHttpToAnotherMachineOnlyWithConsent) {
  // Plain-http servers of another machine (TEST-NET-1), answered by a
  // recording proxy on this machine: their settings read, their saves
  // refused.
  qbclient::TestListener proxy([](const std::string& request) {
    if (request.rfind("GET ", 0) == 0 && request.find("/api/sso/config ") != std::string::npos)
      return qbclient::TestListener::answer(200, R"({"configured":false})");
    return qbclient::TestListener::answer(500, R"({"error":"the stand-in keeps nothing"})");
  });
  const qbclient::ProxyEnvironment remote(proxy.port());
  auto window = adminWindow(6);
  struct Case {
    QString server, answer;
    QStringList seen;
  };
  const Case cases[] = {
      // Refused: nothing is sent, and a note says so; no failure is reported.
      {"http://192.0.2.10:8080",
       "&No",
       {"Unencrypted connection",
        "Unencrypted connection|Your token or invite code was not sent to 192.0.2.10:8080: you "
        "chose not to send it over plain http. Use the server's https:// address, or answer Yes "
        "the next time you are asked."}},
      // Allowed: the request goes out, and the server's refusal is shown.
      {"http://192.0.2.10:8081",
       "&Yes",
       {"Unencrypted connection", "Save SSO|Save SSO failed: the stand-in keeps nothing"}},
  };
  const auto secretSentTo = [&](const QString& server) {
    for (const std::string& request : proxy.requests()) {
      if (request.rfind("PUT " + server.toStdString() + "/api/sso/config ", 0) == 0) return true;
    }
    return false;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server.toStdString());
    window->page<AdminPage>()->chooseServer(c.server);
    // The form shows that server's settings before it acts on them.
    window->page<AdminPage>()->tab<SsoTab>()->refresh();
    ASSERT_TRUE(settle());
    ASSERT_EQ(sso<QLabel>(*window, "ssoStatus")->text(),
              "<b>Not set up.</b> Sign-in is by invite only.");
    sso<QLineEdit>(*window, "ssoIssuer")->setText("https://idp.example.com");
    sso<QLineEdit>(*window, "ssoSecret")->setText("typed");
    QStringList seen;
    qbdesktop::answerNextBox([&](QMessageBox* box) {
      seen << box->windowTitle();
      if (c.seen.size() > 1) {
        qbdesktop::answerNextBox([&](QMessageBox* next) {
          seen << next->windowTitle() + "|" + next->text();
          clickButton(next, "OK");
        });
      }
      clickButton(box, c.answer);
    });
    clickControl<SsoTab>(*window, "ssoSave");
    ASSERT_TRUE(settle());
    EXPECT_TRUE(qbdesktop::waitFor([&] { return seen.size() >= c.seen.size(); }, 5000));
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(secretSentTo(c.server), c.answer == "&Yes");
  }
  // A mapping save carries no secret: it is sent without a question (and
  // without a token, as the configuration holds none for that server).
  window->page<AdminPage>()->chooseServer(cases[0].server);
  window->page<AdminPage>()->tab<SsoTab>()->refresh();
  ASSERT_TRUE(settle());
  EXPECT_EQ(boxOf([&] {
              clickControl<SsoTab>(*window, "ssoSaveMapping");
              ASSERT_TRUE(settle());
            }),
            "Save mapping|Save mapping failed: the stand-in keeps nothing");
}

// A server whose settings read fails or waits: the Admin page on it, at
// the window's start size, as a person opens it. The server answers the
// access check as an admin's and GET /api/sso/config as failing(), held
// while held().
class SsoReadStandIn {
 public:
  static constexpr const char* kConfigured =
      R"({"configured":true,"issuer":"https://idp.example.com","client_id":"kept",)"
      R"("scopes":"openid","mapping":{"roles_claim":"app_roles","groups_claim":"groups",)"
      R"("default_role":"member","roles":{"Q.Admin":"admin"},"groups":{}}})";
  explicit SsoReadStandIn(bool holdReads)
      : server_(
            [this, holdReads](const std::string& request) {
              return holdReads && !readable && request.rfind("GET /api/sso/config ", 0) == 0;
            },
            [this](const std::string& request) {
              if (request.rfind("GET /api/me ", 0) == 0) {
                return qbclient::TestListener::answer(
                    200, R"({"name":"root","role":"admin","groups":[],"channels":[]})");
              }
              if (request.rfind("GET /api/sso/config ", 0) == 0) {
                return readable ? qbclient::TestListener::answer(200, kConfigured)
                                : qbclient::TestListener::answer(
                                      500, R"({"error":"could not read sso.json"})");
              }
              return qbclient::TestListener::answer(200, R"({"configured":false})");
            }) {}
  HeldServer& server() { return server_; }
  // Reads answer with the settings from now on.
  std::atomic<bool> readable{false};

 private:
  HeldServer server_;
};

// Until the server's settings were read, the form holds nothing of them: it
// stays off (a mapping saved from a blank form would replace the server's
// whole mapping), with the status and Refresh on and in sight at the
// window's start size; the first read that succeeds turns it on with the
// server's settings.
TEST_F(Sso, TheFormStaysOffUntilTheServersSettingsWereRead) {
  struct Case {
    const char* name;
    bool held;  // the read waits for an answer instead of failing
    QString status;
  };
  const Case cases[] = {
      {"failed", false, "<span style='color:#e06c75'>Could not read the SSO configuration.</span>"},
      {"held", true, "Loading…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SsoReadStandIn standIn(c.held);
    HeldServer& server = standIn.server();
    writeServers({{server.url(), "stand-in-token"}});
    auto window = makeWindow();
    window->resize(820, 480);
    window->show();
    window->showPage<AdminPage>();
    clickAdminTab(*window, 6);
    ASSERT_TRUE(qbdesktop::waitFor(
        [&] {
          return window->page<AdminPage>()->hasAdminAccess() &&
                 (c.held ? server.held() >= 1
                         : sso<QLabel>(*window, "ssoStatus")->text() == c.status);
        },
        30000));
    EXPECT_EQ(sso<QLabel>(*window, "ssoStatus")->text(), c.status);
    EXPECT_FALSE(sso<QWidget>(*window, "ssoFields")->isEnabled());
    for (const char* name :
         {"ssoIssuer", "ssoTest", "ssoSave", "ssoRolesClaim", "ssoAddRole", "ssoSaveMapping"}) {
      EXPECT_FALSE(sso<QWidget>(*window, name)->isEnabled()) << name;
    }
    auto* refresh = sso<QPushButton>(*window, "ssoRefresh");
    EXPECT_TRUE(refresh->isEnabled());
    for (QWidget* shown : {static_cast<QWidget*>(sso<QLabel>(*window, "ssoStatus")),
                           static_cast<QWidget*>(refresh)}) {
      EXPECT_FALSE(shown->visibleRegion().isEmpty()) << shown->objectName().toStdString();
      const QRect inWindow(shown->mapTo(window.get(), QPoint(0, 0)), shown->size());
      EXPECT_TRUE(window->rect().contains(inWindow)) << shown->objectName().toStdString();
    }
    // Whatever is clicked, nothing but reads is sent.
    sso<QLineEdit>(*window, "ssoRolesClaim")->setText("typed");
    clickControl<SsoTab>(*window, "ssoSaveMapping");
    clickControl<SsoTab>(*window, "ssoSave");
    clickControl<SsoTab>(*window, "ssoClear");
    QCoreApplication::processEvents();
    for (const std::string& request : server.requests()) {
      EXPECT_EQ(request.rfind("GET ", 0), 0u) << request;
    }

    // Once a read succeeds, the form shows the server's settings and is on.
    standIn.readable = true;
    if (c.held) {
      server.release();
    } else {
      refresh->click();
    }
    ASSERT_TRUE(settle());
    EXPECT_TRUE(sso<QWidget>(*window, "ssoFields")->isEnabled());
    EXPECT_TRUE(sso<QPushButton>(*window, "ssoSaveMapping")->isEnabled());
    EXPECT_EQ(sso<QLineEdit>(*window, "ssoClient")->text(), "kept");
    EXPECT_EQ(sso<QLineEdit>(*window, "ssoRolesClaim")->text(), "app_roles");
    EXPECT_EQ(rows(sso<QTableWidget>(*window, "ssoMapping")), QStringList{"role|Q.Admin|admin"});
    // Another server's form starts off again.
    window->page<AdminPage>()->chooseServer(team_.url());
    EXPECT_FALSE(sso<QWidget>(*window, "ssoFields")->isEnabled());
  }
}

}  // namespace
}  // namespace qbadmin
