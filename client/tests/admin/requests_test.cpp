// Admin requests: the token read per request, query encoding, verbs and
// content types, answers that are not objects, stalls, the error box, the
// name lists and look-ups, and the show-once copy widgets.
#include <QClipboard>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "admin/admin_helpers.h"
#include "admin/admin_page.h"
#include "admin_fixture.h"

namespace qbadmin {
namespace {

using qbclient::TestListener;

// Scans the list for the first record with this name. A name that is not listed gives an empty
// object, whose values read as empty strings, so a caller's comparison fails cleanly.
QJsonObject userNamed(const QJsonArray& users, const QString& name) {
  for (const QJsonValue& user : users)
    if (user.toObject().value("name").toString() == name) return user.toObject();
  return {};
}

// The first request goes out with an empty token and gets 401. The configuration is then rewritten
// under the same window, and the next request gets 200 as root.
TEST_F(AdminTest, TokenIsReadFromTheConfigurationForEveryRequest) {
  writeServers({{team_.url(), ""}});
  auto window = makeWindow();
  window->page<AdminPage>()->chooseServer(team_.url());
  // Both results start at values the call must not leave behind, so the checks also prove that a
  // failed request writes them.
  bool ok = true;
  int status = -1;
  QJsonObject answer = adminRequest(*window->page<AdminPage>(), "GET", "/api/me", {}, &ok, &status);
  EXPECT_FALSE(ok);
  EXPECT_EQ(status, 401);
  EXPECT_FALSE(answer.value("error").toString().isEmpty());

  // The server is not chosen again after this write. A token remembered from the earlier
  // chooseServer call would bring a second 401.
  writeServers({{team_.url(), q(team_.adminToken())}});
  answer = adminRequest(*window->page<AdminPage>(), "GET", "/api/me", {}, &ok, &status);
  EXPECT_TRUE(ok);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(answer.value("name").toString(), "root");
  EXPECT_EQ(answer.value("role").toString(), "admin");
}

// Status 0 with an empty object means that no HTTP answer came, whether no server was chosen or
// nobody listened. A refusal by the server itself keeps its real status and its JSON body.
TEST_F(AdminTest, FailuresWithoutAnAnswer) {
  writeServers({{team_.url(), q(team_.adminToken())}});
  auto window = makeWindow();
  bool ok = true;
  int status = -1;
  // No server chosen: nothing is sent.
  window->page<AdminPage>()->chooseServer(QString());
  EXPECT_TRUE(
      adminRequest(*window->page<AdminPage>(), "GET", "/api/me", {}, &ok, &status).isEmpty());
  EXPECT_FALSE(ok);
  EXPECT_EQ(status, 0);
  // Nobody listens.
  window->page<AdminPage>()->chooseServer(
      QStringLiteral("http://127.0.0.1:%1").arg(qbclient::closedPort()));
  // The call before left status at 0 and ok at false, which are the very values expected next, so
  // both are reset to show that the second call writes them too.
  status = -1;
  ok = true;
  EXPECT_TRUE(
      adminRequest(*window->page<AdminPage>(), "GET", "/api/me", {}, &ok, &status).isEmpty());
  EXPECT_FALSE(ok);
  EXPECT_EQ(status, 0);
  // The server's own refusal arrives with its status and text.
  window->page<AdminPage>()->chooseServer(team_.url());
  const QJsonObject answer =
      adminRequest(*window->page<AdminPage>(), "GET", "/api/channels/nope", {}, &ok, &status);
  EXPECT_FALSE(ok);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(answer.value("error").toString(), "channel not found");
}

TEST_F(AdminTest, QueryValuesArriveIntact) {
  writeServers({{team_.url(), q(team_.adminToken())}});
  auto window = makeWindow();
  window->page<AdminPage>()->chooseServer(team_.url());
  // Each special character breaks a careless encoder in its own way: a raw "&" would start a new
  // item, "#" would end the query, "+" may be read as a space, and the literal "%20" would turn
  // into a space if it were decoded once too often.
  const QString display = QString::fromUtf8("A&B=C #1 Zoë + Ünal/?%20");
  const QString email = QStringLiteral("dev+qa@example.com");
  bool ok = false;
  int status = 0;
  adminRequest(*window->page<AdminPage>(), "POST", "/api/users/qv",
               {{"role", "member"}, {"display_name", display}, {"email", email}}, &ok, &status);
  ASSERT_TRUE(ok) << status;
  // The record is read back through the user list, so the comparison covers what the server stored
  // and not just what was sent.
  const QJsonObject user = userNamed(
      adminGetJson(*window->page<AdminPage>(), "/api/users", "users", &ok), QStringLiteral("qv"));
  EXPECT_EQ(user.value("display_name").toString(), display);
  EXPECT_EQ(user.value("email").toString(), email);
}

TEST_F(AdminTest, VerbsContentTypesAndBodies) {
  // The stub gives the same answer to whatever it is asked and keeps the raw request text, which
  // lets the loop below check the request line, headers and body as they were sent.
  TestListener stub([](const std::string&) { return TestListener::answer(200, "{\"a\":1}"); });
  writeServers({{q(stub.url()), "tok"}});
  auto window = makeWindow();
  window->page<AdminPage>()->chooseServer(q(stub.url()));
  // Here body is what the caller passes in and sentBody is what must follow the headers; the two
  // differ for GET and DELETE.
  struct Case {
    QString method;
    QByteArray body;
    std::string line;  // start of the request line
    std::string type;
    std::string sentBody;
  };
  // The content type depends on whether a body was passed, not on whether it is sent. DELETE with
  // {"k":1} still says application/json, yet nothing follows its headers, while PUT sends its
  // body. The verb goes out as written, so "get" stays in lower case.
  const std::vector<Case> cases = {
      {"GET", "", "GET /api/x ", "application/octet-stream", ""},
      {"GET", "{\"k\":1}", "GET /api/x ", "application/json", ""},
      {"DELETE", "{\"k\":1}", "DELETE /api/x ", "application/json", ""},
      {"POST", "", "POST /api/x ", "application/octet-stream", ""},
      {"PUT", "{\"k\":2}", "PUT /api/x ", "application/json", "{\"k\":2}"},
      {"get", "", "get /api/x ", "application/octet-stream", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method.toStdString() + " " + c.body.toStdString());
    bool ok = false;
    int status = 0;
    const QJsonObject answer =
        adminRequest(*window->page<AdminPage>(), c.method, "/api/x", {}, &ok, &status, c.body);
    EXPECT_TRUE(ok);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(answer.value("a").toInt(), 1);
    // The window asks the server other things meanwhile (its version): the
    // request is the last one for the route asked.
    std::string request;
    // Only the text up to the first line break is searched, so the route appearing in a header or
    // a body cannot be taken for the request line.
    for (const std::string& one : stub.requests()) {
      const std::size_t end = one.find("\r\n");
      if (one.substr(0, end).find(" /api/x ") != std::string::npos) request = one;
    }
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The space that ends each expected line also proves that no "?" follows the path when there
    // are no query items.
    EXPECT_EQ(request.rfind(c.line, 0), 0u) << request;
    // Header names may come in either case, so the type is looked for in a lower-case copy; the
    // token and the body are compared in the original. The cast to unsigned char is needed because
    // std::tolower is undefined for negative values.
    std::string lower = request;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(lower.find("content-type: " + c.type), std::string::npos) << request;
    EXPECT_NE(request.find("Authorization: Bearer tok"), std::string::npos);
    // The headers end with a blank line; adding 4 steps over its "\r\n\r\n" to the first byte of
    // the body.
    EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4), c.sentBody);
  }
}

