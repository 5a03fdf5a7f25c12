// The Add server dialog against the real quillbeckd: the address rule, the
// token check, what is stored, and the ways in it offers.
#include <QDialog>
#include <QDir>
#include <QJsonArray>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <optional>

#include "common/hosted_service.h"
#include "common/server_helpers.h"
#include "desktop_testing.h"
#include "proxy_environment.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"
#include "servers_fixture.h"

namespace servertest {
namespace {

using qbclient::TestListener;

class AddServerTest : public ServersTest {
 protected:
  // Runs the dialog with the fields filled and OK pressed; the message
  // boxes that follow are answered with OK and recorded.
  QStringList add(const QString& url, const QString& token, const QString& rootText = {},
                  const QStringList& boxes = {}) {
    ModalDriver modals;
    modals.then(fill({{"serverUrl", url}, {"token", token}, {"installRoot", rootText}}, "OK"));
    for (const QString& button : boxes) modals.then(pressButton(button));
    serversPage().addServerDialog();
    EXPECT_EQ(modals.pending(), 0);
    return modals.seen;
  }
};

TEST_F(AddServerTest, RefusesAddressesWithoutAnHttpScheme) {
  window().navigation()->setCurrentRow(3);
  for (const QString url : {"", "builds.example.com", "HTTPS://builds.example.com", "https://",
                            "ftp://builds.example.com"}) {
    SCOPED_TRACE(url.toStdString());
    EXPECT_EQ(add(url, "", "", {"OK"}),
              QStringList{"Add server|Enter a server URL starting with http:// or https://"});
  }
  EXPECT_TRUE(quillbeck::configServers(config()).isEmpty());
}

TEST_F(AddServerTest, ChecksATypedTokenWithTheServer) {
  const QString token = QString::fromStdString(team_.token("ann"));
  window().navigation()->setCurrentRow(3);

  // A token the server refuses keeps the server out.
  EXPECT_EQ(add(serverUrl(), "not-a-token", "", {"OK"}),
            QStringList{"Add server|" + displayServerUrl(serverUrl()) +
                        " does not accept this token, so the server was not added.\n\nWere you "
                        "sent an invite code? Use “Join with invite…” instead - it turns the code "
                        "into a token."});
  EXPECT_TRUE(quillbeck::configServers(config()).isEmpty());

  // A good one, with blanks around the address and the token, is kept.
  EXPECT_TRUE(add("  " + serverUrl() + "//  ", " " + token + "\n", root("b")).isEmpty());
  const QJsonArray servers = quillbeck::configServers(config());
  ASSERT_EQ(servers.size(), 1);
  EXPECT_EQ(servers[0].toObject(),
            (QJsonObject{{"server", serverUrl()}, {"token", token}, {"install_root", root("b")}}));
  EXPECT_EQ(serversPage().currentServerUrl(), serverUrl());
  EXPECT_TRUE(serverHasToken(quillbeck::ConfigStore().read(), serverUrl()));
}

TEST_F(AddServerTest, UnverifiableTokenStillAddsTheServerWithANote) {
  TestListener broken([](const std::string&) { return TestListener::answer(500, "{}"); });
  const QString closed = QString("http://127.0.0.1:%1").arg(qbclient::closedPort());
  window().navigation()->setCurrentRow(3);
  EXPECT_TRUE(add(QString::fromStdString(broken.url()), "t5").isEmpty());
  EXPECT_TRUE(window().findChildren<QMessageBox*>("unverifiedTokenNote").isEmpty());
  EXPECT_TRUE(add(closed, "t0").isEmpty());  // the note does not wait for an answer
  QMessageBox* note = window().findChild<QMessageBox*>("unverifiedTokenNote");
  ASSERT_NE(note, nullptr);
  EXPECT_FALSE(note->isModal());
  EXPECT_EQ(note->text(), displayServerUrl(closed) +
                              " did not answer, so the token could not be verified. The server "
                              "was added with it.");
  note->close();
  EXPECT_EQ(quillbeck::findServer(config(), closed).value("token").toString(), "t0");
  EXPECT_EQ(quillbeck::findServer(config(), QString::fromStdString(broken.url()))
                .value("token")
                .toString(),
            "t5");
  // An empty token asks the server nothing; an empty root stores the default.
  EXPECT_TRUE(add("http://127.0.0.1:9/x/", "").isEmpty());
  EXPECT_EQ(
      quillbeck::findServer(config(), "http://127.0.0.1:9/x").value("install_root").toString(),
      defaultBuildsRoot());
}

TEST_F(AddServerTest, AddingAListedServerReplacesTokenAndRootAndKeepsSignOn) {
  writeConfig(
      {{"schema_version", 2},
       {"servers",
        QJsonArray{QJsonObject{
            {"server", serverUrl()}, {"token", "old"}, {"install_root", "/r"}, {"sso", true}}}}});
  window().navigation()->setCurrentRow(3);
  // A typed relative root is stored absolute: another program reading
  // config.json runs in another working folder.
  QDir::setCurrent(QString::fromStdString(home_.str()));
  EXPECT_TRUE(add(serverUrl() + "/", "", "relative/root").isEmpty());
  const QJsonArray servers = quillbeck::configServers(config());
  ASSERT_EQ(servers.size(), 1);
  EXPECT_EQ(servers[0].toObject(), (QJsonObject{{"server", serverUrl()},
                                                {"token", ""},
                                                {"install_root", root("relative/root")},
                                                {"sso", true}}));
}

TEST_F(AddServerTest, PlainHttpToAnotherHostAsksOnceBeforeATokenIsSent) {
  // The server is reached through a proxy on this machine, so that its
  // address names another host.
  TestListener listener([](const std::string&) { return TestListener::answer(200, "{}"); });
  std::optional<qbclient::ProxyEnvironment> proxied(listener.port());
  const QString url = "http://builds.team.example";
  // Only the address's sign-on probe carries no credential; count the rest.
  auto withToken = [&listener] {
    int n = 0;
    for (const std::string& r : listener.requests()) n += r.find("secret") != std::string::npos;
    return n;
  };
  // A "No" ends the action with a message that says why, and is not kept:
  // the next try asks again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const QStringList seen = add(url, "secret", "", {"&No", "OK"});
    ASSERT_EQ(seen.size(), 2) << attempt;
    EXPECT_EQ(seen[0].section('|', 0, 0), "Unencrypted connection");
    EXPECT_TRUE(
        seen[1].startsWith("Unencrypted connection|Your token or invite code was not sent to "
                           "builds.team.example: you chose not to send it over plain http."))
        << seen[1].toStdString();
    EXPECT_EQ(withToken(), 0);
    EXPECT_TRUE(quillbeck::configServers(config()).isEmpty());
  }

