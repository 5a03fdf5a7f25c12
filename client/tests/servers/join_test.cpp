// Joining a server with a real invite of quillbeckd: the dialog, the pasted
// invite lines and links, the sign-on probe, the redemption and where the
// window goes afterwards.
#include <QDir>
#include <QHostInfo>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <optional>

#include "admin/admin_page.h"
#include "common/server_helpers.h"
#include "desktop_testing.h"
#include "pages/join/invite_text.h"
#include "pages/join/join_dialog.h"
#include "pages/subscriptions/subscriptions_page.h"
#include "proxy_environment.h"
#include "quillbeck/api_client.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"
#include "servers_fixture.h"

namespace servertest {
namespace {

using qbclient::TestListener;

// Presses the button on a box; when the Join dialog that showed the box is
// still open afterwards, with no step of its join running, its fields are
// recorded ("address|code|install root") and it is cancelled.
std::function<void(QWidget*)> answerJoinBox(const QString& button, QStringList* leftOpen) {
  return [button, leftOpen](QWidget* box) {
    QPointer<JoinDialog> dialog = qobject_cast<JoinDialog*>(box->parentWidget());
    pressButton(button)(box);
    if (!dialog) return;
    QTimer::singleShot(0, dialog, [dialog, leftOpen] {
      if (!dialog || !dialog->isVisible() || dialog->joining()) return;
      *leftOpen << dialog->findChild<QLineEdit*>("serverUrl")->text() + "|" +
                       dialog->findChild<QLineEdit*>("inviteCode")->text() + "|" +
                       dialog->findChild<QLineEdit*>("installRoot")->text();
      dialog->reject();
    });
  };
}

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
  // joins; boxes lists the buttons to press on the boxes that follow. A
  // dialog that stays open after them (a refusal keeps what was typed) is
  // recorded in leftOpen_ and cancelled.
  QStringList join(const QString& pasted, const QString& rootText,
                   const QStringList& boxes = {"OK"}, const QString& machine = "rig-7",
                   std::function<void(QWidget*)> question = {}) {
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
    if (question) {
      modals.then(question);
      modals.then(answerJoinBox("OK", &leftOpen_));
    }
    for (const QString& button : boxes) modals.then(answerJoinBox(button, &leftOpen_));
    serversPage().openJoinDialog();
    EXPECT_EQ(modals.pending(), 0);
    return modals.seen;
  }

  // "address|code|install root" of each Join dialog that stayed open.
  QStringList leftOpen_;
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
  ASSERT_TRUE(waitFor([&] { return qbclient::configSubscriptions(config()).size() == 1; }));
  const QJsonObject sub = qbclient::configSubscriptions(config())[0].toObject();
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
  EXPECT_EQ(serversPage().currentServerUrl(), serverUrl());
  // An empty install location stores the absolute default root.
  EXPECT_EQ(quillbeck::findServer(config(), serverUrl()).value("install_root").toString(),
            defaultBuildsRoot());