// A null value and an empty one both go as "key=": the server reads a bare
// key as no value at all.
TEST_F(AdminTest, EveryQueryItemKeepsItsEqualsSign) {
  TestListener stub([](const std::string&) { return TestListener::answer(200, "{}"); });
  writeServers({{q(stub.url()), "tok"}});
  auto window = makeWindow();
  window->page<AdminPage>()->chooseServer(q(stub.url()));
  bool ok = false;
  adminRequest(*window->page<AdminPage>(), "PUT", "/api/x",
               {{"channels", QStringList().join(',')}, {"empty", ""}, {"n", QString()}}, &ok);
  EXPECT_TRUE(ok);
  // The window asks the server other things meanwhile (its version): read
  // the request made for the route asked.
  std::string request;
  // If no request matches, the string stays empty and the prefix check below fails.
  for (const std::string& one : stub.requests())
    if (one.rfind("PUT /api/x", 0) == 0) request = one;
  // The items must come in the order given, and the space after "n=" shows that nothing is added
  // behind them.
  EXPECT_EQ(request.rfind("PUT /api/x?channels=&empty=&n= ", 0), 0u) << request;
}

// Success follows the HTTP status alone: "not json" with 200 is ok, and a well-formed array with
// 500 is not. In each case the caller gets an empty object and can look up members without
// checking the shape first.
TEST_F(AdminTest, AnswersThatAreNotObjects) {
  struct Case {
    std::string body;
    int status;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"[1,2,3]", 200, true}, {"", 200, true}, {"not json", 200, true}, {"[\"x\"]", 500, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Declared before the window, so it is destroyed after it and outlives whatever the window
    // still asks.
    TestListener stub([&](const std::string&) { return TestListener::answer(c.status, c.body); });
    writeServers({{q(stub.url()), "tok"}});
    auto window = makeWindow();
    window->page<AdminPage>()->chooseServer(q(stub.url()));
    // Starts as the opposite of the expected result, so a call that left it alone would fail the
    // check.
    bool ok = !c.ok;
    int status = 0;
    EXPECT_TRUE(adminRequest(*window->page<AdminPage>(), "GET", "/api/channels", {}, &ok, &status)
                    .isEmpty());
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(status, c.status);
    // With no object there is no "channels" member to take, and the list comes back empty for the
    // 500 answer as well.
    EXPECT_TRUE(
        adminGetJson(*window->page<AdminPage>(), "/api/channels", "channels", &ok).isEmpty());
  }
}

