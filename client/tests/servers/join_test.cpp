// Joining a server with a real invite of quillbeckd: the dialog, the pasted
// invite lines and links, the sign-on probe, the redemption and where the
// window goes afterwards.
#include <QDir>
#include <QJsonArray>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include "common/server_helpers.h"
#include "pages/join/invite_text.h"
#include "quillbeck/config.h"
#include "servers_fixture.h"

namespace servertest {
namespace {

using qbclient::TestListener;

class JoinTest : public ServersTest {
 protected:
  // An invite for user (to the group "g1", which carries "main" when
  // withChannel) and its code.
  QString invite(const std::string& user, bool withChannel = true) {
    team_.call("POST", "/api/channels/main");
    team_.call("POST", "/api/groups/g1");
    if (withChannel) team_.call("POST", "/api/groups/g1/channels?channel=main");
    const qbserver::HttpResult r = team_.call("POST", "/api/invites?user=" + user + "&groups=g1");
    EXPECT_EQ(r.status, 200) << r.body;
    return QString::fromStdString(r.json()["code"].asString());
  }
  // Fills the dialog's address field as a paste, waits for the probe and
  // joins; boxes lists the buttons to press on the boxes that follow.
  QStringList join(const QString& pasted, const QString& rootText,
                   const QStringList& boxes = {"OK"}, const QString& machine = "rig-7") {
    ModalDriver modals;
    modals.then([&](QWidget* dialog) {
      dialog->findChild<QLineEdit*>("serverUrl")->setText(pasted);
      dialog->findChild<QLineEdit*>("installRoot")->setText(rootText);
      dialog->findChild<QLineEdit*>("machineName")->setText(machine);
      QPushButton* joinButton = buttonNamed(dialog, "Join");
      EXPECT_FALSE(joinButton->isEnabled());  // the server is being checked
      EXPECT_TRUE(waitFor([&] { return joinButton->isEnabled(); }));
      joinButton->click();
    });
    for (const QString& button : boxes) modals.then(pressButton(button));
    window().openJoinDialog();
    EXPECT_EQ(modals.pending(), 0);
    return modals.seen;
  }
};

TEST_F(JoinTest, JoinsWithARealInviteStoresTheTokenAndFollowsTheChannels) {
  const QString code = invite("zoe");
  QDir::setCurrent(QString::fromStdString(home_.str()));
  const QStringList seen = join("quillbeck join\t" + serverUrl() + "//   " + code, "rel/builds");
  ASSERT_EQ(seen.size(), 1);
  EXPECT_EQ(seen[0], "Joined|Joined " + displayServerUrl(serverUrl()) +
                         " as zoe.\n\nFollowing: main.\nBuilds download in the background — "
                         "watch the Subscriptions tab.");
  const QJsonObject saved = config();
  const QJsonObject entry = quillbeck::findServer(saved, serverUrl());
  EXPECT_EQ(entry.value("server").toString(), serverUrl());
  EXPECT_EQ(entry.value("install_root").toString(), root("rel/builds"));  // made absolute
  const QString token = entry.value("token").toString();
  ASSERT_FALSE(token.isEmpty());
  EXPECT_EQ(saved.value("server").toString(), serverUrl());
  EXPECT_EQ(qbserver::get(serverUrl().toStdString() + "/api/me", token.toStdString())
                .json()["name"]
                .asString(),
            "zoe");
  EXPECT_EQ(window().navigation()->currentRow(), 2);
  // The reconcile walk adds the assigned channel as a managed subscription.
  ASSERT_TRUE(waitFor([&] { return quillbeck::configSubscriptions(config()).size() == 1; }));
  const QJsonObject sub = quillbeck::configSubscriptions(config())[0].toObject();
  EXPECT_EQ(sub.value("channel").toString(), "main");
  EXPECT_EQ(sub.value("server").toString(), serverUrl());
  EXPECT_EQ(sub.value("managed").toBool(), true);
  EXPECT_EQ(serverList()->count(), 1);

  // The code is spent: a second redemption is refused with the server's text.
  EXPECT_EQ(join(serverUrl() + " " + code, ""),
            QStringList{"Join a server|invalid or already used invite"});
}

TEST_F(JoinTest, WithoutChannelsTheServersPageShowsTheServerAndAnAdminGoesToAdmin) {
  const QString member = invite("yan", false);
  EXPECT_EQ(join(serverUrl() + " " + member, ""),
            QStringList{"Joined|Joined " + displayServerUrl(serverUrl()) +
                        " as yan.\n\nNo channels assigned yet — your subscriptions will appear "
                        "automatically once your groups get builds."});
  EXPECT_EQ(window().navigation()->currentRow(), 3);
  EXPECT_EQ(window().currentServerUrl(), serverUrl());
  // An empty install location stores the absolute default root.
  EXPECT_EQ(quillbeck::findServer(config(), serverUrl()).value("install_root").toString(),
            defaultBuildsRoot());

  const QString admin = invite("root", false);  // the team's admin joins another machine
  EXPECT_EQ(join(serverUrl() + " " + admin, ""),
            QStringList{"Joined|Joined " + displayServerUrl(serverUrl()) +
                        " as root.\n\nYou are an admin here. Next: connect your storage bucket "
                        "under Admin > Storage, create a channel, and push a build."});
  EXPECT_EQ(window().navigation()->currentRow(), 4);
}

TEST_F(JoinTest, RefusalsStoreNothing) {
  const QString closed = QString("http://127.0.0.1:%1").arg(qbclient::closedPort());
  struct Case {
    QString pasted;
    QString seen;
  };
  const Case cases[] = {
      {serverUrl() + " not-a-code", "Join a server|invalid or already used invite"},
      {closed + " abc", "Join a server|Could not join (HTTP 0). Check the server URL and code."},
      {serverUrl(), "Join a server|Enter your invite code."},
      {"builds.example.com", "Join a server|Enter a server URL starting with http:// or https://"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pasted.toStdString());
    EXPECT_EQ(join(c.pasted, ""), QStringList{c.seen});
  }
  EXPECT_TRUE(quillbeck::configServers(config()).isEmpty());
}

TEST_F(JoinTest, LinkOpensThePrefilledDialogAndRedeemsNothingUntilJoin) {
  TestListener foreign(
      [](const std::string&) { return TestListener::answer(200, R"({"enabled":false})"); });
  const QString url = QString::fromStdString(foreign.url());
  QString server, code;
  ModalDriver modals;
  modals.then([&](QWidget* dialog) {
    server = dialog->findChild<QLineEdit*>("serverUrl")->text();
    code = dialog->findChild<QLineEdit*>("inviteCode")->text();
    waitFor([&] { return buttonNamed(dialog, "Join")->isEnabled(); });
    pressButton("Cancel")(dialog);
  });
  window().handleAppLink("  QUILLBECK://JOIN?server=" + QUrl::toPercentEncoding(url) +
                         "&code=a%2Bb%20c ");
  EXPECT_EQ(modals.pending(), 0);
  EXPECT_TRUE(window().isVisible());
  EXPECT_EQ(server, url);
  EXPECT_EQ(code, "a+b c");
  for (const std::string& request : foreign.requests()) {
    EXPECT_EQ(request.find("/api/invites/redeem"), std::string::npos) << request;
  }
  EXPECT_TRUE(quillbeck::configServers(config()).isEmpty());

  // Another scheme does nothing at all; another host only shows the window.
  window().hide();
  window().handleAppLink("https://join?server=x");
  EXPECT_FALSE(window().isVisible());
  window().handleAppLink("quillbeck://open");
  EXPECT_TRUE(window().isVisible());
}

TEST_F(JoinTest, TypingQuicklySendsOneProbeAndOnlyItsAnswerCounts) {
  TestListener sso(
      [](const std::string&) { return TestListener::answer(200, R"({"enabled":true})"); });
  const QString url = QString::fromStdString(sso.url());
  bool offered = false;
  ModalDriver modals;
  modals.then([&](QWidget* dialog) {
    auto* field = dialog->findChild<QLineEdit*>("serverUrl");
    for (int i = 1; i <= url.size(); ++i) field->setText(url.left(i));  // typed at once
    QPushButton* signOn = buttonNamed(dialog, "Sign in with your organisation…");
    EXPECT_TRUE(waitFor([&] { return buttonNamed(dialog, "Join")->isEnabled(); }));
    offered = signOn->isVisibleTo(dialog);
    pressButton("Cancel")(dialog);
  });
  window().openJoinDialog();
  EXPECT_TRUE(offered);
  EXPECT_EQ(sso.requests().size(), 1u);
}

TEST(InviteText, SplitsLinksAndInviteLines) {
  struct Case {
    QString text;
    bool split;
    QString server, code;
  };
  const Case cases[] = {
      {"quillbeck join https://b.example/ CODE1", true, "https://b.example/", "CODE1"},
      {"  https://b.example \n CODE2 ", true, "https://b.example", "CODE2"},
      {"quillbeck join https://b.example CODE1 --root /x", false, "", ""},
      {"quillbeck://join?server=https%3A%2F%2Fb.example&code=a%2Bb", true, "https://b.example",
       "a+b"},
      {"quillbeck://join?server=https%3A%2F%2Fb.example", true, "https://b.example", ""},
      {"quillbeck://open?server=https%3A%2F%2Fb.example", false, "", ""},
      {"quillbeck://join?code=x", false, "", ""},
      {"Quillbeck://join?server=https%3A%2F%2Fb.example", false, "", ""},
      {"b.example CODE", false, "", ""},
      {"https://b.example", false, "", ""},
  };
  for (const Case& c : cases) {
    InviteParts parts;
    EXPECT_EQ(splitInviteText(c.text, parts), c.split) << c.text.toStdString();
    EXPECT_EQ(parts.server, c.server) << c.text.toStdString();
    EXPECT_EQ(parts.code, c.code) << c.text.toStdString();
  }
}

}  // namespace
}  // namespace servertest
