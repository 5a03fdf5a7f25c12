// The Admin page frame: the server picker, the access states decided by
// GET /api/me, late answers, tab switching and the state page's buttons.
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>

#include "admin/admin_page.h"
#include "admin_fixture.h"

namespace qbadmin {
namespace {

using qbclient::TestListener;

TEST_F(AdminTest, AccessStates) {
  const QString member = q(team_.token("mem", "member"));
  const QString publisher = q(team_.token("pub", "publisher"));
  const QString closed = QStringLiteral("http://127.0.0.1:%1").arg(qbclient::closedPort());
  struct Case {
    QString server;
    QString token;
    QString label;
    QString title;
    bool ok;
    bool setTokenShown;
    bool pingShown;
  };
  const std::vector<Case> cases = {
      {team_.url(), q(team_.adminToken()), "Signed in as root — role: admin", "", true, true,
       false},
      {team_.url(), member, "Signed in as mem — role: member", "Admin access needed", false, true,
       false},
      {team_.url(), publisher, "Signed in as pub — role: publisher", "Admin access needed", false,
       true, false},
      {team_.url(), "", "Not authenticated — use “Set token…” to sign in.",
       "Sign in to manage this server", false, true, false},
      {team_.url(), "not-a-token", "Not authenticated - use the Set token button.",
       "Sign in to manage this server", false, true, false},
      {closed, "tok", "Server unreachable.", "Server unreachable", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label.toStdString());
    writeServers({{c.server, c.token}});
    auto window = makeWindow();
    ASSERT_TRUE(openAdmin(*window));
    EXPECT_EQ(window->adminView()->adminServer, c.server);
    EXPECT_FALSE(window->adminView()->adminTopBar->isHidden());
    EXPECT_EQ(window->adminView()->adminAccessLabel->text(), c.label);
    EXPECT_EQ(window->adminView()->adminAccessOk, c.ok);
    EXPECT_EQ(stateTitle(*window), c.title);
    EXPECT_EQ(window->adminView()->adminPageStack->currentIndex(), c.ok ? 0 : 1);
    EXPECT_EQ(!window->adminView()->adminSetTokenButton->isHidden(), c.setTokenShown);
    EXPECT_EQ(!window->adminView()->adminPingButton->isHidden(), c.pingShown);
    if (c.ok) {
      // The current tab was reloaded: the channels list was read.
      EXPECT_TRUE(labelTexts(window->adminView()->channelsTab->adminChannelPage)
                      .contains("No channels yet — Create channel."));
    }
    if (c.title == "Admin access needed") {
      EXPECT_TRUE(labelTexts(window->adminView()->adminPageStack->currentWidget())
                      .contains(QStringLiteral("You’re signed in as %1 (role: %2). Managing this "
                                               "server needs an admin token — ask an "
                                               "administrator for one, then set it.")
                                    .arg(c.token == member ? "mem" : "pub",
                                         c.token == member ? "member" : "publisher")));
    }
    if (c.title == "Server unreachable") {
      EXPECT_TRUE(labelTexts(window->adminView()->adminPageStack->currentWidget())
                      .contains(QStringLiteral("Can't reach %1 - it may be offline. Use Ping to "
                                               "check again.")
                                    .arg(closed.mid(7))));
    }
  }
}

TEST_F(AdminTest, AnyHttpErrorOfTheCheckIsARefusedToken) {
  for (int status : {404, 500}) {
    TestListener stub([status](const std::string&) {
      return TestListener::answer(status, "{\"error\":\"no\"}");
    });
    writeServers({{q(stub.url()), "tok"}});
    auto window = makeWindow();
    ASSERT_TRUE(openAdmin(*window));
    EXPECT_EQ(stateTitle(*window), "Sign in to manage this server") << status;
    EXPECT_EQ(window->adminView()->adminAccessLabel->text(),
              "Not authenticated - use the Set token button.");
    EXPECT_TRUE(window->adminView()->adminPingButton->isHidden());
  }
}

TEST_F(AdminTest, NoServerStateAndAddingOne) {
  writeServers({});
  auto window = makeWindow();
  ASSERT_TRUE(openAdmin(*window));
  EXPECT_EQ(stateTitle(*window), "No server yet");
  EXPECT_TRUE(window->adminView()->adminTopBar->isHidden());
  EXPECT_EQ(window->adminView()->adminAccessLabel->text(), "No servers — add one first.");
  EXPECT_TRUE(window->adminView()->adminServer.isEmpty());

  // Cancelling "Add a server" comes back to the same state.
  QWidget* state = window->adminView()->adminPageStack->currentWidget();
  onModal([](QWidget* dialog) { qobject_cast<QDialog*>(dialog)->reject(); });
  ASSERT_TRUE(clickButton(state, "Add a server"));
  QApplication::processEvents();
  EXPECT_EQ(stateTitle(*window), "No server yet");

  // Adding one refreshes the picker, selects it and checks its token.
  state = window->adminView()->adminPageStack->currentWidget();
  const QString url = team_.url();
  const QString token = q(team_.adminToken());
  onModal([&](QWidget* dialog) {
    auto* urlEdit = dialog->findChild<QLineEdit*>("serverUrl");
    auto* tokenEdit = dialog->findChild<QLineEdit*>("token");
    ASSERT_NE(urlEdit, nullptr);
    ASSERT_NE(tokenEdit, nullptr);
    urlEdit->setText(url);
    tokenEdit->setText(token);
    qobject_cast<QDialog*>(dialog)->accept();
  });
  ASSERT_TRUE(clickButton(state, "Add a server"));
  ASSERT_TRUE(qbdesktop::waitFor([&] { return window->adminView()->adminAccessOk; }, 20000));
  EXPECT_EQ(window->adminView()->adminServerCombo->count(), 1);
  EXPECT_EQ(window->adminView()->adminServerCombo->itemText(0), url.mid(7));
  EXPECT_EQ(window->adminView()->adminServer, url);
  EXPECT_FALSE(window->adminView()->adminTopBar->isHidden());
}

TEST_F(AdminTest, SetTokenFromTheStatePageUnlocksTheConsole) {
  writeServers({{team_.url() + "/", ""}});
  auto window = makeWindow();
  ASSERT_TRUE(openAdmin(*window));
  EXPECT_EQ(window->adminView()->adminServerCombo->itemText(0),
            team_.url().mid(7));  // no scheme, no "/"
  ASSERT_EQ(stateTitle(*window), "Sign in to manage this server");
  const QString token = q(team_.adminToken());
  onModal([&](QWidget* dialog) {
    EXPECT_EQ(dialog->windowTitle(), "Set token");
    dialog->findChild<QLineEdit*>()->setText("  " + token + "\n");
    qobject_cast<QDialog*>(dialog)->accept();
  });
  ASSERT_TRUE(clickButton(window->adminView()->adminPageStack->currentWidget(), "Set token…"));
  ASSERT_TRUE(qbdesktop::waitFor([&] { return window->adminView()->adminAccessOk; }, 20000));
  EXPECT_EQ(window->adminView()->adminSignedInUser, "root");
  EXPECT_EQ(quillbeck::findServer(quillbeck::loadConfig(), team_.url() + "/").value("token"),
            token);
}

TEST_F(AdminTest, LateAnswersNeverDecide) {
  // The first check's answer (an admin) arrives late; the token was
  // replaced by a member's meanwhile and only that check may decide.
  std::atomic<int> meCalls{0};
  TestListener stub([&](const std::string& request) {
    if (request.find("Bearer admin-token") != std::string::npos) {
      ++meCalls;
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      return TestListener::answer(200, "{\"name\":\"boss\",\"role\":\"admin\"}");
    }
    return TestListener::answer(200, "{\"name\":\"mem\",\"role\":\"member\"}");
  });
  writeServers({{q(stub.url()), "admin-token"}});
  auto window = makeWindow();
  window->adminView()->refreshAdminServers();
  EXPECT_EQ(window->adminView()->adminPageStack->currentIndex(),
            window->adminView()->adminCheckingPageIndex);
  writeServers({{q(stub.url()), "member-token"}});
  window->adminView()->checkAdminAccess();
  bool everUnlocked = false;
  qbdesktop::waitFor(
      [&] {
        everUnlocked |= window->adminView()->adminAccessOk;
        return stub.requests().size() >= 2 && window->adminView()->adminPageStack->currentIndex() !=
                                                  window->adminView()->adminCheckingPageIndex;
      },
      20000);
  // Let the stale answer land, if it is still on its way.
  qbdesktop::waitFor(
      [&] {
        everUnlocked |= window->adminView()->adminAccessOk;
        return false;
      },
      1000);
  EXPECT_EQ(meCalls.load(), 1);
  EXPECT_FALSE(everUnlocked);
  EXPECT_EQ(stateTitle(*window), "Admin access needed");
  EXPECT_EQ(window->adminView()->adminAccessLabel->text(), "Signed in as mem — role: member");

  // Switching servers while the first one's check is pending: the second
  // server decides.
  writeServers({{q(stub.url()), "admin-token"}, {team_.url(), q(team_.token("m2", "member"))}});
  window->adminView()->refreshAdminServers();
  window->adminView()->adminServerCombo->setCurrentIndex(1);
  ASSERT_TRUE(qbdesktop::waitFor(
      [&] {
        return window->adminView()->adminPageStack->currentIndex() !=
               window->adminView()->adminCheckingPageIndex;
      },
      20000));
  qbdesktop::waitFor(
      [&] {
        everUnlocked |= window->adminView()->adminAccessOk;
        return false;
      },
      1000);
  EXPECT_FALSE(everUnlocked);
  EXPECT_EQ(window->adminView()->adminAccessLabel->text(), "Signed in as m2 — role: member");
  // The name of the last successful check stays while a later one fails.
  writeServers({{QStringLiteral("http://127.0.0.1:%1").arg(qbclient::closedPort()), "tok"}});
  ASSERT_TRUE(openAdmin(*window));
  EXPECT_EQ(stateTitle(*window), "Server unreachable");
  EXPECT_EQ(window->adminView()->adminSignedInUser, "m2");
}

TEST_F(AdminTest, ServerRemovedWhileSelected) {
  const QString other = QStringLiteral("http://127.0.0.1:%1").arg(qbclient::closedPort());
  writeServers({{other, ""}, {team_.url(), q(team_.adminToken())}});
  auto window = makeWindow();
  window->adminView()->refreshAdminServers();
  window->adminView()->adminServerCombo->setCurrentIndex(1);
  ASSERT_TRUE(qbdesktop::waitFor([&] { return window->adminView()->adminAccessOk; }, 20000));
  writeServers({{other, ""}});
  ASSERT_TRUE(openAdmin(*window));
  EXPECT_EQ(window->adminView()->adminServer, other);
  EXPECT_EQ(window->adminView()->adminServerCombo->count(), 1);
  EXPECT_EQ(stateTitle(*window), "Sign in to manage this server");
}

TEST_F(AdminTest, ServersOfSubscriptionsAreAddedToTheConfiguration) {
  QJsonObject config{
      {"schema_version", 2},
      {"servers", QJsonArray{}},
      {"subscriptions",
       QJsonArray{QJsonObject{{"name", "s"}, {"server", team_.url()}, {"channel", "qa"}}}}};
  cfg_.write(QJsonDocument(config).toJson().toStdString());
  auto window = makeWindow();
  ASSERT_TRUE(openAdmin(*window));
  EXPECT_EQ(window->adminView()->adminServer, team_.url());
  EXPECT_EQ(quillbeck::configServers(quillbeck::loadConfig()).size(), 1);
  EXPECT_EQ(stateTitle(*window), "Sign in to manage this server");
}

TEST_F(AdminTest, TabsReloadOnEverySelection) {
  qbdesktop::DelayingProxy recorder(portOf(team_.url()), 0);
  writeServers({{q(recorder.url()), q(team_.adminToken())}});
  auto window = makeWindow();
  ASSERT_TRUE(openAdmin(*window));
  ASSERT_TRUE(window->adminView()->adminAccessOk);
  const auto count = [&](const std::string& line) {
    int n = 0;
    for (const std::string& l : recorder.requestLines()) n += l.rfind(line, 0) == 0;
    return n;
  };
  EXPECT_EQ(count("GET /api/channels "), 1);
  EXPECT_EQ(count("GET /api/builds "), 0);
  window->adminView()->adminTabButtons[1]->click();
  window->adminView()->adminTabButtons[1]->click();
  EXPECT_EQ(count("GET /api/builds "), 2);
  EXPECT_EQ(window->adminView()->adminTabStack->currentIndex(), 1);
  EXPECT_EQ(window->adminView()->adminCurrentTab, 1);
  for (int i = 0; i < window->adminView()->adminTabButtons.size(); ++i) {
    EXPECT_EQ(window->adminView()->adminTabButtons[i]->property("active").toBool(), i == 1);
    EXPECT_EQ(window->adminView()->adminTabButtons[i]->property("adminTab").toInt(), i);
    EXPECT_EQ(window->adminView()->adminTabButtons[i]->objectName(), "stepBtn");
  }
  QStringList names;
  for (QPushButton* button : window->adminView()->adminTabButtons) names << button->text();
  EXPECT_EQ(names,
            QStringList({"Channels", "Builds", "Users", "Groups", "Invites", "Storage", "SSO"}));
  window->adminView()->adminTabButtons[0]->click();
  EXPECT_EQ(count("GET /api/channels "), 2);

  // Without admin access a tab switch reads nothing.
  writeServers({{q(recorder.url()), q(team_.token("mem", "member"))}});
  ASSERT_TRUE(openAdmin(*window));
  const std::size_t before = recorder.requestLines().size();
  window->adminView()->adminTabButtons[1]->click();
  window->adminView()->adminTabButtons[0]->click();
  EXPECT_EQ(recorder.requestLines().size(), before);
}

TEST_F(AdminTest, PlainHttpToAnotherMachineAsksOnceBeforeSendingTheToken) {
  // A documentation address (TEST-NET-1): declining means nothing is sent.
  const QString remote = QStringLiteral("http://192.0.2.10:8080");
  writeServers({{remote, "secret-token"}});
  auto window = makeWindow();
  int asked = 0;
  QString text;
  onModal([&](QWidget* modal) {
    ++asked;
    auto* box = qobject_cast<QMessageBox*>(modal);
    ASSERT_NE(box, nullptr);
    text = box->text();
    box->button(QMessageBox::No)->click();
  });
  ASSERT_TRUE(openAdmin(*window));
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(text.contains("unencrypted")) << text.toStdString();
  EXPECT_EQ(stateTitle(*window), "Sign in to manage this server");
  // The remembered answer: no second question, and no token to send.
  bool askedAgain = false;
  QTimer watchdog;
  watchdog.setSingleShot(true);
  QObject::connect(&watchdog, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      askedAgain = true;
      box->button(QMessageBox::No)->click();
    }
  });
  watchdog.start(2000);
  EXPECT_TRUE(window->adminView()->adminTokenFor(remote).isEmpty());
  window->adminView()->checkAdminAccess();
  EXPECT_FALSE(askedAgain);
  EXPECT_EQ(stateTitle(*window), "Sign in to manage this server");
  // Loopback addresses never ask.
  writeServers({{team_.url(), "t1"}, {"http://localhost:1", "t2"}, {"https://192.0.2.10", "t3"}});
  EXPECT_EQ(window->adminView()->adminTokenFor(team_.url()), "t1");
  EXPECT_EQ(window->adminView()->adminTokenFor("http://localhost:1"), "t2");
  EXPECT_EQ(window->adminView()->adminTokenFor("https://192.0.2.10"), "t3");
}

}  // namespace
}  // namespace qbadmin