// The console gives up on a server that sends nothing for 15 s; a test sets
// the limit short and sees the same outcome.
TEST_F(AdminTest, ARequestWithoutDataFailsAfterItsNoDataLimit) {
  TestListener stub([](const std::string&) { return std::string(); });  // holds the connection
  writeServers({{q(stub.url()), "tok"}});
  auto window = makeWindow();
  // The default is checked before it is shortened, because the rest of the test runs with the 300
  // ms limit.
  EXPECT_EQ(window->page<AdminPage>()->adminApi.options.noDataTimeoutMs, 15000);
  window->page<AdminPage>()->adminApi.options.noDataTimeoutMs = 300;
  window->page<AdminPage>()->chooseServer(q(stub.url()));
  // The request is sent and left: the window goes on with its other events
  // (here one posted after the request was sent) while it waits for the
  // answer, which can come only once the limit is up.
  AdminPage& page = *window->page<AdminPage>();
  quillbeck::ApiRequest route;
  route.path = "/api/me";
  AdminPage::AdminAnswer answer;
  bool answered = false;
  bool otherEvent = false;
  bool otherEventBeforeTheAnswer = false;
  // Started before the call, so the measured time includes the whole limit and cannot fall below
  // 300 ms merely because the clock was started late.
  QElapsedTimer clock;
  clock.start();
  // The callback writes to local variables by reference, so the test has to wait for it before it
  // reads them. It copies otherEvent at that moment, since afterwards the timer would have fired
  // in any case and would prove nothing about the order.
  page.adminCall(route, &page, [&](const AdminPage::AdminAnswer& got) {
    answer = got;
    answered = true;
    otherEventBeforeTheAnswer = otherEvent;
  });
  // The call has returned without an answer, so it did not wait for the server.
  EXPECT_FALSE(answered);
  // A zero timer fires once control is back in the event loop. It can come before the answer only
  // if the loop keeps running during the wait.
  QTimer::singleShot(0, [&] { otherEvent = true; });
  ASSERT_TRUE(qbdesktop::waitFor([&] { return answered; }, 60000));
  const qint64 waited = clock.elapsed();
  EXPECT_TRUE(otherEventBeforeTheAnswer);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.status, 0);
  EXPECT_TRUE(answer.json.isEmpty());
  EXPECT_GE(waited, 300);
  // The bound lies well above 300 ms, to allow for a slow machine, and below the default of 15000
  // ms: a wait of 2000 ms passes, one that ran to the default does not.
  EXPECT_LT(waited, 14000);  // the short limit ended it, not the default one
}