  const QString admin = invite("root", false);  // the team's admin joins another machine
  EXPECT_EQ(join(serverUrl() + " " + admin, ""),
            QStringList{"Joined|Joined " + displayServerUrl(serverUrl()) +
                        " as root.\n\nYou are an admin here. Next: connect your storage bucket "
                        "under Admin > Storage, create a channel, and push a build."});
  EXPECT_EQ(window().navigation()->currentRow(), 4);
  EXPECT_EQ(window().page<AdminPage>()->server(), serverUrl());
}

TEST_F(JoinTest, RefusalsStoreNothing) {
  const QString closed = QString("http://127.0.0.1:%1").arg(qbclient::closedPort());
  struct Case {
    QString pasted;
    QString seen;
  };
  const Case cases[] = {
      {serverUrl() + " not-a-code", "Join a server|invalid or already used invite"},
      {closed + " abc", "Join a server|join failed: Connection refused"},
      {serverUrl(), "Join a server|Enter your invite code."},
      {"builds.example.com", "Join a server|Enter a server URL starting with http:// or https://"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pasted.toStdString());
    leftOpen_.clear();
    EXPECT_EQ(join(c.pasted, "typed/root"), QStringList{c.seen});
    // The dialog stayed open with what was typed, to be corrected.
    InviteParts parts;
    const bool split = splitInviteText(c.pasted, parts);
    EXPECT_EQ(leftOpen_, QStringList{(split ? parts.server + "|" + parts.code : c.pasted + "|") +
                                     "|typed/root"});
  }
  EXPECT_TRUE(quillbeck::configServers(config()).isEmpty());
}

// The line the console's invite message and the command-line client print
// joins as it is pasted: its install root is taken (the invited person's
// home for "~"), a placeholder root is left out and the dialog says so, and
// its machine name is taken.
TEST_F(JoinTest, ThePrintedInviteLineJoinsWithItsInstallRoot) {
  struct Case {
    const char* name;
    QString options;  // after "quillbeck join <address> <code>"
    QString root;     // the install location the dialog shows
    QString note;     // the dialog's note on the line
    QString machine;  // the machine name the dialog shows
  };
  const QString home = QDir::homePath();
  const Case cases[] = {
      {"console's message", "--install-root ~/Quillbeck-Builds", home + "/Quillbeck-Builds", "",
       QHostInfo::localHostName()},
      {"command line's", "--install-root <path>", "",
       "The pasted line's install root <path> stands for a folder of your choice: it was not "
       "taken. Choose the install location above, or leave it empty for the default.",
       QHostInfo::localHostName()},
      {"quoted, with a machine", "--machine rig-9 --install-root \"" + home + "/my builds\"",
       home + "/my builds", "", "rig-9"},
  };
  int users = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string user = "pat" + std::to_string(++users);
    const QString code = invite(user);
    const QString line = "quillbeck join " + serverUrl() + " " + code + " " + c.options;
    QString root, note, machine;
    bool noteShown = false;
    ModalDriver modals;
    modals.then([&](QWidget* dialog) {
      dialog->findChild<QLineEdit*>("serverUrl")->setText(line);
      root = dialog->findChild<QLineEdit*>("installRoot")->text();
      machine = dialog->findChild<QLineEdit*>("machineName")->text();
      auto* lineNote = dialog->findChild<QLabel*>("joinLineNote");
      noteShown = lineNote->isVisibleTo(dialog);
      note = lineNote->text();
      QPushButton* joinButton = buttonNamed(dialog, "Join");
      EXPECT_TRUE(waitFor([&] { return joinButton->isEnabled(); }));
      joinButton->click();
    });
    modals.then(pressButton("OK"));
    serversPage().openJoinDialog();
    EXPECT_EQ(modals.pending(), 0);
    ASSERT_EQ(modals.seen.size(), 1);
    EXPECT_TRUE(modals.seen[0].startsWith("Joined|Joined " + displayServerUrl(serverUrl()) +
                                          " as " + QString::fromStdString(user) + "."))
        << modals.seen[0].toStdString();
    EXPECT_EQ(root, c.root);
    EXPECT_EQ(noteShown, !c.note.isEmpty());
    if (noteShown) {
      EXPECT_EQ(note, c.note);
    }
    EXPECT_EQ(machine, c.machine);
    const QJsonObject entry = quillbeck::findServer(config(), serverUrl());
    EXPECT_EQ(entry.value("install_root").toString(),
              c.root.isEmpty() ? defaultBuildsRoot() : c.root);
    const std::string token = entry.value("token").toString().toStdString();
    EXPECT_EQ(qbserver::get(serverUrl().toStdString() + "/api/me", token).json()["name"].asString(),
              user);
  }
}

// A server that takes the invite and never answers: while the join waits a
// box says so, and when the request's bound ends the wait, the message says
// what became of the request instead of an HTTP status that never came.
TEST_F(JoinTest, AServerThatNeverAnswersShowsTheWaitAndTheRequestsOwnFailure) {
  TestListener silent([](const std::string& request) {
    if (request.find("/api/sso/status") != std::string::npos) {
      return TestListener::answer(200, R"({"enabled":false})");
    }
    return std::string();  // the redemption is held unanswered
  });
  const QString url = QString::fromStdString(silent.url());
  quillbeck::ConfigStore store;
  quillbeck::ApiClient api(*window().networkAccess());
  api.options.noDataTimeoutMs = 1500;
  ClientContext context;
  context.scheduler = &scheduler_;
  context.reconciler = &reconciler_;
  context.network = window().networkAccess();
  context.config = &store;
  context.api = &api;

  QString waitText;
  bool waitShown = false;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    for (auto* box : window().findChildren<QProgressDialog*>("joinWait")) {
      if (box->isVisible()) {
        waitShown = true;
        waitText = box->labelText();
      }
    }
  });
  watch.start(5);
  ModalDriver modals;
  modals.then([&](QWidget* dialog) {
    dialog->findChild<QLineEdit*>("serverUrl")->setText(url + " some-code");
    QPushButton* joinButton = buttonNamed(dialog, "Join");
    EXPECT_TRUE(waitFor([&] { return joinButton->isEnabled(); }));
    joinButton->click();
  });
  modals.then(answerJoinBox("OK", &leftOpen_));
  JoinDialog dialog(context, &window());
  dialog.run();
  // The dialog stayed open with the address and code after the failure.
  EXPECT_EQ(leftOpen_, QStringList{url + "|some-code|"});
  watch.stop();
  EXPECT_EQ(modals.pending(), 0);
  EXPECT_TRUE(waitShown);
  EXPECT_EQ(waitText, "Joining " + displayServerUrl(url) + "…\nWaiting for the server to answer.");
  ASSERT_EQ(modals.seen.size(), 1);
  EXPECT_EQ(modals.seen[0], "Join a server|join failed: no data from " + url + " for 1.5 s");
  EXPECT_TRUE(quillbeck::configServers(config()).isEmpty());
  for (auto* box : window().findChildren<QProgressDialog*>("joinWait")) {
    EXPECT_FALSE(box->isVisible());
  }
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
  serversPage().openJoinDialog();
  EXPECT_TRUE(offered);
  EXPECT_EQ(sso.requests().size(), 1u);
}

