// The channel browser against the real quillbeckd: the channel rows and
// their ticks, the channel page, following from it, and the notices when
// the server refuses the list.
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <optional>

#include "common/hosted_service.h"
#include "proxy_environment.h"
#include "pages/subscriptions/subscription_ops.h"
#include "qbtest/qbtest.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"
#include "servers_fixture.h"
#include "ui/small_widgets.h"

namespace servertest {
namespace {

using qbclient::TestListener;

// Tests write a config, usually with follow(), then call browse() to open the server and start
// loading its channels. The list arrives later, so tests wait for its row count before they touch
// a row.
class BrowserTest : public ServersTest {
 protected:
  // A team with three channels ("main" public with a build, "tools" and
  // "empty" without one) and this machine following "main".
  void SetUp() override {
    ServersTest::SetUp();
    team_.publish("main", "b1", {{"a.txt", "x"}});
    // A fatal failure in SetUp() makes gtest skip the test body, so the tests can rely on all
    // three channels being there.
    ASSERT_EQ(team_.call("POST", "/api/channels/main/public?value=true").status, 200);
    ASSERT_EQ(team_.call("POST", "/api/channels/tools").status, 200);
    ASSERT_EQ(team_.call("POST", "/api/channels/empty").status, 200);
  }
  // The address given goes into the subscription only, while the server entry keeps serverUrl(). A
  // test can therefore write the two in different forms and check that they still match.
  void follow(const QString& server) {
    writeConfig(
        {{"schema_version", 2},
         {"servers", QJsonArray{QJsonObject{{"server", serverUrl()},
                                            {"token", QString::fromStdString(team_.adminToken())},
                                            {"install_root", root("builds")}}}},
         {"subscriptions", QJsonArray{QJsonObject{{"name", "game"},
                                                  {"server", server},
                                                  {"channel", "main"},
                                                  {"dir", root("builds/main")}}}}});
  }
  // Page 1 of the detail stack belongs to the channel browser. Page 0 is what "‹ Back" returns to.
  QWidget* channelPage() { return stack("serversDetailStack")->widget(1); }
  QString title() { return window().findChild<QLabel*>("browserTitle")->text(); }
  void browse() {
    openServers(serverUrl());
    actionNamed(&window(), "Browse channels")->trigger();
  }
};

TEST_F(BrowserTest, ListsChannelsWithTicksAndShowsTheChosenChannel) {
  follow(serverUrl());
  browse();
  for (const char* name : {"serversHeaderStack", "serversListStack", "serversDetailStack"}) {
    EXPECT_EQ(stack(name)->currentIndex(), 1) << name;
  }
  // Has to be checked before the first waitFor(): the channels load in the background, and this
  // text stands only until they arrive.
  EXPECT_TRUE(labelTexts(channelPage()).contains("Loading channels…"));
  ASSERT_TRUE(waitFor([&] { return channelList()->count() == 3; }));
  QStringList names;
  // Names are collected in row order, so names.indexOf() gives a channel's row further down. The
  // checks themselves expect no particular order from the server.
  for (int i = 0; i < 3; ++i) names << channelList()->item(i)->data(Qt::UserRole).toString();
  EXPECT_EQ(names.size(), 3);
  EXPECT_TRUE(names.contains("main") && names.contains("tools") && names.contains("empty"));
  EXPECT_EQ(channelList()->currentRow(), 0);
  const QString host = QUrl(serverUrl()).authority();
  for (int i = 0; i < 3; ++i) {
    QListWidgetItem* item = channelList()->item(i);
    // Each row carries two pieces of data: the channel name under UserRole and the channel's
    // details, as JSON text, under the role after it.
    const QJsonObject info =
        QJsonDocument::fromJson(item->data(Qt::UserRole + 1).toString().toUtf8()).object();
    EXPECT_EQ(info.value("channel").toString(), item->text());
    // The tick glyph paints only for the followed channel.
    const QImage tick = item->icon().pixmap(16, 16).toImage();
    // One pixel that is not fully transparent is enough to count as a tick. Rows that are not
    // followed must have an icon with all of the checked 16 by 16 pixels clear.
    bool painted = false;
    for (int x = 0; x < 16; ++x)
      for (int y = 0; y < 16; ++y) painted |= qAlpha(tick.pixel(x, y)) > 0;
    EXPECT_EQ(painted, item->text() == "main") << item->text().toStdString();
  }
  // Selecting the server that is already open must leave the browser as it is, because the rows
  // found above are used again right after this.
  serversPage().selectServer(serverUrl());
  channelList()->setCurrentRow(names.indexOf("main"));
  EXPECT_EQ(title(), host + "    ·    Channel: main");
  QStringList page = labelTexts(channelPage());
  EXPECT_TRUE(page.contains("Current build: b1\nPublic — followable without a token"))
      << page.join(" / ").toStdString();
  EXPECT_TRUE(page.contains("Following as"));
  EXPECT_EQ(channelPage()->findChild<ElidedLabel*>("followingName")->text(), "game");
  channelList()->setCurrentRow(names.indexOf("tools"));
  // labelTexts() gave a list of the texts as they were, so it has to be read again after another
  // row is chosen.
  page = labelTexts(channelPage());
  EXPECT_TRUE(page.contains("Current build: (no build yet)"));
  EXPECT_NE(buttonNamed(channelPage(), "Subscribe"), nullptr);
}

// A Varn channel keeps no build on the server: its page shows the channel's
// last push as the server reads it from the bucket, or that there is none
// yet.
TEST_F(BrowserTest, AVarnChannelShowsItsLastPush) {
  qbtest::TempDir folder("qbvarnbuild");
  qbtest::writeFile(folder / "bin/game.exe", "varn bytes");
  team_.pushVarn("pushed", folder.path());
  // This channel has the Varn engine but never gets a push, which is the "(none yet)" case below.
  ASSERT_EQ(team_.call("POST", "/api/channels/unpushed?engine=varn").status, 200);
  const qbserver::HttpResult descriptor = team_.call("GET", "/api/varn/sync/pushed");
  ASSERT_EQ(descriptor.status, 200) << descriptor.body;
  // Build and time are taken from the server's own answer, as they differ in each run. The time is
  // turned into local time to the minute, the form the page shows.
  const QString build = QString::fromStdString(descriptor.json()["build"].asString());
  const QString created = QDateTime::fromSecsSinceEpoch(descriptor.json()["created"].asInt64())
                              .toLocalTime()
                              .toString("yyyy-MM-dd hh:mm");
  // A missing time would read as 0 and still format as a date around the start of 1970, so the
  // comparison below could pass on a value that means nothing.
  ASSERT_GT(descriptor.json()["created"].asInt64(), 0);
  ASSERT_FALSE(build.isEmpty());
  const qbserver::HttpResult unpushed = team_.call("GET", "/api/varn/sync/unpushed");
  // A channel without a push still answers 200, so the page has to tell "none yet" from the
  // content and not from an error status.
  ASSERT_EQ(unpushed.status, 200) << unpushed.body;
  follow(serverUrl());
  browse();
  // Three channels come from SetUp() and two from this test.
  ASSERT_TRUE(waitFor([&] { return channelList()->count() == 5; }));
  const auto show = [&](const QString& channel) {
    for (int i = 0; i < channelList()->count(); ++i) {
      if (channelList()->item(i)->text() == channel) channelList()->setCurrentRow(i);
    }
  };
  // The page's state line (an earlier page's may still wait for deletion).
  const auto states = [&] {
    QStringList texts;
    // Reads the full text instead of what a label may have shortened to fit. The result is a list,
    // so callers look for a line in it and do not count on a single label.
    for (const auto* label : channelPage()->findChildren<MiddleElidedLabel*>("channelState"))
      texts << label->fullText();
    return texts;
  };
  struct Case {
    QString channel;
    QString state;  // what the page says once the server answered
  };
  const Case cases[] = {
      {"pushed", "Last push: build " + build + ", " + created},
      {"unpushed", "Last push: (none yet)"},
      {"main", "Current build: b1\nPublic — followable without a token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel.toStdString());
    show(c.channel);
    // The state may come from a further request to the server, so it is waited for. A miss is
    // reported without ending the loop, and the remaining channels are still checked.
    EXPECT_TRUE(waitFor([&] { return states().contains(c.state); }))
        << states().join(" / ").toStdString();
    EXPECT_FALSE(labelTexts(channelPage()).contains("Current build: (no build yet)"));
  }
}

TEST_F(BrowserTest, SubscribeFollowsTheChannelAndReloadsTheList) {
  follow(serverUrl());
  browse();
  ASSERT_TRUE(waitFor([&] { return channelList()->count() == 3; }));
  int tools = -1;
  for (int i = 0; i < 3; ++i) {
    if (channelList()->item(i)->text() == "tools") tools = i;
  }
  channelList()->setCurrentRow(tools);
  buttonNamed(channelPage(), "Subscribe")->click();
  // Read straight after the click, so the subscription must be in the config by the time the click
  // returns. Its folder is the server's install root plus the channel name, and its token is the
  // one from the server entry.
  const QJsonObject sub = quillbeck::findSubscription(config(), "tools");
  EXPECT_EQ(sub.value("server").toString(), serverUrl());
  EXPECT_EQ(sub.value("channel").toString(), "tools");
  EXPECT_EQ(sub.value("dir").toString(), root("builds/tools"));
  EXPECT_EQ(sub.value("token").toString(), QString::fromStdString(team_.adminToken()));
  EXPECT_EQ(sub.value("interval_seconds").toInt(), -1);
  // The reload puts the selection back on the first row. That is why the "tools" row is chosen
  // again before Unsubscribe is pressed.
  ASSERT_TRUE(
      waitFor([&] { return channelList()->count() == 3 && channelList()->currentRow() == 0; }));

  // Unsubscribe asks; a cancelled question still reloads the list.
  channelList()->setCurrentRow(tools);
  ModalDriver modals;
  modals.then(pressButton("Cancel"));
  buttonNamed(channelPage(), "Unsubscribe")->click();
  EXPECT_EQ(modals.pending(), 0);
  EXPECT_FALSE(quillbeck::findSubscription(config(), "tools").isEmpty());
  // No event loop has run in the test since the click returned, so the loading text shows that a
  // new load was started although the question was cancelled.
  EXPECT_TRUE(labelTexts(channelPage()).contains("Loading channels…"));
}

// A channel the server assigns is a managed subscription: the Servers page
// and the browser say so and offer no Unsubscribe, as the server's next walk
// would bring it back; asked all the same, the page refuses and says why,
// and the walk finds it where it was.
TEST_F(BrowserTest, AManagedSubscriptionIsSaidManagedAndNotUnsubscribed) {
  const std::string member = team_.token("mem");
  // The assignment is made on the server alone. The config written next has no subscription, so
  // the one found after the first walk can only have come from that walk.
  ASSERT_EQ(team_.call("POST", "/api/users/mem/channels?channel=tools").status, 200);
  writeConfig({{"schema_version", 2},
               {"servers", QJsonArray{QJsonObject{{"server", serverUrl()},
                                                  {"token", QString::fromStdString(member)},
                                                  {"install_root", root("builds")}}}}});
  // Undone at the end of the test, once the last walk is over.
  scheduler_.setReconciler(&reconciler_);
  const auto walk = [&] {
    // The spy exists before start(), so a walk that ends quickly is not missed. A timeout marks
    // the test as failed, but the ASSERT leaves only this lambda and the caller goes on.
    QSignalSpy walked(&reconciler_, &quillbeck::Reconciler::walked);
    reconciler_.start();
    ASSERT_TRUE(waitFor([&] { return !walked.isEmpty(); }, 60000));
  };
  walk();
  ASSERT_TRUE(quillbeck::findSubscription(config(), "tools").value("managed").toBool());

  openServers(serverUrl());
  QPushButton* panelButton = buttonNamed(serverPanel(), "Unsubscribe");
  ASSERT_NE(panelButton, nullptr);
  EXPECT_FALSE(panelButton->isEnabled());
  EXPECT_EQ(panelButton->toolTip(),
            "Managed subscriptions are removed by changing the server "
            "assignment");
  bool said = false;
  // The line is one label among several in the panel, so a match on any of them is enough, but the
  // whole text has to be equal, including the "[managed]" mark.
  for (const auto* line : serverPanel()->findChildren<ElidedLabel*>())
    said |= line->text() == "tools  —  following as tools  [managed]";
  EXPECT_TRUE(said);

  actionNamed(&window(), "Browse channels")->trigger();
  ASSERT_TRUE(waitFor([&] { return channelList()->count() == 3; }));
  for (int i = 0; i < 3; ++i) {
    if (channelList()->item(i)->text() == "tools") channelList()->setCurrentRow(i);
  }
  QPushButton* inBrowser = buttonNamed(channelPage(), "Unsubscribe");
  ASSERT_NE(inBrowser, nullptr);
  EXPECT_FALSE(inBrowser->isEnabled());
  // The browser must give the same reason as the server panel, so the two tooltips are compared
  // with each other.
  EXPECT_EQ(inBrowser->toolTip(), panelButton->toolTip());

  // Asked anyway (a button made before the walk): refused, with the reason.
  ModalDriver modals;
  modals.then(pressButton("OK"));
  // Calls the operation directly, since a disabled button cannot be clicked. The refusal has to
  // come from unsubscribe() itself and not just from the state of the button.
  EXPECT_FALSE(unsubscribe(serversPage(), quillbeck::ConfigStore(), &scheduler_, "tools"));
  // value(0) gives an empty string when no box was seen, so the test fails on the comparison and
  // not on a bad index.
  EXPECT_EQ(modals.seen.value(0),
            "Unsubscribe|'tools' is managed by the server: it follows a group assignment, and "
            "the server would bring it back at its next check. Managed subscriptions are "
            "removed by changing the server assignment.");
  EXPECT_TRUE(quillbeck::findSubscription(config(), "tools").value("managed").toBool());
  walk();
  // A second walk over a subscription that is already there must neither remove it nor add another
  // beside it.
  EXPECT_EQ(qbclient::configSubscriptions(config()).size(), 1);
  scheduler_.setReconciler(nullptr);
}

TEST_F(BrowserTest, ARefusedSubscribeSaysWhy) {
  // "all" follows the whole install root, so a channel's folder there would
  // lie inside it.
  writeConfig(
      {{"schema_version", 2},
       {"servers", QJsonArray{QJsonObject{{"server", serverUrl()},
                                          {"token", QString::fromStdString(team_.adminToken())},
                                          {"install_root", root("builds")}}}},
       {"subscriptions", QJsonArray{QJsonObject{{"name", "all"},
                                                {"server", serverUrl()},
                                                {"channel", "main"},
                                                {"dir", root("builds")}}}}});
  browse();
  ASSERT_TRUE(waitFor([&] { return channelList()->count() == 3; }));
  for (int i = 0; i < 3; ++i) {
    if (channelList()->item(i)->text() == "tools") channelList()->setCurrentRow(i);
  }
  ModalDriver modals;
  modals.then(pressButton("OK"));
  buttonNamed(channelPage(), "Subscribe")->click();
  EXPECT_EQ(modals.pending(), 0);
  EXPECT_EQ(modals.seen,
            QStringList{"Subscribe|Could not follow 'tools': the folder " + root("builds/tools") +
                        " lies inside the folder of subscription 'all'"});
  // Only "all" is left: the refused subscription has written nothing to the config.
  EXPECT_EQ(qbclient::configSubscriptions(config()).size(), 1);
}

TEST_F(BrowserTest, SubscriptionWithAnotherAddressFormFollowsTheSameServer) {
  // The client keeps server addresses without trailing "/" and compares
  // them that way, so the subscription still counts for this server.
  follow(serverUrl() + "/");
  browse();
  ASSERT_TRUE(waitFor([&] { return channelList()->count() == 3; }));
  for (int i = 0; i < 3; ++i) {
    if (channelList()->item(i)->text() != "main") continue;
    channelList()->setCurrentRow(i);
    EXPECT_TRUE(labelTexts(channelPage()).contains("Following as"));
    auto* following = channelPage()->findChild<ElidedLabel*>("followingName");
    // Stops before the pointer is used, in case the page has no such label.
    ASSERT_NE(following, nullptr);
    EXPECT_EQ(following->text(), "game");
  }
}

TEST_F(BrowserTest, RefusedListShowsTheWaysIn) {
  // A server of the hosted offering is reached through a proxy on this
  // machine that refuses the list as the server would.
  TestListener proxy([](const std::string&) {
    return TestListener::answer(401, R"({"error":"missing bearer token"})");
  });
  const QString hosted = "http://acme" + hostedDomainSuffix();
  struct Case {
    const char* label;
    QString server;
    QString token;
    bool sso;
    QString text;
    QStringList buttons;
  };
  // What is offered depends on the server entry. A token from a sign-in that no longer works (sso
  // true) leaves one way, signing in again. Without a token there are three buttons, and a hosted
  // address adds "Lost access…" before the last one.
  const Case cases[] = {
      {"no token",
       serverUrl(),
       "",
       false,
       "This server needs a token before its channels can be listed.",
       {"Set token…", "Request access…", "Sign in with your organisation…"}},
      {"expired sign-in",
       serverUrl(),
       "stale",
       true,
       "Your sign-in to this server has expired. Sign in again to continue receiving its builds.",
       {"Sign in again…"}},
      {"hosted",
       hosted,
       "",
       false,
       "This server needs a token before its channels can be listed.",
       {"Set token…", "Request access…", "Lost access…", "Sign in with your organisation…"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Drops the window of the case before, so that no page, selection or list from it is left when
    // the next config is written.
    window_.reset();
    std::optional<qbclient::ProxyEnvironment> proxied;
    // Only the hosted address needs the proxy. The other two cases talk to the real server
    // directly.
    if (c.server == hosted) proxied.emplace(proxy.port());
    writeConfig({{"schema_version", 2},
                 {"servers", QJsonArray{QJsonObject{
                                 {"server", c.server}, {"token", c.token}, {"sso", c.sso}}}}});
    openServers(c.server);
    actionNamed(&window(), "Browse channels")->trigger();
    // The outcome is kept instead of asserted at once, so that the proxy is dropped first whether
    // or not the text appeared.
    const bool shown = waitFor([&] { return labelTexts(channelPage()).contains(c.text); });
    proxied.reset();
    ASSERT_TRUE(shown);
    // The list's container is hidden, not just the list. isHidden() tells whether a child was
    // hidden explicitly, so a window that is not on screen does not make this pass.
    EXPECT_TRUE(channelList()->parentWidget()->isHidden());
    EXPECT_EQ(title(), QUrl(c.server).authority());
    QStringList texts;
    const QList<QPushButton*> buttons = channelPage()->findChildren<QPushButton*>();
    for (QPushButton* b : buttons) {
      // Texts are collected in the order findChildren() returns the buttons and compared as a
      // list, so a changed order fails as well as a missing button.
      texts << b->text();
      // one fixed width for all of them
      EXPECT_EQ(b->minimumWidth(), b->maximumWidth());
      EXPECT_EQ(b->minimumWidth(), buttons.first()->minimumWidth());
    }
    EXPECT_EQ(texts, c.buttons);
  }
  // Shows that the hosted case was really answered by the proxy.
  EXPECT_FALSE(proxy.requests().empty());
}

TEST_F(BrowserTest, OtherFailuresNameTheErrorAndOfferNothing) {
  // 403 instead of 401: a plain refusal is not read as a missing token, so none of the ways in are
  // offered.
  TestListener forbidden(
      [](const std::string&) { return TestListener::answer(403, R"({"error":"nope"})"); });
  const QString url = QString::fromStdString(forbidden.url());
  writeConfig({{"schema_version", 2},
               {"servers", QJsonArray{QJsonObject{{"server", url}, {"token", "t"}}}}});
  openServers(url);
  actionNamed(&window(), "Browse channels")->trigger();
  ASSERT_TRUE(waitFor([&] {
    for (const QString& text : labelTexts(channelPage())) {
      // Only the start of the sentence is compared, as the error itself follows inside the
      // parentheses.
      if (text.startsWith("Could not reach this server (")) return true;
    }
    return false;
  }));
  EXPECT_TRUE(channelPage()->findChildren<QPushButton*>().isEmpty());
}

TEST_F(BrowserTest, ServerWithoutChannelsAndAnswerAfterGoingBack) {
  // A second team is needed because SetUp() has already given team_ three channels.
  qbclient::Team bare;
  writeConfig(
      {{"schema_version", 2},
       {"servers", QJsonArray{QJsonObject{{"server", bare.url()},
                                          {"token", QString::fromStdString(bare.adminToken())}}}}});
  openServers(bare.url());
  actionNamed(&window(), "Browse channels")->trigger();
  ASSERT_TRUE(waitFor(
      [&] { return labelTexts(channelPage()).contains("This server has no channels yet."); }));
  EXPECT_TRUE(channelList()->parentWidget()->isHidden());

  // Back before the answer: the answer is dropped and the page stays.
  actionNamed(window().pages()->widget(3), "Refresh")->trigger();
  // Triggered right after Refresh with no waiting in between, so the request is still open when
  // the browser is left.
  actionNamed(window().pages()->widget(3), "‹ Back")->trigger();
  EXPECT_EQ(stack("serversDetailStack")->currentIndex(), 0);
  // The condition is never true, so this always runs for the full 500 ms and gives the late answer
  // time to arrive. If it were not dropped, it would replace the loading text checked next.
  waitFor([] { return false; }, 500);
  EXPECT_TRUE(labelTexts(channelPage()).contains("Loading channels…"));
}

}  // namespace
}  // namespace servertest