TEST_F(AdminTest, ErrorBoxShowsTheServerTextOrTheStatusAsPlainText) {
  writeServers({});
  auto window = makeWindow();
  struct Case {
    QJsonObject answer;
    int status;
    QString text;
  };
  // The server's text wins when there is one. An empty text falls back to the status, as in "(HTTP
  // 500)", and status 0 gives the sentence about an unreachable server.
  const std::vector<Case> cases = {
      {{{"error", "channel already exists"}}, 409, "Create channel failed: channel already exists"},
      {{{"error", ""}}, 500, "Create channel failed (HTTP 500)."},
      // No HTTP answer came: no status to tell.
      {{}, 0, "Create channel failed: the server could not be reached."},
      {{{"error", "<b>bold</b>"}}, 400, "Create channel failed: <b>bold</b>"},
  };
  for (const Case& c : cases) {
    QString title;
    QString text;
    // Starts as rich text so that the check for plain text proves the box was given that format.
    // Without it, "<b>bold</b>" could be drawn as markup and the tags would vanish from the
    // message.
    Qt::TextFormat format = Qt::RichText;
    // Set up before adminError opens the box. The values are copied out while the box is open, and
    // the click on Ok then closes it.
    onModal([&](QWidget* modal) {
      auto* box = qobject_cast<QMessageBox*>(modal);
      ASSERT_NE(box, nullptr);
      title = box->windowTitle();
      text = box->text();
      format = box->textFormat();
      EXPECT_EQ(box->icon(), QMessageBox::Warning);
      box->button(QMessageBox::Ok)->click();
    });
    window->page<AdminPage>()->adminError("Create channel", c.answer, c.status);
    EXPECT_EQ(title, "Create channel");
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(format, Qt::PlainText);
  }
}

TEST_F(AdminTest, NameListsAndLookups) {
  // The channels and groups come first and the routes that link them last. In the end testers and
  // qa-fans hold qa while ops holds beta, so a look-up for qa has a group to leave out.
  for (const char* path :
       {"/api/channels/qa", "/api/channels/beta", "/api/groups/testers", "/api/groups/ops",
        "/api/groups/qa-fans", "/api/groups/testers/channels?channel=qa",
        "/api/groups/qa-fans/channels?channel=qa", "/api/groups/ops/channels?channel=beta"}) {
    ASSERT_EQ(team_.call("POST", path).status, 200) << path;
  }
  team_.token("mem", "member");
  writeServers({{team_.url(), q(team_.adminToken())}});
  auto window = makeWindow();
  window->page<AdminPage>()->chooseServer(team_.url());
  AdminPage* admin = window->page<AdminPage>();
  using Lookup = std::function<void(AdminPage::Names)>;
  const Lookup channels = [&](AdminPage::Names done) { admin->adminChannelNames(admin, done); };
  const Lookup groupNames = [&](AdminPage::Names done) { admin->adminGroupNames(admin, done); };
  const Lookup users = [&](AdminPage::Names done) { admin->adminUserNames(admin, done); };
  // The channel is captured by value because the returned look-up is run after this lambda has
  // ended and its parameter is gone.
  const auto withChannel = [&](const QString& channel) {
    return Lookup([&, channel](AdminPage::Names done) {
      admin->adminGroupsWithChannel(channel, admin, done);
    });
  };
  EXPECT_EQ(lookedUp(channels), QStringList({"beta", "qa"}));
  const QStringList groups = lookedUp(groupNames);
  // The order of the groups is left open: the size and the three names are checked here, and the
  // look-up by channel is sorted before it is compared.
  EXPECT_EQ(groups.size(), 3);
  EXPECT_TRUE(groups.contains("ops") && groups.contains("testers") && groups.contains("qa-fans"));
  EXPECT_TRUE(lookedUp(users).contains("mem"));
  EXPECT_TRUE(lookedUp(users).contains("root"));
  QStringList withQa = lookedUp(withChannel("qa"));
  withQa.sort();
  EXPECT_EQ(withQa, QStringList({"qa-fans", "testers"}));
  // Channel names are matched with their case, so "QA" does not find the groups that hold "qa".
  EXPECT_TRUE(lookedUp(withChannel("QA")).isEmpty());

  // The tabs show what they listed, not what the server holds now: nothing
  // before they were opened, and what the last reload read after that.
  EXPECT_EQ(recordList<UsersTab>(*window)->count(), 0);
  EXPECT_EQ(recordList<GroupsTab>(*window)->count(), 0);
  clickAdminTab(*window, 2);
  ASSERT_TRUE(openAdmin(*window));
  // The fact line of mem's page, built anew.
  const auto memFacts = [&] {
    selectRecord<UsersTab>(*window, "root");
    selectRecord<UsersTab>(*window, "mem");
    return labelStartingWith(recordPage<UsersTab>(*window), "Role: ");
  };
  EXPECT_EQ(memFacts(), "Role: Member  ·  Enabled  ·  Groups: None");
  for (const char* path :
       {"/api/users/mem/groups?group=ops", "/api/users/mem/groups?group=qa-fans"})
    ASSERT_EQ(team_.call("POST", path).status, 200) << path;
  // The server now has mem in two groups, but the page is rebuilt from the list read earlier and
  // still says None until the reload below.
  EXPECT_EQ(memFacts(), "Role: Member  ·  Enabled  ·  Groups: None");
  ASSERT_TRUE(reloadTab<UsersTab>(*window));
  const QString facts = memFacts();
  ASSERT_TRUE(facts.startsWith("Role: Member  ·  Enabled  ·  Groups: ")) << facts.toStdString();
  // Takes what follows the label, so a line ending in "Groups: qa-fans, ops" gives two names;
  // sorting them keeps the check free of the order in which they are shown.
  QStringList memGroups = facts.section("Groups: ", 1).split(", ");
  memGroups.sort();
  EXPECT_EQ(memGroups, QStringList({"ops", "qa-fans"}));
  EXPECT_TRUE(recordList<UsersTab>(*window)
                  ->findItems("Mem", Qt::MatchExactly | Qt::MatchCaseSensitive)
                  .isEmpty());

  // Every list is empty, without a message, when the server cannot be read.
  window->page<AdminPage>()->chooseServer(
      QStringLiteral("http://127.0.0.1:%1").arg(qbclient::closedPort()));
  // The answered flag tells an empty answer from a callback that did not run, which would leave a
  // caller waiting. The look-ups made at the top are reused, as they go through the page and so
  // meet the server chosen now.
  for (const Lookup& lookup : {channels, groupNames, users, withChannel("qa")}) {
    bool answered = false;
    EXPECT_TRUE(lookedUp(lookup, &answered).isEmpty());
    EXPECT_TRUE(answered);
  }
  // So is every list when the console has no server to ask (the pickers of
  // a dialog opened then offer nothing).
  window->page<AdminPage>()->chooseServer(QString());
  for (const Lookup& lookup : {channels, groupNames, users, withChannel("qa")}) {
    bool answered = false;
    EXPECT_TRUE(lookedUp(lookup, &answered).isEmpty());
    EXPECT_TRUE(answered);
  }
}