TEST_F(JoinTest, AJoinThatMadeSubscriptionsShowsTheFirstOfThem) {
  // A subscription of another server is listed first.
  writeConfig({{"schema_version", 2},
               {"subscriptions", QJsonArray{QJsonObject{{"name", "aaa"},
                                                        {"server", nowhere("other")},
                                                        {"channel", "aaa"},
                                                        {"dir", root("other/aaa")}}}}});
  window().navigation()->setCurrentRow(2);
  const QString code = invite("zoe");
  join(serverUrl() + " " + code, "");
  ASSERT_TRUE(waitFor([&] {
    return window().page<SubscriptionsPage>()->selectedSubscriptionName() == "main";
  })) << window().page<SubscriptionsPage>()->selectedSubscriptionName().toStdString();
  EXPECT_EQ(window().navigation()->currentRow(), 2);
}

// A re-invite that names the server "localhost" where this machine knows
// its address: the server proves the identity the entry keeps, so the
// entry moves to the new name without a question, as the Joined box says,
// naming the copy that keeps the earlier token; one entry, its
// subscription on the new token.
TEST_F(JoinTest, ARejoinUnderAnotherNameOfTheSameServerMovesItsEntry) {
  join(serverUrl() + " " + invite("zoe"), "");
  ASSERT_TRUE(waitFor([&] { return qbclient::configSubscriptions(config()).size() == 1; }));
  const QString localhost = "http://localhost:" + QString::number(QUrl(serverUrl()).port());
  const QStringList seen = join(localhost + " " + invite("zoe"), "");
  ASSERT_EQ(seen.size(), 1);
  EXPECT_EQ(seen[0], "Joined|Joined " + displayServerUrl(localhost) +
                         " as zoe.\n\nFollowing: main.\nBuilds download in the background — "
                         "watch the Subscriptions tab.\n\n" +
                         localhost + " is the server this machine knew as " + serverUrl() +
                         " (it proved the same identity): its subscriptions (main) moved to " +
                         localhost + " and use its token\nthe token kept for " + serverUrl() +
                         " is no longer used - config.json as it was is kept in " +
                         quillbeck::configPath() + ".before-merge")
      << seen[0].toStdString();
  const QJsonArray servers = quillbeck::configServers(config());
  ASSERT_EQ(servers.size(), 1);
  EXPECT_EQ(servers[0].toObject().value("server").toString(), localhost);
  const QJsonArray subs = qbclient::configSubscriptions(config());
  ASSERT_EQ(subs.size(), 1);
  EXPECT_EQ(subs[0].toObject().value("server").toString(), localhost);
  EXPECT_EQ(subs[0].toObject().value("token").toString(),
            servers[0].toObject().value("token").toString());
}

