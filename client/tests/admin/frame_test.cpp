// The Admin page frame: the server picker, the access states decided by
// GET /api/me, late answers, tab switching and the state page's buttons.
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <atomic>

#include "admin/admin_page.h"
#include "admin_fixture.h"
#include "quillbeck/api_client.h"
#include "quillbeck/plain_http_consent.h"

namespace qbadmin {
namespace {

using qbclient::TestListener;

// Each row writes its own configuration and opens a new window, so no state carries over from one
// row to the next. The pair of server address and token decides all the other columns.
TEST_F(AdminTest, AccessStates) {
  // Fetched once before the table, because the rows hold these strings and the loop compares
  // against them to choose the expected name and role.
  const QString member = q(team_.token("mem", "member"));
  const QString publisher = q(team_.token("pub", "publisher"));
  // Nothing listens on this port, so the connection itself fails. That is what separates the
  // unreachable state from a server that answers with a refusal.
  const QString closed = QStringLiteral("http://127.0.0.1:%1").arg(qbclient::closedPort());
  struct Case {
    QString server;
    QString token;
    QString label;
    QString title;
    bool ok;
    // This column and the next are opposites in each row: a server that answered offers a new
    // token, one that could not be reached offers Ping.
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
    // The configuration has to be on disk before the window is made and the page opened, as the
    // page takes its servers from there.
    writeServers({{c.server, c.token}});
    auto window = makeWindow();
    ASSERT_TRUE(openAdmin(*window));
    EXPECT_EQ(window->page<AdminPage>()->server(), c.server);
    // The bar with the picker stays in each of these states, refusals included, so that another
    // server can still be chosen. It goes away only when no server is configured, which a later
    // test covers.
    EXPECT_FALSE(frameControl<QWidget>(*window, "adminTopBar")->isHidden());
    EXPECT_EQ(frameControl<QLabel>(*window, "adminAccess")->text(), c.label);
    EXPECT_EQ(window->page<AdminPage>()->hasAdminAccess(), c.ok);
    EXPECT_EQ(stateTitle(*window), c.title);
    EXPECT_EQ(window->page<AdminPage>()->view(),
              c.ok ? AdminPage::View::Tabs : AdminPage::View::State);
    // isHidden() tells whether the control itself was hidden. isVisible() would be of no use here,
    // because it is false for all children of a window that has not been shown.
    EXPECT_EQ(!frameControl<QPushButton>(*window, "adminSetToken")->isHidden(), c.setTokenShown);
    EXPECT_EQ(!frameControl<QPushButton>(*window, "adminPing")->isHidden(), c.pingShown);
    if (c.ok) {
      // The current tab was reloaded: the channels list was read.
      EXPECT_TRUE(labelTexts(recordPage<ChannelsTab>(*window))
                      .contains("No channels yet — Create channel."));
    }
    // Two rows come here, the member and the publisher. Both tokens are valid, so the text names
    // the person and the role instead of asking for a sign-in.
    if (c.title == "Admin access needed") {
      EXPECT_TRUE(labelTexts(frameControl<QWidget>(*window, "adminStatePage"))
                      .contains(QStringLiteral("You’re signed in as %1 (role: %2). Managing this "
                                               "server needs an admin token — ask an "
                                               "administrator for one, then set it.")
                                    .arg(c.token == member ? "mem" : "pub",
                                         c.token == member ? "member" : "publisher")));
    }
    if (c.title == "Server unreachable") {
      EXPECT_TRUE(labelTexts(frameControl<QWidget>(*window, "adminStatePage"))
                      .contains(QStringLiteral("Can't reach %1 - it may be offline. Use Ping to "
                                               "check again.")
                                    .arg(closed.mid(7))));
    }
  }
}

// The http:// and https:// addresses of one host are two servers: the
// picker shows each with its scheme, so that they read apart, and the line
// picked is the server the console manages. An address no other line
// shares keeps its short form.
TEST_F(AdminTest, ThePickerTellsTheSchemesOfOneHostApart) {
  const QString plain = team_.url();
  const QString secure = QString(plain).replace("http://", "https://");
  const QString other = QStringLiteral("http://127.0.0.1:%1").arg(qbclient::closedPort());
  // The two addresses of one host are kept apart by a third line, so the picker has to compare all
  // lines and not just neighbours to see that they clash.
  writeServers({{secure, "tok"}, {other, "tok"}, {plain, q(team_.adminToken())}});
  auto window = makeWindow();
  ASSERT_TRUE(openAdmin(*window));
  auto* picker = frameControl<QComboBox>(*window, "adminServers");
  QStringList lines, addresses;
  for (int i = 0; i < picker->count(); ++i) {
    lines << picker->itemText(i);
    // The item data carries the full address whatever the line shows. The short text alone would
    // not say which scheme is meant.
    addresses << picker->itemData(i).toString();
  }
  // The first and last lines share host and port and keep their schemes; the middle one stands
  // alone and loses its seven leading characters.
  EXPECT_EQ(lines, QStringList({secure, other.mid(7), plain}));
  EXPECT_EQ(addresses, QStringList({secure, other, plain}));
  picker->setCurrentIndex(lines.indexOf(plain));
  EXPECT_EQ(window->page<AdminPage>()->server(), plain);
  // Choosing a line starts a new access check that answers later, so the label is polled for up to
  // 20 seconds instead of being read at once.
  ASSERT_TRUE(qbdesktop::waitFor(
      [&] {
        return frameControl<QLabel>(*window, "adminAccess")->text() ==
               "Signed in as root — role: admin";
      },
      20000));
}

// An error status still means that the server answered, so the page asks for a token and keeps
// Ping hidden. Ping belongs to the case where no answer came at all.
TEST_F(AdminTest, AnyHttpErrorOfTheCheckIsARefusedToken) {
  for (int status : {404, 500}) {
    TestListener stub([status](const std::string&) {
      return TestListener::answer(status, "{\"error\":\"no\"}");
    });
    writeServers({{q(stub.url()), "tok"}});
    auto window = makeWindow();
    ASSERT_TRUE(openAdmin(*window));
    EXPECT_EQ(stateTitle(*window), "Sign in to manage this server") << status;
    EXPECT_EQ(frameControl<QLabel>(*window, "adminAccess")->text(),
              "Not authenticated - use the Set token button.");
    EXPECT_TRUE(frameControl<QPushButton>(*window, "adminPing")->isHidden());
  }
}

// The check is read like every other answer: capped, under a deadline, and
// as a record of who the token belongs to.
TEST_F(AdminTest, TheCheckReadsItsAnswerWithinBoundsAndByItsShape) {
  // Each row has its own deadline: the held connection must trip a short
  // one, while the answers are read whole however long a loaded machine
  // takes to deliver them.
  constexpr int kWholeAnswerMs = 120000;
  struct Case {
    std::string name;
    std::string reply;  // empty: the connection is held without an answer
    // Used for both the total deadline and the limit on silence, so the two cannot give different
    // outcomes within a row.
    int deadlineMs;
    QString title;
    QString says;  // part of the state page's text
  };
  // 9 << 20 is 9437184 spaces. Blanks between the last value and the closing brace are valid JSON,
  // so the answer can be turned down for its size only and not for its form.
  const std::string huge(9 << 20, ' ');
  const std::vector<Case> cases = {
      {"not an object", TestListener::answer(200, "[1,2]"), kWholeAnswerMs, "Unexpected answer",
       "JSON object"},
      {"a name of the wrong type", TestListener::answer(200, R"({"name":7,"role":"admin"})"),
       kWholeAnswerMs, "Unexpected answer", "is not text"},
      {"larger than the cap", TestListener::answer(200, "{\"name\":\"x\"" + huge + "}"),
       kWholeAnswerMs, "Unexpected answer", "larger than"},
      {"no answer at all", "", 500, "Server unreachable", "Can't reach"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Capturing the row by reference works because the table outlives the listener, which is
    // destroyed at the end of each round.
    TestListener stub([&c](const std::string&) { return c.reply; });
    writeServers({{q(stub.url()), "tok"}});
    auto window = makeWindow();
    // Both limits have to be set before openAdmin, since opening the page sends the check that
    // they apply to.
    window->page<AdminPage>()->accessApi.options.deadlineMs = c.deadlineMs;
    window->page<AdminPage>()->accessApi.options.noDataTimeoutMs = c.deadlineMs;
    ASSERT_TRUE(openAdmin(*window));
    EXPECT_FALSE(window->page<AdminPage>()->hasAdminAccess());
    EXPECT_EQ(stateTitle(*window), c.title);
    const QString text = labelTexts(frameControl<QWidget>(*window, "adminStatePage")).join('\n');
    // Only a part of the text is compared, and the whole page text is printed on a mismatch, so a
    // failure shows what the page said instead.
    EXPECT_TRUE(text.contains(c.says)) << text.toStdString();
  }
}

// Walks from an empty configuration to an unlocked console in one window: the empty state, a
// cancelled dialog that changes nothing, and then a server added with its token.
TEST_F(AdminTest, NoServerStateAndAddingOne) {
  writeServers({});
  auto window = makeWindow();
  ASSERT_TRUE(openAdmin(*window));
  EXPECT_EQ(stateTitle(*window), "No server yet");
  EXPECT_TRUE(frameControl<QWidget>(*window, "adminTopBar")->isHidden());
  EXPECT_EQ(frameControl<QLabel>(*window, "adminAccess")->text(), "No servers — add one first.");
  EXPECT_TRUE(window->page<AdminPage>()->server().isEmpty());

  // Cancelling "Add a server" comes back to the same state.
  QWidget* state = frameControl<QWidget>(*window, "adminStatePage");
  // The handler comes before the click, because the click opens a dialog that blocks until
  // somebody closes it.
  onModal([](QWidget* dialog) { qobject_cast<QDialog*>(dialog)->reject(); });
  ASSERT_TRUE(clickButton(state, "Add a server"));
  // Lets events that were queued by the cancelled dialog run before the state is read again.
  QApplication::processEvents();
  EXPECT_EQ(stateTitle(*window), "No server yet");

  // Adding one refreshes the picker, selects it and checks its token.
  state = frameControl<QWidget>(*window, "adminStatePage");
  const QString url = team_.url();
  const QString token = q(team_.adminToken());
  // Fills in the dialog and accepts it directly. Access can follow only if both the address and
  // the token reach the configuration, as there was no server before.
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
  ASSERT_TRUE(
      qbdesktop::waitFor([&] { return window->page<AdminPage>()->hasAdminAccess(); }, 20000));
  // The new server has to appear in the picker exactly once, in its short form, while server()
  // gives back the full address.
  EXPECT_EQ(frameControl<QComboBox>(*window, "adminServers")->count(), 1);
  EXPECT_EQ(frameControl<QComboBox>(*window, "adminServers")->itemText(0), url.mid(7));
  EXPECT_EQ(window->page<AdminPage>()->server(), url);
  EXPECT_FALSE(frameControl<QWidget>(*window, "adminTopBar")->isHidden());
}

// The server is configured with a slash at its end, and the new token must land on that same
// entry. The picker text, the access check and the saved configuration are each checked for it.
TEST_F(AdminTest, SetTokenFromTheStatePageUnlocksTheConsole) {
  writeServers({{team_.url() + "/", ""}});
  auto window = makeWindow();
  ASSERT_TRUE(openAdmin(*window));
  EXPECT_EQ(frameControl<QComboBox>(*window, "adminServers")->itemText(0),
            team_.url().mid(7));  // no scheme, no "/"
  ASSERT_EQ(stateTitle(*window), "Sign in to manage this server");
  const QString token = q(team_.adminToken());
  onModal([&](QWidget* dialog) {
    EXPECT_EQ(dialog->windowTitle(), "Set token");
    // Spaces before and a line break after the token imitate a careless paste. The last check
    // expects the stored value without them.
    dialog->findChild<QLineEdit*>()->setText("  " + token + "\n");
    qobject_cast<QDialog*>(dialog)->accept();
  });
  ASSERT_TRUE(clickButton(frameControl<QWidget>(*window, "adminStatePage"), "Set token…"));
  // Saving the token starts a new check by itself; the test only waits and does not open the page
  // again.
  ASSERT_TRUE(
      qbdesktop::waitFor([&] { return window->page<AdminPage>()->hasAdminAccess(); }, 20000));
  EXPECT_EQ(window->page<AdminPage>()->signedInUser(), "root");
  // Reads the configuration anew and looks the server up by its address with the slash, so the
  // token is compared as saved and not as held by the page.
  EXPECT_EQ(quillbeck::findServer(quillbeck::loadConfig(), team_.url() + "/").value("token"),
            token);
}

TEST_F(AdminTest, LateAnswersNeverDecide) {
  // The admin token's checks are held until the test lets them go: the
  // token is replaced by a member's meanwhile, and only that check decides.
  HeldServer stub(
      [](const std::string& request) {
        // Requests are told apart by their token and not by their order, so the check with the
        // member's token is answered at once while the admin's waits.
        return request.find("Bearer admin-token") != std::string::npos;
      },
      [](const std::string& request) {
        return request.find("Bearer admin-token") != std::string::npos
                   ? TestListener::answer(200, "{\"name\":\"boss\",\"role\":\"admin\"}")
                   : TestListener::answer(200, "{\"name\":\"mem\",\"role\":\"member\"}");
      });
  writeServers({{stub.url(), "admin-token"}});
  auto window = makeWindow();
  AdminPage* admin = window->page<AdminPage>();
  // A held answer has been handled once the window's network layer finished
  // its reply and the handlers of that reply have run (a queued call comes
  // after them).
  int staleHandled = 0;
  QObject::connect(&quillbeck::AnswerNotices::of(*window->networkAccess()),
                   &quillbeck::AnswerNotices::answered, admin,
                   [&](const QUrl&, const QByteArray& authorization) {
                     // Answers to the member's token also pass through this signal and must not be
                     // counted as late ones.
                     if (authorization != "Bearer admin-token") return;
                     QTimer::singleShot(0, admin, [&] { ++staleHandled; });
                   });
  // Looks at the access flag on each poll and never falls back to false, so a short unlock that is
  // gone again by the end still fails the test.
  bool everUnlocked = false;
  const auto watch = [&](const std::function<bool()>& until) {
    return qbdesktop::waitFor(
        [&] {
          everUnlocked |= admin->hasAdminAccess();
          return until();
        },
        60000);
  };
  // The check is over as soon as the page shows anything other than the checking view, whichever
  // way it was decided.
  const auto checked = [&] { return admin->view() != AdminPage::View::Checking; };

  admin->refreshAdminServers();
  ASSERT_TRUE(settle());
  EXPECT_EQ(admin->view(), AdminPage::View::Checking);
  // Waits until the first check has really reached the server. Replacing the token earlier could
  // mean that no admin check is under way, and the test would show nothing.
  ASSERT_TRUE(watch([&] { return stub.held() == 1; }));
  writeServers({{stub.url(), "member-token"}});
  // The page is opened again: a new check.
  admin->refreshAdminServers();
  // Two conditions: the second request has arrived and the page has left the checking view. At
  // this point the member's answer has decided while the admin's is still held.
  ASSERT_TRUE(watch([&] { return stub.requests().size() >= 2 && checked(); }));
  // Now the stale answer lands.
  stub.release();
  // A late answer that is ignored leaves no trace on the page, so the counter is what shows that
  // it was handled before the checks below run.
  ASSERT_TRUE(watch([&] { return staleHandled == 1; }));
  // The count is a running total and does not drop on release, which is why the second half of the
  // test waits for 2 and not for 1.
  EXPECT_EQ(stub.held(), 1);
  EXPECT_FALSE(everUnlocked);
  EXPECT_EQ(stateTitle(*window), "Admin access needed");
  EXPECT_EQ(frameControl<QLabel>(*admin, "adminAccess")->text(), "Signed in as mem — role: member");

  // Switching servers while the first one's check is pending: the second
  // server decides.
  stub.hold();
  writeServers({{stub.url(), "admin-token"}, {team_.url(), q(team_.token("m2", "member"))}});
  admin->refreshAdminServers();
  ASSERT_TRUE(settle());
  ASSERT_TRUE(watch([&] { return stub.held() == 2; }));
  // Switches to the second server while the first one's check is still held; the member token
  // there decides what the page shows.
  frameControl<QComboBox>(*admin, "adminServers")->setCurrentIndex(1);
  ASSERT_TRUE(watch(checked));
  stub.release();
  ASSERT_TRUE(watch([&] { return staleHandled == 2; }));
  EXPECT_FALSE(everUnlocked);
  EXPECT_EQ(frameControl<QLabel>(*admin, "adminAccess")->text(), "Signed in as m2 — role: member");
  // The name of the last successful check stays while a later one fails.
  writeServers({{QStringLiteral("http://127.0.0.1:%1").arg(qbclient::closedPort()), "tok"}});
  ASSERT_TRUE(openAdmin(*window));
  EXPECT_EQ(stateTitle(*window), "Server unreachable");
  // The failed check did not clear the name: m2 was the last person a server confirmed.
  EXPECT_EQ(admin->signedInUser(), "m2");
}

// The selected server disappears from the configuration between two openings of the page. The page
// has to fall back to the one that is left and give up the access it had.
TEST_F(AdminTest, ServerRemovedWhileSelected) {
  const QString other = QStringLiteral("http://127.0.0.1:%1").arg(qbclient::closedPort());
  writeServers({{other, ""}, {team_.url(), q(team_.adminToken())}});
  auto window = makeWindow();
  window->page<AdminPage>()->refreshAdminServers();
  ASSERT_TRUE(settle());
  // Selects the second line on purpose: it is the one that is removed, so neither its index nor
  // its address can be used afterwards.
  frameControl<QComboBox>(*window, "adminServers")->setCurrentIndex(1);
  ASSERT_TRUE(
      qbdesktop::waitFor([&] { return window->page<AdminPage>()->hasAdminAccess(); }, 20000));
  writeServers({{other, ""}});
  ASSERT_TRUE(openAdmin(*window));
  // The remaining server has no token, so the console must be locked again. Admin access won on
  // the removed server may not carry over.
  EXPECT_EQ(window->page<AdminPage>()->server(), other);
  EXPECT_EQ(frameControl<QComboBox>(*window, "adminServers")->count(), 1);
  EXPECT_EQ(stateTitle(*window), "Sign in to manage this server");
}

// The server list is empty and the address occurs in a subscription only. Opening the page has to
// offer that server and also write it to the configuration.
TEST_F(AdminTest, ServersOfSubscriptionsAreAddedToTheConfiguration) {
  QJsonObject config{
      {"schema_version", 2},
      {"servers", QJsonArray{}},
      {"subscriptions",
       QJsonArray{QJsonObject{{"name", "s"}, {"server", team_.url()}, {"channel", "qa"}}}}};
  cfg_.write(QJsonDocument(config).toJson().toStdString());
  auto window = makeWindow();
  ASSERT_TRUE(openAdmin(*window));
  EXPECT_EQ(window->page<AdminPage>()->server(), team_.url());
  // Loaded from disk again, so this checks what was saved and not what the page holds in memory.
  EXPECT_EQ(quillbeck::configServers(quillbeck::loadConfig()).size(), 1);
  EXPECT_EQ(stateTitle(*window), "Sign in to manage this server");
}

// A proxy without delay stands between the window and the real server and records the request
// lines, so each read of a tab can be counted.
TEST_F(AdminTest, TabsReloadOnEverySelection) {
  qbdesktop::DelayingProxy recorder(portOf(team_.url()), 0);
  writeServers({{q(recorder.url()), q(team_.adminToken())}});
  auto window = makeWindow();
  ASSERT_TRUE(openAdmin(*window));
  ASSERT_TRUE(window->page<AdminPage>()->hasAdminAccess());
  // Counts the lines that begin with the given text. The space at the end of each argument ends
  // the path, so a request below /api/channels/ is not counted as a read of the list.
  const auto count = [&](const std::string& line) {
    int n = 0;
    for (const std::string& l : recorder.requestLines()) n += l.rfind(line, 0) == 0;
    return n;
  };
  // Opening the page reads the current tab once and leaves the other tabs alone until they are
  // selected.
  EXPECT_EQ(count("GET /api/channels "), 1);
  EXPECT_EQ(count("GET /api/builds "), 0);
  clickAdminTab(*window, 1);
  // A second click on the tab that is already current must read again, so two clicks make two
  // reads.
  clickAdminTab(*window, 1);
  ASSERT_TRUE(settle());
  EXPECT_EQ(count("GET /api/builds "), 2);
  EXPECT_EQ(window->page<AdminPage>()->currentTab(), window->page<AdminPage>()->tab<BuildsTab>());
  // isVisibleTo() asks whether the tab would be seen if the page were shown, which works here
  // although the window is not on the screen.
  EXPECT_TRUE(window->page<AdminPage>()->tab<BuildsTab>()->isVisibleTo(window->page<AdminPage>()));
  EXPECT_FALSE(
      window->page<AdminPage>()->tab<ChannelsTab>()->isVisibleTo(window->page<AdminPage>()));
  // The buttons are walked by position: only the one at index 1 may be marked active, and each
  // carries its own index as a property.
  for (int i = 0; i < adminTabNames(*window).size(); ++i) {
    EXPECT_EQ(adminTabButton(*window, i)->property("active").toBool(), i == 1);
    EXPECT_EQ(adminTabButton(*window, i)->property("adminTab").toInt(), i);
    EXPECT_EQ(adminTabButton(*window, i)->objectName(), "stepBtn");
  }
  EXPECT_EQ(adminTabNames(*window),
            QStringList({"Channels", "Builds", "Users", "Groups", "Invites", "Storage", "SSO"}));
  clickAdminTab(*window, 0);
  ASSERT_TRUE(settle());
  // One read from opening the page and one from coming back to the tab.
  EXPECT_EQ(count("GET /api/channels "), 2);

  // Without admin access a tab switch reads nothing.
  writeServers({{q(recorder.url()), q(team_.token("mem", "member"))}});
  ASSERT_TRUE(openAdmin(*window));
  // Taken after the page was opened, because that opening sends an access check of its own, which
  // must not count against the tab switches.
  const std::size_t before = recorder.requestLines().size();
  clickAdminTab(*window, 1);
  clickAdminTab(*window, 0);
  EXPECT_EQ(recorder.requestLines().size(), before);
}

// Plain http to another machine (a documentation address, TEST-NET-1): the
// page asks until the person says Yes; after a No a message says that
// nothing was sent, the page says so too, the No is kept for every other
// sender, and the person's next attempt asks again.
TEST_F(AdminTest, PlainHttpToAnotherMachineAsksUntilAYes) {
  const QString remote = QStringLiteral("http://192.0.2.10:8080");
  writeServers({{remote, "secret-token"}});
  auto window = makeWindow();
  window->show();
  QStringList boxes;
  // Prepares the answer to one question. Each question adds its text to boxes, and a No adds the
  // text of the message that follows, so a No accounts for two entries and a Yes for one.
  const auto answerNext = [&](QMessageBox::StandardButton button) {
    // The button is captured by value because the handler runs after answerNext has returned, when
    // its parameter no longer exists; boxes lives as long as the test.
    onModal([&boxes, button](QWidget* modal) {
      auto* question = qobject_cast<QMessageBox*>(modal);
      ASSERT_NE(question, nullptr);
      boxes << question->text();
      if (button == QMessageBox::No)
        onModal(
            [&boxes](QWidget* second) {
              auto* note = qobject_cast<QMessageBox*>(second);
              ASSERT_NE(note, nullptr);
              boxes << note->text();
              note->button(QMessageBox::Ok)->click();
            },
            modal);
      // Clicked last, since this closes the question. The handler for the message after a No must
      // already be waiting by then.
      question->button(button)->click();
    });
  };
  answerNext(QMessageBox::No);
  // The person opens the Admin page: the question comes to the page they see.
  window->showPage<AdminPage>();
  // Two entries mean that both the question and the message after the No have been seen; the state
  // page is read only after that.
  ASSERT_TRUE(qbdesktop::waitFor([&] { return boxes.size() == 2; }, 20000))
      << boxes.join('|').toStdString();
  EXPECT_TRUE(boxes[0].contains("unencrypted")) << boxes[0].toStdString();
  EXPECT_TRUE(boxes[1].startsWith("Your token or invite code was not sent to 192.0.2.10:8080"))
      << boxes[1].toStdString();
  EXPECT_EQ(stateTitle(*window), "The token was not sent");
  // The state page must not blame a missing token either: one is configured, it was just not sent.
  for (const QString& text : labelTexts(frameControl<QWidget>(*window, "adminStatePage")))
    EXPECT_FALSE(text.contains("no token yet")) << text.toStdString();

  // A newly made consent object gives the same answer, so the No is kept outside the page and
  // other senders find it.
  EXPECT_EQ(quillbeck::PlainHttpConsent().answer(remote), quillbeck::PlainHttpAnswer::No);

  // Asked again on the next attempt; the No stays until a Yes.
  answerNext(QMessageBox::No);
  // Ping counts as an attempt by the person, so the question comes again in spite of the stored
  // No, and the list grows from two entries to four.
  ASSERT_TRUE(clickButton(frameControl<QWidget>(*window, "adminStatePage"), "Ping"));
  ASSERT_TRUE(qbdesktop::waitFor([&] { return boxes.size() == 4; }, 20000))
      << boxes.join('|').toStdString();
  EXPECT_EQ(stateTitle(*window), "The token was not sent");
  EXPECT_EQ(quillbeck::PlainHttpConsent().answer(remote), quillbeck::PlainHttpAnswer::No);
  answerNext(QMessageBox::Yes);
  // Asking for the token brings up the question directly, and the token is handed out in the same
  // call once Yes is clicked. The fifth entry is that question alone, without a message after it.
  EXPECT_EQ(window->page<AdminPage>()->adminTokenFor(remote).tokenFor(QUrl(remote)),
            "secret-token");
  EXPECT_EQ(boxes.size(), 5);
  EXPECT_EQ(quillbeck::PlainHttpConsent().answer(remote), quillbeck::PlainHttpAnswer::Yes);

  // The Yes is kept: no further question.
  bool askedAgain = false;
  // No answer is prepared for the next call, so an unexpected question would block the test for
  // good. The timer still fires while a dialog is open, closes it with No after two seconds and
  // records that it was asked.
  QTimer watchdog;
  watchdog.setSingleShot(true);
  QObject::connect(&watchdog, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      askedAgain = true;
      box->button(QMessageBox::No)->click();
    }
  });
  watchdog.start(2000);
  EXPECT_EQ(window->page<AdminPage>()->adminTokenFor(remote).tokenFor(QUrl(remote)),
            "secret-token");
  EXPECT_FALSE(askedAgain);
  // Loopback addresses never ask.
  writeServers({{team_.url(), "t1"}, {"http://localhost:1", "t2"}, {"https://192.0.2.10", "t3"}});
  EXPECT_EQ(window->page<AdminPage>()->adminTokenFor(team_.url()).tokenFor(QUrl(team_.url())),
            "t1");
  EXPECT_EQ(window->page<AdminPage>()
                ->adminTokenFor("http://localhost:1")
                .tokenFor(QUrl("http://localhost:1")),
            "t2");
  // Another machine again, but over https, so the connection is encrypted and the token is handed
  // out without a question.
  EXPECT_EQ(window->page<AdminPage>()
                ->adminTokenFor("https://192.0.2.10")
                .tokenFor(QUrl("https://192.0.2.10")),
            "t3");
}

}  // namespace
}  // namespace qbadmin