// Elements that are not strings become empty strings and keep their place, so ["a",3,"b"] still
// gives three entries. A value that is not an array gives an empty list.
TEST(AdminHelpers, JsonToStringList) {
  struct Case {
    const char* json;
    QStringList list;
  };
  for (const Case& c : std::vector<Case>{{"[\"a\",3,\"b\"]", {"a", "", "b"}},
                                         {"[]", {}},
                                         {"{\"a\":\"b\"}", {}},
                                         {"\"text\"", {}},
                                         {"[null,true,\"z\"]", {"", "", "z"}}}) {
    // The value is wrapped in an object because a JSON document is read from an object or an
    // array, and one case is a bare string.
    const QJsonValue value =
        QJsonDocument::fromJson(QByteArray("{\"v\":") + c.json + "}").object().value("v");
    EXPECT_EQ(jsonToStringList(value), c.list) << c.json;
  }
}

TEST(AdminHelpers, CopyWidgetsCopyAndShowTheirMark) {
  QWidget host;
  auto* layout = new QVBoxLayout(&host);
  // The shown and the copied text differ on purpose, so the clipboard check below tells which of
  // them the button uses.
  addCopyableLine(&host, layout, "shown-text", "copied-secret", true);
  addCopyableText(&host, layout, "the whole\nmessage");
  auto* line = host.findChild<QLineEdit*>();
  ASSERT_NE(line, nullptr);
  EXPECT_TRUE(line->isReadOnly());
  EXPECT_EQ(line->text(), "shown-text");
  // With the cursor at the start, a text wider than the field shows its beginning.
  EXPECT_EQ(line->cursorPosition(), 0);
  EXPECT_EQ(line->styleSheet(),
            "font-family:Consolas,monospace;font-size:15px;letter-spacing:1px;");
  auto* box = host.findChild<QPlainTextEdit*>();
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(box->isReadOnly());
  EXPECT_EQ(box->toPlainText(), "the whole\nmessage");
  EXPECT_EQ(box->height(), 150);

  QPushButton* copy = nullptr;
  QPushButton* copyMessage = nullptr;
  for (QPushButton* button : host.findChildren<QPushButton*>()) {
    if (button->text() == "Copy") copy = button;
    if (button->text() == "Copy message") copyMessage = button;
  }
  ASSERT_TRUE(copy && copyMessage);
  EXPECT_EQ(copy->width(), 84);
  EXPECT_EQ(copyMessage->width(), 140);
  // Marks are told apart by position: the checks below take the first as the line's and the second
  // as the message's, in the order the widgets were added.
  QList<QLabel*> marks;
  for (QLabel* label : host.findChildren<QLabel*>())
    if (label->text() == QString(QChar(0x2713))) marks << label;
  ASSERT_EQ(marks.size(), 2);
  // A child of a hidden window reports itself as not visible, so without this the two checks below
  // would pass for the wrong reason and the later ones would fail.
  host.show();
  EXPECT_FALSE(marks[0]->isVisible());
  EXPECT_FALSE(marks[1]->isVisible());
  // Clicked twice to show that the mark stays on and is not toggled. The other button's mark must
  // not react.
  copy->click();
  copy->click();
  EXPECT_EQ(QApplication::clipboard()->text(), "copied-secret");
  EXPECT_TRUE(marks[0]->isVisible());
  EXPECT_FALSE(marks[1]->isVisible());
  copyMessage->click();
  EXPECT_EQ(QApplication::clipboard()->text(), "the whole\nmessage");
  EXPECT_TRUE(marks[1]->isVisible());

  QWidget plain;
  auto* plainLayout = new QVBoxLayout(&plain);
  // The last argument selects the large, spaced style; with false just the font family is left.
  addCopyableLine(&plain, plainLayout, "x", "x", false);
  EXPECT_EQ(plain.findChild<QLineEdit*>()->styleSheet(), "font-family:Consolas,monospace;");
}