// An entry whose server does not answer, with a subscription to a channel
// of the same name: nothing proves whether it is the joined server, so the
// dialog asks, saying so, with No as the answer Enter gives. No keeps it
// apart; Yes moves its subscription to the joined server.
TEST_F(JoinTest, AnEntryThatCannotTellIsAskedAboutWithNoAsTheDefault) {
  const QString gone = nowhere("").chopped(1);
  struct Case {
    QString answer;  // empty: Enter, the box's default
    int entries;
  };
  for (const Case& c : {Case{"", 2}, Case{"&Yes", 1}}) {
    SCOPED_TRACE(c.answer.toStdString());
    writeConfig({{"schema_version", 2},
                 {"servers", QJsonArray{QJsonObject{{"server", gone}, {"token", "old"}}}},
                 {"subscriptions", QJsonArray{QJsonObject{{"name", "mine"},
                                                          {"server", gone},
                                                          {"channel", "main"},
                                                          {"dir", root("mine")},
                                                          {"token", "old"}}}}});
    QString defaultButton;
    const auto answer = [&](QWidget* box) {
      auto* question = qobject_cast<QMessageBox*>(box);
      ASSERT_NE(question, nullptr);
      defaultButton = question->defaultButton() ? question->defaultButton()->text() : QString();
      if (c.answer.isEmpty()) {
        QTest::keyClick(question, Qt::Key_Return);
      } else {
        pressButton(c.answer)(box);
      }
    };
    const QStringList seen = join(serverUrl() + " " + invite("zoe"), "", {}, "rig-7", answer);
    ASSERT_EQ(seen.size(), 2);
    EXPECT_EQ(seen[0], "Join a server|Is " + displayServerUrl(serverUrl()) +
                           " the server this machine follows as " + displayServerUrl(gone) +
                           "?\n\nThis machine cannot tell: the identity check failed: Connection "
                           "refused.\n\nThe subscriptions of " +
                           displayServerUrl(gone) +
                           " (mine) follow channels of the same names. Yes moves them to " +
                           displayServerUrl(serverUrl()) +
                           ", with its new token; No keeps them "
                           "apart, and " +
                           displayServerUrl(serverUrl()) +
                           "'s channels are installed again beside them. Say Yes only if you "
                           "know that both addresses reach one server.");
    EXPECT_EQ(defaultButton, "&No");
    const QJsonArray servers = quillbeck::configServers(config());
    EXPECT_EQ(servers.size(), c.entries);
    const QJsonObject mine = quillbeck::findSubscription(config(), "mine");
    EXPECT_EQ(mine.value("server").toString(), c.entries == 1 ? serverUrl() : gone);
    EXPECT_EQ(mine.value("token").toString() == "old", c.entries == 2);
  }
}

TEST_F(JoinTest, PlainHttpToAnotherHostAsksAtEveryJoinUntilYes) {
  // The server is reached through a proxy on this machine, so that its
  // address names another host.
  TestListener listener([](const std::string&) { return TestListener::answer(200, "{}"); });
  std::optional<qbclient::ProxyEnvironment> proxied(listener.port());
  for (int attempt = 0; attempt < 2; ++attempt) {
    leftOpen_.clear();
    const QStringList seen = join("http://builds.team.example CODE", "", {"&No", "OK"});
    ASSERT_EQ(seen.size(), 2) << attempt;
    EXPECT_EQ(leftOpen_, QStringList{"http://builds.team.example|CODE|"});
    EXPECT_EQ(seen[0].section('|', 0, 0), "Unencrypted connection");
    EXPECT_TRUE(
        seen[1].startsWith("Unencrypted connection|Your token or invite code was not sent to "
                           "builds.team.example"))
        << seen[1].toStdString();
  }
  proxied.reset();
  for (const std::string& request : listener.requests()) {
    EXPECT_EQ(request.find("/api/invites/redeem"), std::string::npos) << request;
  }
  EXPECT_TRUE(quillbeck::configServers(config()).isEmpty());
}

TEST_F(JoinTest, ALinkWhileTheDialogIsOpenFillsThatDialog) {
  TestListener foreign(
      [](const std::string&) { return TestListener::answer(200, R"({"enabled":false})"); });
  const QString url = QString::fromStdString(foreign.url());
  QString server, code;
  int dialogs = 0;
  ModalDriver modals;
  modals.then([&](QWidget* dialog) {
    window().handleAppLink("quillbeck://join?server=" + QUrl::toPercentEncoding(url) +
                           "&code=second");
    dialogs = window().findChildren<JoinDialog*>().size();
    server = dialog->findChild<QLineEdit*>("serverUrl")->text();
    code = dialog->findChild<QLineEdit*>("inviteCode")->text();
    pressButton("Cancel")(dialog);
  });
  // Answers a second dialog, should one open.
  modals.then(pressButton("Cancel"));
  window().handleAppLink("quillbeck://join?server=" + QUrl::toPercentEncoding(url + "/first") +
                         "&code=first");
  EXPECT_EQ(modals.pending(), 1);
  EXPECT_EQ(dialogs, 1);
  EXPECT_EQ(server, url);
  EXPECT_EQ(code, "second");
  EXPECT_EQ(serversPage().openJoin(), nullptr);
}

