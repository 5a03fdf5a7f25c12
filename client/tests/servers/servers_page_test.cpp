// The Servers page against the real quillbeckd: the list and its status
// dots, the server panel, the version line and the selection.
#include <QAction>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTextDocument>

#include "common/server_helpers.h"
#include "desktop_testing.h"
#include "pages/servers/server_status.h"
#include "quillbeck/config.h"
#include "servers_fixture.h"

namespace servertest {
namespace {

using qbclient::TestListener;

// All three keys are written even when the caller leaves the token or the install root out; they
// are then empty strings. The "sso" flag is not among them, so a test that needs it inserts it
// into the returned object.
QJsonObject serverEntry(const QString& url, const QString& token = {}, const QString& root = {}) {
  return QJsonObject{{"server", url}, {"token", token}, {"install_root", root}};
}

// The status word lies in the item's data under Qt::UserRole + 2. The row must exist, since the
// item is dereferenced unchecked; an item that has no such data gives an empty string.
QString rowStatus(QListWidget* list, int row) {
  return list->item(row)->data(Qt::UserRole + 2).toString();
}

// The colour painted at the dot's centre of a row.
QColor dotAt(QListWidget* list, int row) {
  // The rectangle and the grabbed picture are both in the viewport's coordinates, so the item's
  // position can be used in the image unchanged. The dot's centre is 14 pixels in from the row's
  // right edge, at half its height.
  const QRect rect = list->visualItemRect(list->item(row));
  const QImage image = list->viewport()->grab().toImage();
  // A row that is scrolled out of view has no pixel in the picture. The check reports that case by
  // itself, instead of leaving it to look like a wrong colour.
  EXPECT_TRUE(image.rect().contains(rect.right() - 14, rect.center().y()));
  return image.pixelColor(rect.right() - 14, rect.center().y());
}

TEST_F(ServersTest, EmptyConfigurationShowsTheEmptyStateAndDisablesTheServerActions) {
  // Row 3 of the navigation is the Servers page; the tests below open it the same way.
  window().navigation()->setCurrentRow(3);
  EXPECT_EQ(stack("serversStack")->currentIndex(), 1);
  EXPECT_TRUE(labelTexts(stack("serversStack")->widget(1)).contains("No servers yet"));
  EXPECT_NE(buttonNamed(stack("serversStack")->widget(1), "+  Add server"), nullptr);
  for (const char* name :
       {"Browse channels", "Set token", "Open folder", "Change install root", "Remove server"}) {
    EXPECT_FALSE(actionNamed(&window(), name)->isEnabled()) << name;
  }
  // Unlike the five actions above, Ping stays enabled with an empty list, so triggering it has to
  // cope with no selected server.
  QAction* ping = actionNamed(&window(), "Ping");
  EXPECT_TRUE(ping->isEnabled());
  ping->trigger();  // nothing selected: nothing to ping
  EXPECT_EQ(serverList()->count(), 0);
  EXPECT_TRUE(labelTexts(serverPanel())
                  .contains("No servers yet. Add one below to browse its channels and subscribe."));
}

TEST_F(ServersTest, FirstVisitPingsEveryServerAndPaintsItsDot) {
  // This server can be reached, but a ping counts its 404 as "offline". The version line treats
  // the same answer differently, as an older server whose version is unknown.
  TestListener old([](const std::string&) { return TestListener::answer(404, "{}"); });
  TestListener silent([](const std::string&) { return std::string(); });  // never answers
  const QString closed = QString("http://127.0.0.1:%1").arg(qbclient::closedPort());
  const QString oldUrl = QString::fromStdString(old.url());
  const QString silentUrl = QString::fromStdString(silent.url());
  writeConfig({{"schema_version", 2},
               {"servers", QJsonArray{serverEntry(serverUrl()), serverEntry(closed),
                                      serverEntry(oldUrl), serverEntry(silentUrl)}}});
  window().show();
  window().navigation()->setCurrentRow(3);
  ASSERT_EQ(serverList()->count(), 4);
  // Every ping leaves at once: all rows are grey and "checking".
  for (int row = 0; row < 4; ++row) {
    // The rows are read before the first waitFor, while no answer has changed a status yet. Moving
    // a wait ahead of this loop would let the quick servers leave "checking".
    EXPECT_EQ(rowStatus(serverList(), row), "checking") << row;
    EXPECT_EQ(serverList()->item(row)->toolTip(), "Checking…");
  }
  // The fourth row is left out of the condition because its server sends no answer; waiting for it
  // as well would hold the test up.
  ASSERT_TRUE(waitFor([&] {
    return rowStatus(serverList(), 0) == "ok" && rowStatus(serverList(), 1) == "offline" &&
           rowStatus(serverList(), 2) == "offline";
  }));
  EXPECT_EQ(serverList()->item(0)->toolTip(), "Reachable - the server answered");
  EXPECT_EQ(serverList()->item(1)->toolTip(), "Offline - can't reach this server");
  EXPECT_EQ(serverList()->item(2)->toolTip(), "Offline - can't reach this server");
  // The silent server's row is still open after the other three have settled, so each row follows
  // its own answer and a slow server holds up nobody else.
  EXPECT_EQ(rowStatus(serverList(), 3), "checking");
  EXPECT_EQ(dotAt(serverList(), 0), QColor(63, 174, 106));
  EXPECT_EQ(dotAt(serverList(), 1), QColor(192, 57, 43));
  EXPECT_EQ(dotAt(serverList(), 3), QColor(143, 163, 191));

  // The status outlives a rebuild of the list; a later visit pings nothing.
  window().navigation()->setCurrentRow(5);
  // Leaving for row 5 and coming back makes this the second visit to the page.
  window().navigation()->setCurrentRow(3);
  EXPECT_EQ(rowStatus(serverList(), 0), "ok");
  // The count is one per round of pings, not one per server: four servers were asked on the first
  // visit and it still reads 1.
  EXPECT_EQ(serversPage().serverPingCount(), 1);
}

// A server that answers a request without a token with 401 or 403 is
// reached: its dot is no red "offline" one, and says what it needs of the
// person, when anything.
TEST_F(ServersTest, AServerThatWantsATokenIsNotOfflineAndItsDotSaysWhatItNeeds) {
  TestListener unauthorized([](const std::string&) {
    return TestListener::answer(401, R"({"error":"missing or invalid token"})");
  });
  TestListener forbidden(
      [](const std::string&) { return TestListener::answer(403, R"({"error":"forbidden"})"); });
  const QString a = QString::fromStdString(unauthorized.url());
  // The listeners ignore the path they are asked for, so a suffix is enough to make another server
  // entry. That is how the first and third case share one listener and still have different URLs.
  const QString b = QString::fromStdString(forbidden.url()) + "/b";
  const QString c = QString::fromStdString(unauthorized.url()) + "/c";
  // The first and third case get the same 401, yet the third is "ok". A ping sends no token, so a
  // refusal says nothing about the stored one; what decides is whether a token is stored at all.
  const struct {
    QString url;
    QString token;
    const char* status;
    const char* tip;
  } cases[] = {
      {a, "", "needs-token",
       "Reachable, but it answers only with a token - use Set token, or Join with invite…"},
      {b, "", "needs-token",
       "Reachable, but it answers only with a token - use Set token, or Join with invite…"},
      {c, "stored-token", "ok",
       "Reachable - the server answers only with a token, and one is stored"},
  };
  QJsonArray servers;
  for (const auto& k : cases) servers.append(serverEntry(k.url, k.token));
  writeConfig({{"schema_version", 2}, {"servers", servers}});
  window().show();
  window().navigation()->setCurrentRow(3);
  // The wait ends when every row has left "checking", whatever it changed to. A wrong status then
  // fails in the comparison below, with its row named, rather than as a timeout.
  ASSERT_TRUE(waitFor([&] {
    for (int row = 0; row < 3; ++row)
      if (rowStatus(serverList(), row) == "checking") return false;
    return true;
  }));
  for (int row = 0; row < 3; ++row) {
    SCOPED_TRACE(row);
    EXPECT_EQ(rowStatus(serverList(), row), cases[row].status);
    EXPECT_EQ(serverList()->item(row)->toolTip(), cases[row].tip);
  }
  EXPECT_EQ(dotAt(serverList(), 0), QColor(240, 180, 41));
  EXPECT_EQ(dotAt(serverList(), 2), QColor(63, 174, 106));
}

// The real server refuses the stored token (or the organisation sign-in):
// its dot says so, amber, while it answers; once a walk gets through with
// a token it takes, the dot is green again. A red dot goes as soon as a
// sync of one of its subscriptions got through.
TEST_F(ServersTest, ARefusedTokenOrSignInShowsOnTheDotUntilAWalkGetsThrough) {
  // A token the real server accepts, kept for the Set token dialog further down.
  const std::string member = team_.token("mem");
  scheduler_.setReconciler(&reconciler_);
  // Runs one walk to its end. The spy is created before start(), so a walk that finishes quickly
  // is still counted, and each call gets a fresh spy that ignores earlier walks.
  const auto walk = [&] {
    QSignalSpy walked(&reconciler_, &quillbeck::Reconciler::walked);
    reconciler_.start();
    ASSERT_TRUE(waitFor([&] { return !walked.isEmpty(); }, 60000));
  };
  // Both cases store the same refused token; the "sso" flag alone decides whether the dot asks for
  // a new token or for a new sign-in.
  const struct {
    const char* what;
    bool sso;
    const char* status;
    const char* tip;
  } cases[] = {
      {"a token", false, "needs-token",
       "Reachable, but it refused the stored token - use Set token, or Join with invite…"},
      {"a sign-in", true, "needs-signin",
       "Reachable, but your sign-in was refused - sign in with your organisation again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QJsonObject entry = serverEntry(serverUrl(), "refused-token");
    entry.insert("sso", c.sso);
    // The first pass ends with a good token stored by the dialog. Writing the whole configuration
    // again puts the refused token back for the second pass.
    writeConfig({{"schema_version", 2}, {"servers", QJsonArray{entry}}});
    window().show();
    openServers(serverUrl());
    serversPage().pingServer(serverUrl());
    // The dot is green here although the stored token is bad, because the ping does not send it.
    // This gives a known start: the amber found after the walk can then come from the walk alone.
    ASSERT_TRUE(waitFor([&] { return rowStatus(serverList(), 0) == "ok"; }));
    walk();
    EXPECT_EQ(rowStatus(serverList(), 0), c.status);
    EXPECT_EQ(serverList()->item(0)->toolTip(), c.tip);
    EXPECT_EQ(dotAt(serverList(), 0), QColor(240, 180, 41));
    // A ping, which sends no token, does not take the refusal back.
    actionNamed(&window(), "Ping")->trigger();
    // Triggering Ping sets the row to "checking" first, so the wait lets the new answer arrive
    // before the status is compared.
    ASSERT_TRUE(waitFor([&] { return rowStatus(serverList(), 0) != "checking"; }));
    EXPECT_EQ(rowStatus(serverList(), 0), c.status);

    // The tool tip's advice, followed: Set token with a token the server
    // takes asks it at once, and the dot turns green.
    ModalDriver modals;
    // The answer to the dialog is queued before the action that opens it. The handler types the
    // good token and then presses OK itself.
    modals.then([&](QWidget* dialog) {
      dialog->findChild<QLineEdit*>("token")->setText(QString::fromStdString(member));
      pressButton("OK")(dialog);
    });
    actionNamed(&window(), "Set token")->trigger();
    ASSERT_TRUE(waitFor([&] { return rowStatus(serverList(), 0) == "ok"; }, 60000));
    EXPECT_EQ(serverList()->item(0)->toolTip(), "Reachable - the server answered");
  }

  // A public channel syncs without a token: the sync that got through
  // takes a red dot away (the server answers), but not a refusal.
  team_.publish("open", "o1", {{"app", "one"}});
  // The channel has to be public, because the entry written below stores an empty token.
  ASSERT_EQ(team_.call("POST", "/api/channels/open/public?value=true").status, 200);
  const QJsonObject sub = qbclient::subscription("open", serverUrl(), "open", root("open"), "");
  writeConfig({{"schema_version", 2},
               {"servers", QJsonArray{serverEntry(serverUrl(), "")}},
               {"subscriptions", QJsonArray{sub}}});
  // The red dot is set by hand, since the server is up and a ping would not produce it. No ping
  // follows, so the change to "ok" has to come from the sync.
  serversPage().setServerStatus(serverUrl(), "offline", "Offline - can't reach this server");
  // The spy is in place before the sync is queued, so its end cannot be missed.
  QSignalSpy ended(&scheduler_, &SyncScheduler::syncEnded);
  scheduler_.enqueue("open", false);
  ASSERT_TRUE(waitFor([&] { return !ended.isEmpty(); }, 60000));
  EXPECT_EQ(rowStatus(serverList(), 0), "ok");
  EXPECT_EQ(serverList()->item(0)->toolTip(), "Reachable - the server answered");
  // Takes back the setReconciler call from the start of the test.
  scheduler_.setReconciler(nullptr);
}

TEST_F(ServersTest, PingTurnsTheDotGreyAndSettlesAfterTheAnswer) {
  writeConfig({{"schema_version", 2}, {"servers", QJsonArray{serverEntry(serverUrl())}}});
  openServers(serverUrl());
  // The ping of the first visit has to settle first; otherwise its answer could be taken for that
  // of the ping measured below.
  ASSERT_TRUE(waitFor([&] { return rowStatus(serverList(), 0) == "ok"; }));
  QElapsedTimer clock;
  clock.start();
  actionNamed(&window(), "Ping")->trigger();
  EXPECT_EQ(rowStatus(serverList(), 0), "checking");
  ASSERT_TRUE(waitFor([&] { return rowStatus(serverList(), 0) == "ok"; }));
  // A server on the same machine usually answers much sooner than this. The bound therefore
  // requires the grey dot to stay for at least 300 ms, long enough to be noticed, rather than
  // flicker.
  EXPECT_GE(clock.elapsed(), 300);
}

TEST_F(ServersTest, RowWithoutStatusHasNoDotAndUnknownWordsAreGrey) {
  EXPECT_EQ(ServerStatusDelegate::dotColour("ok"), QColor(63, 174, 106));
  EXPECT_EQ(ServerStatusDelegate::dotColour("offline"), QColor(192, 57, 43));
  EXPECT_EQ(ServerStatusDelegate::dotColour("checking"), QColor(143, 163, 191));
  // A word the delegate does not know gets the same grey as "checking".
  EXPECT_EQ(ServerStatusDelegate::dotColour("odd"), QColor(143, 163, 191));
  writeConfig({{"schema_version", 2}, {"servers", QJsonArray{serverEntry(serverUrl())}}});
  window().show();
  window().navigation()->setCurrentRow(3);
  // The first visit's ping is over before the second entry is added, so that entry is not part of
  // it.
  ASSERT_TRUE(waitFor([&] { return rowStatus(serverList(), 0) == "ok"; }));
  // A server added after the first visit has not been pinged: no dot.
  writeConfig({{"schema_version", 2},
               {"servers", QJsonArray{serverEntry(serverUrl()), serverEntry(nowhere("new"))}}});
  serversPage().refreshServerList();
  ASSERT_EQ(serverList()->count(), 2);
  EXPECT_EQ(rowStatus(serverList(), 1), "");
  const QRect rect = serverList()->visualItemRect(serverList()->item(1));
  const QImage image = serverList()->viewport()->grab().toImage();
  ASSERT_TRUE(image.rect().contains(rect.right() - 14, rect.center().y()));
  // The dot's place is compared with a point 26 pixels further left in the same row (40 - 14).
  // Equal colours mean bare background, without the test having to know which colour that is.
  EXPECT_EQ(image.pixelColor(rect.right() - 14, rect.center().y()),
            image.pixelColor(rect.right() - 40, rect.center().y()));
  EXPECT_EQ(dotAt(serverList(), 0), QColor(63, 174, 106));
}

TEST_F(ServersTest, VersionLineReadsTheServersAnswer) {
  // The expected version is asked from the running server, so the test holds for whichever version
  // it reports.
  const std::string version =
      qbserver::get(team_.url().toStdString() + "/api/version").json()["version"].asString();
  ASSERT_FALSE(version.empty());
  TestListener old([](const std::string&) { return TestListener::answer(404, "{}"); });
  // A 200 whose body is not JSON, and below it one whose version is empty, both read "unknown". A
  // 500 and a closed port read "unavailable" instead.
  TestListener html(
      [](const std::string&) { return TestListener::answer(200, "<html>", "text/html"); });
  TestListener blank(
      [](const std::string&) { return TestListener::answer(200, R"({"version":""})"); });
  TestListener broken([](const std::string&) { return TestListener::answer(500, "{}"); });
  struct Case {
    QString url;
    QString line;
  };
  const Case cases[] = {
      {serverUrl(), QString("Version: %1").arg(QString::fromStdString(version))},
      {QString::fromStdString(old.url()), "Version: unknown (older server)"},
      {QString::fromStdString(html.url()), "Version: unknown"},
      {QString::fromStdString(blank.url()), "Version: unknown"},
      {QString::fromStdString(broken.url()), "Version: unavailable"},
      {QString("http://127.0.0.1:%1").arg(qbclient::closedPort()), "Version: unavailable"},
  };
  QJsonArray servers;
  for (const Case& c : cases) servers.append(serverEntry(c.url));
  writeConfig({{"schema_version", 2}, {"servers", servers}});
  window().navigation()->setCurrentRow(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.toStdString());
    serversPage().selectServer(c.url);
    // Selecting a server has to reset the line at once. Neighbouring cases expect the same text,
    // such as the two that end in "Version: unknown", so without this check the wait below could
    // be satisfied by the previous server's line.
    EXPECT_EQ(versionLabel()->text(), "Version: checking…");
    EXPECT_TRUE(waitFor([&] { return versionLabel()->text() == c.line; }))
        << versionLabel()->text().toStdString();
  }
}

TEST_F(ServersTest, LateVersionAnswerDoesNotTouchTheNewPanel) {
  // The proxy stands before the real server and holds its answers back by 1500 ms, so a valid
  // version arrives long after the selection has moved on.
  qbdesktop::DelayingProxy slow(QUrl(serverUrl()).port(), 1500);
  const QString slowUrl = QString::fromStdString(slow.url());
  TestListener old([](const std::string&) { return TestListener::answer(404, "{}"); });
  const QString oldUrl = QString::fromStdString(old.url());
  writeConfig(
      {{"schema_version", 2}, {"servers", QJsonArray{serverEntry(oldUrl), serverEntry(slowUrl)}}});
  window().navigation()->setCurrentRow(2);
  serversPage().refreshServerList();
  // The two selections follow each other without a wait, so the slow server's version is still
  // outstanding when the other panel takes over.
  serversPage().selectServer(slowUrl);
  serversPage().selectServer(oldUrl);
  ASSERT_TRUE(waitFor([&] { return versionLabel()->text() == "Version: unknown (older server)"; }));
  // Makes sure the slow server really was asked. Without a request there would be no late answer
  // and the final check would prove nothing.
  ASSERT_TRUE(waitFor([&] { return slow.requestCount() >= 1; }));
  QElapsedTimer clock;
  clock.start();
  // The condition is never true, so this runs for the full 2000 ms, 500 ms beyond the proxy's
  // delay, and its result is ignored on purpose.
  waitFor([] { return false; }, 2000);  // the slow answer arrives meanwhile
  EXPECT_EQ(versionLabel()->text(), "Version: unknown (older server)");
}

TEST_F(ServersTest, PanelListsFollowedChannelsAccessAndInstallRoot) {
  const QString other = QString("http://127.0.0.1:%1").arg(qbclient::closedPort());
  // The folder name carries characters that mean something in HTML, because the server box shows
  // its text as rich text.
  const QString rootWithMarks = root("a&b<c");
  writeConfig(
      {{"schema_version", 2},
       {"servers", QJsonArray{serverEntry(serverUrl(), "tok", rootWithMarks),
                              QJsonObject{{"server", other}, {"token", "t"}, {"sso", true}}}},
       {"subscriptions",
        QJsonArray{QJsonObject{{"name", "game"}, {"server", serverUrl()}, {"channel", "main"}},
                   QJsonObject{{"name", "tools-2"}, {"server", serverUrl()}, {"channel", "tools"}},
                   // its server has no entry yet: the refresh adds one
                   QJsonObject{{"name", "lone"}, {"server", nowhere("lone")}, {"channel", "x"}}}}});
  openServers(serverUrl());
  // Two servers are configured; the third row comes from the subscription "lone", whose server
  // gets an entry with an empty token and install root, placed last.
  ASSERT_EQ(serverList()->count(), 3);
  const QJsonObject added = quillbeck::findServer(config(), nowhere("lone"));
  EXPECT_EQ(added.value("token").toString(), "");
  EXPECT_EQ(added.value("install_root").toString(), "");
  EXPECT_EQ(serverList()->item(2)->text(), displayServerUrl(nowhere("lone")));

  QStringList texts = labelTexts(serverPanel());
  EXPECT_TRUE(texts.contains("<b>Channels (2)</b>"));
  EXPECT_TRUE(texts.contains("main  —  following as game"));
  EXPECT_TRUE(texts.contains("tools  —  following as tools-2"));
  // The box as a person reads it (its folder may wrap after a separator).
  const auto shown = [this] {
    // Going through a document removes the tags and decodes the entities. The zero-width spaces
    // that let a long folder wrap are dropped too, so that the path compares equal to the real
    // one.
    QTextDocument document;
    document.setHtml(current<QLabel>("serverBox")->text());
    return document.toPlainText().remove(QChar(0x200b));
  };
  const QString box = shown();
  EXPECT_TRUE(box.startsWith(QString("URL: %1\nAccess: token stored\nInstall root: %2 Open folder")
                                 .arg(serverUrl(), QString(rootWithMarks))))
      << box.toStdString();
  // This looks at the raw markup: "a&b<c" has to be stored as "a&amp;b&lt;c", or the "<" could be
  // taken for the start of a tag.
  EXPECT_TRUE(current<QLabel>("serverBox")->text().contains("a&amp;b&lt;c"));

  // This entry has both a token and the "sso" flag; the flag decides the wording, so the box does
  // not say "token stored".
  serversPage().selectServer(other);
  EXPECT_TRUE(current<QLabel>("serverBox")
                  ->text()
                  .contains("Access: signed in with your organisation (SSO)"));
  EXPECT_TRUE(labelTexts(serverPanel()).contains("<b>Channels (0)</b>"));

  serversPage().selectServer(nowhere("lone"));
  // The labels are collected again, since the earlier list of texts describes the first server's
  // panel.
  texts = labelTexts(serverPanel());
  EXPECT_TRUE(texts.contains("<b>Channels (1)</b>"));
  const QString loneBox = shown();
  EXPECT_TRUE(loneBox.contains("Access: public only (no token)"));
  // An empty install root is shown as the default folder, which lies in the test's own home
  // directory.
  EXPECT_TRUE(loneBox.contains("Install root: " + defaultBuildsRoot() + " Open folder"));
  EXPECT_EQ(defaultBuildsRoot(), QString::fromStdString(home_.str()) + "/Quillbeck-Builds");
}

TEST_F(ServersTest, UnfollowedServerOffersBrowsingAndUnsubscribeRemovesTheRow) {
  team_.publish("main", "b1", {{"a.txt", "x"}});
  writeConfig(
      {{"schema_version", 2},
       {"servers", QJsonArray{serverEntry(serverUrl(), QString::fromStdString(team_.adminToken()),
                                          root("builds"))}},
       {"subscriptions", QJsonArray{QJsonObject{{"name", "game"},
                                                {"server", serverUrl()},
                                                {"channel", "main"},
                                                {"dir", root("builds/main")}}}}});
  openServers(serverUrl());
  ModalDriver modals;
  // The answers are used in order, one per dialog: the first click is cancelled and the second is
  // confirmed.
  modals.then(pressButton("Cancel")).then(pressButton("Unsubscribe"));
  QPushButton* unsubscribe = buttonNamed(serverPanel(), "Unsubscribe");
  ASSERT_NE(unsubscribe, nullptr);
  unsubscribe->click();  // cancelled
  EXPECT_EQ(qbclient::configSubscriptions(config()).size(), 1);
  // The button is looked up again instead of reusing the pointer, so the test does not rely on the
  // panel keeping the same button after the first dialog.
  buttonNamed(serverPanel(), "Unsubscribe")->click();
  // Index 1 is the second dialog; the cancelled one was recorded at 0.
  EXPECT_EQ(modals.seen.value(1),
            "Unsubscribe|Stop following 'game'?\n(Installed files stay on disk.)");
  EXPECT_EQ(qbclient::configSubscriptions(config()).size(), 0);
  ASSERT_TRUE(waitFor([&] { return labelTexts(serverPanel()).contains("<b>Channels (0)</b>"); }));
  QLabel* hint = nullptr;
  for (QLabel* label : serverPanel()->findChildren<QLabel*>()) {
    if (label->text().startsWith("Not following any channel here yet")) hint = label;
  }
  ASSERT_NE(hint, nullptr);
  // The signal is emitted directly, which spares the test from finding the link's position in the
  // text. The odd target shows that the browser opens whatever the link names.
  emit hint->linkActivated("anything");  // the link opens the browser
  EXPECT_EQ(stack("serversDetailStack")->currentIndex(), 1);
  ASSERT_TRUE(waitFor([&] { return channelList()->count() == 1; }));
}

TEST_F(ServersTest, SelectionSurvivesRefreshAndFallsBackToTheFirstRow) {
  // The same URL is listed twice, in rows 1 and 2, to show which of them a refresh selects.
  writeConfig({{"schema_version", 2},
               {"servers", QJsonArray{serverEntry(nowhere("a")), serverEntry(nowhere("b")),
                                      serverEntry(nowhere("b"))}}});
  openServers(nowhere("b"));
  EXPECT_EQ(serversPage().currentServerUrl(), nowhere("b"));
  serversPage().refreshServerList();
  EXPECT_EQ(serverList()->currentRow(), 2);  // the later of the two equal rows
  writeConfig({{"schema_version", 2}, {"servers", QJsonArray{serverEntry(nowhere("a"))}}});
  serversPage().refreshServerList();
  // The selected server is no longer in the configuration, so the selection moves to row 0 and the
  // actions below stay usable.
  EXPECT_EQ(serversPage().currentServerUrl(), nowhere("a"));
  for (const char* name : {"Browse channels", "Set token", "Remove server"}) {
    EXPECT_TRUE(actionNamed(&window(), name)->isEnabled()) << name;
  }
}

TEST(DisplayServerUrl, DropsSchemesAndTrailingSlashes) {
  const std::pair<QString, QString> cases[] = {
      {"https://builds.example.com//", "builds.example.com"},
      {"http://127.0.0.1:8080/team/", "127.0.0.1:8080/team"},
      {"HTTPS://Builds.example", "HTTPS://Builds.example"},
      {"https://proxy.example/http://inner", "proxy.example/inner"},
      {"", ""},
  };
  for (const auto& [url, shown] : cases)
    EXPECT_EQ(displayServerUrl(url), shown) << url.toStdString();
}

}  // namespace
}  // namespace servertest
