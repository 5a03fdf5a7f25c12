// A complete organisation sign-in from the desktop client: quillbeckd with
// the real OpenID Connect provider (the "oidc" fixture) and a scripted
// browser that goes through the provider's login and consent pages.
#include <unistd.h>

#include <QJsonArray>
#include <QLabel>
#include <QUrlQuery>
#include <filesystem>
#include <future>

#include "admin/admin_page.h"
#include "common/server_helpers.h"
#include "quillbeck/config.h"
#include "servers_fixture.h"
#include "signin_browser.h"

namespace servertest {
namespace {

namespace fs = std::filesystem;

std::string fixtureValue(const std::string& name) { return qbtest::fixtureValue("oidc", name); }

class SigninTest : public ServersTest {
 protected:
  void SetUp() override {
    ServersTest::SetUp();
    qbtest::writeOidcAccounts();
    qbserver::HttpResult r =
        team_.call("PUT", "/api/sso/config",
                   R"({"issuer":")" + fixtureValue("issuer") + R"(","client_id":")" +
                       fixtureValue("client_id") + R"(","client_secret":")" +
                       fixtureValue("client_secret") + "\"}");
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(team_.call("POST", "/api/groups/eng").status, 200);
    team_.publish("main", "b1", {{"a.txt", "x"}});
    ASSERT_EQ(team_.call("POST", "/api/groups/eng/channels?channel=main").status, 200);
    r = team_.call("PUT", "/api/sso/mapping",
                   R"({"roles":{"dev":"publisher","ops":"admin"},"groups":{"g-eng":"eng"}})");
    ASSERT_EQ(r.status, 200) << r.body;
    // The browser: the address the client opens is walked through the
    // provider on a thread of its own, back to the client's loopback port.
    desktop_.onOpen = [this](const QUrl& url) {
      const std::string start = url.toString().toStdString();
      const std::string loopback =
          "http://127.0.0.1:" + QUrlQuery(url).queryItemValue("port").toStdString() + "/";
      browser_ = std::async(std::launch::async, [this, start, loopback] {
        std::string landed, error;
        if (!ssotest::browseSignin(start, login_, loopback, landed, error)) return error;
        return qbserver::get(landed).body;
      });
    };
  }
  // Signs in as login from the Servers page's dialog and answers the
  // summary; the summary's title and text.
  QString signIn(const std::string& login, const QString& url) {
    login_ = login;
    ModalDriver modals;
    modals
        .then([](QWidget*) {})  // the waiting box: the browser ends it
        .then(pressButton("OK"));
    serversPage().signInWithOrganisation(url, root("sso-builds"));
    EXPECT_EQ(modals.pending(), 0);
    const std::string page = browser_.valid() ? browser_.get() : "no browser";
    EXPECT_NE(page.find("Signed in"), std::string::npos) << page;
    return modals.seen.value(1);
  }
  std::string login_;
  std::future<std::string> browser_;
};

TEST_F(SigninTest, PublisherSignsInAndLandsOnTheServersPage) {
  window().navigation()->setCurrentRow(0);
  const QString summary = signIn("bob", serverUrl() + "//");
  EXPECT_EQ(summary,
            "Signed in|Signed in to " + displayServerUrl(serverUrl()) + " as bob (publisher).");
  const QJsonObject entry = quillbeck::findServer(config(), serverUrl());
  EXPECT_EQ(entry.value("server").toString(), serverUrl());
  EXPECT_TRUE(entry.value("sso").toBool());
  EXPECT_EQ(entry.value("install_root").toString(), root("sso-builds"));
  const QString token = entry.value("token").toString();
  EXPECT_EQ(qbserver::get(serverUrl().toStdString() + "/api/me", token.toStdString())
                .json()["name"]
                .asString(),
            "bob");
  EXPECT_EQ(window().navigation()->currentRow(), 3);
  EXPECT_EQ(serversPage().currentServerUrl(), serverUrl());
  EXPECT_TRUE(window()
                  .findChild<QLabel*>("serverBox")
                  ->text()
                  .contains("Access: signed in with your organisation (SSO)"));
}

TEST_F(SigninTest, AdminWithChannelsLandsOnTheAdminPage) {
  const QString summary = signIn("alice", serverUrl());
  EXPECT_EQ(summary, "Signed in|Signed in to " + displayServerUrl(serverUrl()) +
                         " as alice.smith (admin).\n\nFollowing: main.");
  EXPECT_EQ(window().navigation()->currentRow(), 4);
  EXPECT_EQ(window().page<AdminPage>()->server(), serverUrl());
  // The reconcile walk follows the channel that the group carries.
  ASSERT_TRUE(waitFor([&] { return qbclient::configSubscriptions(config()).size() == 1; }));
  EXPECT_EQ(qbclient::configSubscriptions(config())[0].toObject().value("channel").toString(),
            "main");
}

}  // namespace
}  // namespace servertest