// A link that arrives once Join was pressed (the consent box, the wait for
// the server's answer, the "Joined" box) goes to the join that runs: no
// second Join dialog opens and the join ends with its own code.
TEST_F(JoinTest, ALinkDuringAnyStepOfAJoinGoesToThatJoin) {
  TestListener foreign([](const std::string&) { return TestListener::answer(200, "{}"); });
  const QString link =
      "quillbeck://join?server=" + QUrl::toPercentEncoding(QString::fromStdString(foreign.url())) +
      "&code=second";
  const int port = QUrl(serverUrl()).port();
  struct Step {
    const char* name;
    int delayMs;           // how long the server's answers are held
    bool plainHttp;        // the invite names another host over plain http
    const char* boxTitle;  // the box during which the link arrives; "" = the wait
    QStringList buttons;   // the boxes that follow Join, in order
  };
  const Step steps[] = {
      {"consent box", 0, true, "Unencrypted connection", {"&No", "OK"}},
      {"redeem wait", 4000, false, "", {"OK"}},
      {"Joined box", 0, false, "Joined", {"OK"}},
  };
  int joiners = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    qbdesktop::DelayingProxy proxy(port, step.delayMs);
    const QString address = step.plainHttp ? QStringLiteral("http://builds.team.example")
                                           : QString::fromStdString(proxy.url());
    std::optional<qbclient::ProxyEnvironment> proxied;
    if (step.plainHttp) proxied.emplace(foreign.port());
    const QString code = invite("joiner" + std::to_string(++joiners));
    int mostDialogs = 0;
    int strayDialogs = 0;
    auto sendLink = [&] {
      window().handleAppLink(link);
      mostDialogs = std::max<int>(mostDialogs, window().findChildren<JoinDialog*>().size());
    };
    // Answers a box of the join, or counts and closes a second Join dialog.
    auto answer = [&](const QString& button) {
      return [&, button](QWidget* w) {
        mostDialogs = std::max<int>(mostDialogs, window().findChildren<JoinDialog*>().size());
        if (qobject_cast<JoinDialog*>(w)) {
          ++strayDialogs;
          pressButton("Cancel")(w);
          return;
        }
        if (boxText(w).section('|', 0, 0) == step.boxTitle) sendLink();
        answerJoinBox(button, &leftOpen_)(w);
      };
    };
    ModalDriver modals;
    modals.then([&](QWidget* dialog) {
      dialog->findChild<QLineEdit*>("serverUrl")->setText(address + " " + code);
      QPushButton* joinButton = buttonNamed(dialog, "Join");
      EXPECT_TRUE(waitFor([&] { return joinButton->isEnabled(); }, 30000));
      joinButton->click();
    });
    for (const QString& button : step.buttons) modals.then(answer(button));
    // The wait: the link is sent once the redemption reached the server
    // and before its answer comes back.
    QTimer watch;
    bool sentDuringWait = false;
    if (QString(step.boxTitle).isEmpty()) {
      QObject::connect(&watch, &QTimer::timeout, [&] {
        for (const std::string& line : proxy.requestLines()) {
          if (!sentDuringWait && line.find("/api/invites/redeem") != std::string::npos) {
            sentDuringWait = true;
            sendLink();
          }
        }
      });
      watch.start(5);
    }
    serversPage().openJoinDialog();
    watch.stop();
    proxied.reset();
    EXPECT_EQ(modals.pending(), 0);
    EXPECT_EQ(strayDialogs, 0);
    EXPECT_EQ(mostDialogs, 1);
    if (QString(step.boxTitle).isEmpty()) {
      EXPECT_TRUE(sentDuringWait);
    }
    EXPECT_EQ(serversPage().openJoin(), nullptr);
    // The join went on with its own server and code: the link's server
    // was never asked to redeem anything.
    for (const std::string& request : foreign.requests()) {
      EXPECT_EQ(request.find("/api/invites/redeem"), std::string::npos) << request;
    }
    if (!step.plainHttp) {
      const QJsonObject entry = quillbeck::findServer(config(), address);
      EXPECT_FALSE(entry.value("token").toString().isEmpty());
    }
  }
}