TEST(AdminHelpers, PaintedIcons) {
  const QColor accent(53, 182, 212);
  // The points are pixel positions in an image of the given size: one must be painted, the other
  // fully transparent.
  struct Case {
    QIcon icon;
    int size;
    QPoint inked;
    QPoint clear;
  };
  // The person's body below its head, the gear's outer ring, the globe's
  // equator; the corners stay transparent.
  for (const Case& c : std::vector<Case>{{makeYouIcon(), 18, {9, 14}, {1, 1}},
                                         {makeServiceAccountIcon(), 18, {9, 4}, {9, 5}},
                                         {makeGlobeIcon(), 16, {8, 8}, {0, 0}}}) {
    // Builds a distinct number for each case: 1814, 1804 and 1608.
    SCOPED_TRACE(c.size * 100 + c.inked.y());
    const QImage image = c.icon.pixmap(c.size, c.size).toImage();
    // The sample points hold for this size alone, so a scaled image must fail here first.
    EXPECT_EQ(image.size(), QSize(c.size, c.size));
    const QColor inked = image.pixelColor(c.inked);
    EXPECT_GT(inked.alpha(), 100);
    // Smoothed edges shift the colour a little, so red and blue may differ from the accent by less
    // than 40 in sum: red 63 and blue 200 give 10 + 12 = 22 and pass.
    EXPECT_LT(std::abs(inked.red() - accent.red()) + std::abs(inked.blue() - accent.blue()), 40);
    EXPECT_EQ(image.pixelColor(c.clear).alpha(), 0);
  }
  EXPECT_FALSE(iconHasInk(makeBlankIcon16()));
  // A null icon would have no ink either, so this check is what proves that a real, transparent
  // image is there.
  EXPECT_FALSE(makeBlankIcon16().isNull());
}

TEST(AdminHelpers, SortOrders) {
  const auto channel = [](const char* name) {
    quillbeck::ChannelRecord record;
    record.channel = QString::fromUtf8(name);
    return record;
  };
  const auto build = [](const char* id) {
    quillbeck::BuildRecord record;
    record.build = QString::fromUtf8(id);
    return record;
  };
  // Case is ignored here: by character code "B" (66) would come before "a" (97) and this would be
  // false.
  EXPECT_TRUE(lessByChannel(channel("alpha"), channel("Beta")));
  EXPECT_TRUE(lessByChannel(channel("Beta"), channel("gamma")));
  EXPECT_FALSE(lessByChannel(channel("beta"), channel("Beta")));
  // Builds sort in descending order as text, not by number: "9" is greater than "1", so b-9 comes
  // before b-10. Case counts as well, with "b" above "B" in the next line.
  EXPECT_TRUE(greaterByBuild(build("b-9"), build("b-10")));
  EXPECT_TRUE(greaterByBuild(build("b-1"), build("B-1")));
  // Equal builds must compare as false, since std::sort requires a strict order.
  EXPECT_FALSE(greaterByBuild(build("b-1"), build("b-1")));
}

}  // namespace
}  // namespace qbadmin