  QSettings().clear();
  ModalDriver modals;
  modals.then(fill({{"serverUrl", url}, {"token", "secret"}}, "OK")).then(pressButton("&Yes"));
  serversPage().addServerDialog();
  EXPECT_EQ(withToken(), 1);
  bool bearer = false;
  for (const std::string& r : listener.requests()) {
    bearer |= r.rfind("GET http://builds.team.example/api/me ", 0) == 0 &&
              r.find("Authorization: Bearer secret\r\n") != std::string::npos;
  }
  EXPECT_TRUE(bearer);
  // A "Yes" is kept: the next token goes without asking.
  EXPECT_TRUE(add(url, "secret").isEmpty());
  EXPECT_EQ(withToken(), 2);
  proxied.reset();
  EXPECT_EQ(quillbeck::findServer(config(), url).value("token").toString(), "secret");
}

TEST_F(AddServerTest, SignOnButtonFollowsTheServersAnswerAndHandsOver) {
  TestListener sso([](const std::string& request) {
    return TestListener::answer(
        200, request.find("/api/sso/status") != std::string::npos ? R"({"enabled":true})" : "{}");
  });
  const QString ssoUrl = QString::fromStdString(sso.url());
  bool offered = false, hidden = false, lostShown = false, lostHidden = false;
  QString handedUrl;
  ModalDriver modals;
  modals.then([&](QWidget* dialog) {
    auto* url = dialog->findChild<QLineEdit*>("serverUrl");
    QPushButton* signOn = buttonNamed(dialog, "Sign in with your organisation…");
    QPushButton* lost = buttonNamed(dialog, "Lost access…");
    url->setText("acme" + hostedDomainSuffix());
    lostShown = lost->isVisibleTo(dialog);
    url->setText(serverUrl());  // the team server has no sign-on set up
    lostHidden = !lost->isVisibleTo(dialog);
    QElapsedTimer clock;
    clock.start();
    url->setText(ssoUrl + "/");
    qbdesktop::waitFor([&] { return signOn->isVisibleTo(dialog); }, 10000);
    // Coarse timers may fire up to 5% early.
    offered = signOn->isVisibleTo(dialog) && clock.elapsed() >= 570;
    url->setText(serverUrl());
    qbdesktop::waitFor([&] { return !signOn->isVisibleTo(dialog); }, 10000);
    hidden = !signOn->isVisibleTo(dialog);
    url->setText(ssoUrl + " ");
    qbdesktop::waitFor([&] { return signOn->isVisibleTo(dialog); }, 10000);
    dialog->findChild<QLineEdit*>("installRoot")->setText(" /tmp/x ");
    signOn->click();
  });
  // The sign-in takes the address as typed (trimmed) and skips its own
  // dialog: the browser step fails here because nothing listens for it.
  modals.then([&](QWidget* waiting) {
    handedUrl = boxText(waiting);
    pressButton("Cancel")(waiting);
  });
  serversPage().addServerDialog();
  EXPECT_TRUE(lostShown);
  EXPECT_TRUE(lostHidden);
  EXPECT_TRUE(offered);
  EXPECT_TRUE(hidden);
  EXPECT_TRUE(handedUrl.startsWith("Sign in|Finish signing in in your browser."))
      << handedUrl.toStdString();
  EXPECT_TRUE(handedUrl.contains(ssoUrl + "/api/sso/start?port="));
  EXPECT_TRUE(quillbeck::configServers(config()).isEmpty());  // nothing stored
}

}  // namespace
}  // namespace servertest