TEST_F(JoinTest, ControlCharactersOfALinksAddressAreShownAndRefused) {
  const QString address =
      QString("http://127.0.0.1:%1/a").arg(closedPort_) + QChar(0x202E) + "gpj.exe";
  QString shown;
  ModalDriver modals;
  modals
      .then([&](QWidget* dialog) {
        shown = dialog->findChild<QLineEdit*>("serverUrl")->text();
        QPushButton* joinButton = buttonNamed(dialog, "Join");
        EXPECT_TRUE(waitFor([&] { return joinButton->isEnabled(); }));
        joinButton->click();
      })
      .then(answerJoinBox("OK", &leftOpen_));
  window().handleAppLink("quillbeck://join?server=" + QUrl::toPercentEncoding(address) +
                         "&code=abc");
  EXPECT_EQ(modals.pending(), 0);
  EXPECT_EQ(shown, QString("http://127.0.0.1:%1/a\\u202Egpj.exe").arg(closedPort_));
  EXPECT_EQ(modals.seen,
            QStringList{"Join a server|The server address holds hidden control characters "
                        "(shown as \\u…), so it may not be the server it appears to be. Check "
                        "the invite you were sent."});
  EXPECT_TRUE(quillbeck::configServers(config()).isEmpty());

  struct Case {
    QString text, shown;
  };
  const Case cases[] = {
      {"https://b.example", "https://b.example"},
      {QString("https://b") + QChar(0x200F) + ".example", "https://b\\u200F.example"},
      {QString("https://b.example") + QChar(0x0007), "https://b.example\\u0007"},
      {QString("https://bücher.example"), QString("https://bücher.example")},
  };
  for (const Case& c : cases) EXPECT_EQ(JoinDialog::visibleAddress(c.text), c.shown);
}

TEST(InviteText, SplitsLinksAndInviteLines) {
  struct Case {
    QString text;
    bool split;
    QString server, code, root, machine;
  };
  // text, split, server, code, install root, machine
  const Case cases[] = {
      {"quillbeck join https://b.example/ CODE1", true, "https://b.example/", "CODE1", "", ""},
      {"  https://b.example \n CODE2 ", true, "https://b.example", "CODE2", "", ""},
      {"quillbeck join https://b.example CODE1 --root /x", false, "", "", "", ""},
      {"quillbeck join https://b.example CODE1 --install-root ~/Quillbeck-Builds", true,
       "https://b.example", "CODE1", "~/Quillbeck-Builds", ""},
      {"quillbeck join https://b.example CODE1 --install-root <path>", true, "https://b.example",
       "CODE1", "<path>", ""},
      {"quillbeck join https://b.example CODE1 --install-root C:\\quillbeck-builds", true,
       "https://b.example", "CODE1", "C:\\quillbeck-builds", ""},
      {"https://b.example --machine 'rig 7' CODE1 --install-root \"/a b\"", true,
       "https://b.example", "CODE1", "/a b", "rig 7"},
      {"quillbeck join https://b.example CODE1 --install-root", false, "", "", "", ""},
      {"quillbeck join https://b.example CODE1 --install-root /a --install-root /b", false, "", "",
       "", ""},
      {"quillbeck join https://b.example CODE1 --install-root \"/a", false, "", "", "", ""},
      {"quillbeck join https://b.example CODE1 extra", false, "", "", "", ""},
      {"quillbeck://join?server=https%3A%2F%2Fb.example&code=a%2Bb", true, "https://b.example",
       "a+b", "", ""},
      {"quillbeck://join?server=https%3A%2F%2Fb.example", true, "https://b.example", "", "", ""},
      {"quillbeck://open?server=https%3A%2F%2Fb.example", false, "", "", "", ""},
      {"quillbeck://join?code=x", false, "", "", "", ""},
      {"Quillbeck://join?server=https%3A%2F%2Fb.example", false, "", "", "", ""},
      {"b.example CODE", false, "", "", "", ""},
      {"https://b.example", false, "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    InviteParts parts;
    EXPECT_EQ(splitInviteText(c.text, parts), c.split);
    EXPECT_EQ(parts.server, c.server);
    EXPECT_EQ(parts.code, c.code);
    EXPECT_EQ(parts.installRoot, c.root);
    EXPECT_EQ(parts.machine, c.machine);
  }
  EXPECT_TRUE(isInstallRootPlaceholder("<path>"));
  EXPECT_FALSE(isInstallRootPlaceholder("~/Quillbeck-Builds"));
}

}  // namespace
}  // namespace servertest
