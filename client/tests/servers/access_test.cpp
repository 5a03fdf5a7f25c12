// Requests for access to a server's admin (the real quillbeckd), the hosted
// offering's recovery invite (a stand-in for the hosted service) and the
// waiting box of an organisation sign-in that is cancelled.
#include <QJsonArray>
#include <QLineEdit>
#include <QUrlQuery>
#include <optional>

#include "common/hosted_service.h"
#include "common/server_helpers.h"
#include "proxy_environment.h"
#include "quillbeck/config.h"
#include "scoped_env.h"
#include "servers_fixture.h"

namespace servertest {
namespace {

using qbclient::TestListener;

// Returns what follows the first blank line of a raw HTTP request. The npos test matters: npos + 4
// wraps round to 3, so without it a request with no end of headers would come back as its own text
// from the fourth character on.
std::string bodyOf(const std::string& request) {
  const size_t end = request.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : request.substr(end + 4);
}

class AccessTest : public ServersTest {
 protected:
  // Sends one access request through the form and returns the message boxes that followed as
  // "title|text". The filled form itself adds no entry, so two queued steps give a list of one.
  QStringList request(const QString& url, const QString& name, const QString& email,
                      const QString& message) {
    ModalDriver modals;
    modals.then(fill({{"User name", name}, {"Email", email}, {"Message", message}}, "Send request"))
        .then(pressButton("OK"));
    serversPage().requestAccess(url);
    // Fails when a queued step was never used, for example because no message box came. It is an
    // EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
    EXPECT_EQ(modals.pending(), 0);
    return modals.seen;
  }
};

TEST_F(AccessTest, RequestReachesTheServersAdmin) {
  // The blanks around each field and the "/" after the address are there to be dropped: " jane "
  // has to be stored as "jane", and the box names the server without the slash.
  EXPECT_EQ(request(serverUrl() + "/", " jane ", " jane@studio.example ", "  lighting team "),
            QStringList{"Request sent|Your request was sent to " + displayServerUrl(serverUrl()) +
                        ". When the admin approves it, the invite arrives at jane@studio.example "
                        "- then use “Join with invite…”."});
  const Json::Value listed = team_.call("GET", "/api/access-requests").json();
  ASSERT_EQ(listed["requests"].size(), 1u) << listed.toStyledString();
  EXPECT_EQ(listed["requests"][0]["name"].asString(), "jane");
  EXPECT_EQ(listed["requests"][0]["email"].asString(), "jane@studio.example");
  EXPECT_EQ(listed["requests"][0]["message"].asString(), "lighting team");

  // The server's own refusal text is shown.
  EXPECT_EQ(request(serverUrl(), "jane", "not-an-address", ""),
            QStringList{"Request access|a valid email address is required"});
}

TEST_F(AccessTest, OnlyAcceptedCountsAndAnEmptyMessageIsLeftOut) {
  struct Case {
    int status;
    std::string body;
    QString seen;
  };
  // The first two rows are successes in HTTP terms and still count as failures here, even 201 with
  // accepted set to true. The third shows that an "error" text in the answer takes the place of
  // the status message.
  const Case cases[] = {
      {200, "{}", "Request access|The request failed (HTTP 200)."},
      {201, R"({"accepted":true})", "Request access|The request failed (HTTP 201)."},
      {500, R"({"error":"disk full"})", "Request access|disk full"},
  };
  for (const Case& c : cases) {
    // Each pass has its own listener, so its request list starts empty and exactly one entry is
    // expected below.
    TestListener server([&](const std::string&) { return TestListener::answer(c.status, c.body); });
    EXPECT_EQ(request(QString::fromStdString(server.url()), "", "", ""), QStringList{c.seen});
    ASSERT_EQ(server.requests().size(), 1u);
    // Compared as exact text, which also fixes the key order and the lack of spaces. Empty email
    // and name are sent as "", while an empty message has no key at all.
    EXPECT_EQ(bodyOf(server.requests()[0]), R"({"email":"","name":""})");
    // rfind() with position 0 can match only at the very start, so this is a "starts with" test.
    EXPECT_EQ(server.requests()[0].rfind("POST /api/access-requests HTTP/1.1", 0), 0u);
    EXPECT_NE(server.requests()[0].find("Content-Type: application/json"), std::string::npos);
  }
  // An address without a scheme is refused before the form opens, so the message box is the only
  // step queued.
  ModalDriver modals;
  modals.then(pressButton("OK"));
  serversPage().requestAccess("builds.example.com");
  EXPECT_EQ(modals.seen, QStringList{"Request access|Enter the server URL first (starting with "
                                     "http:// or https://)."});
}

TEST_F(AccessTest, RecoveryInviteGoesToTheHostedService) {
  int answer = 202;
  // The handler reads "answer" by reference at each request, so one listener, whose address is set
  // in the environment once, can give a different status in each case.
  TestListener service([&](const std::string&) { return TestListener::answer(answer, "{}"); });
  qbclient::ScopedEnv cloud("QUILLBECK_CLOUD_URL", service.url());
  const QString hosted = "ACME.studio" + hostedDomainSuffix();  // no scheme, capitals
  EXPECT_EQ(hostedTenantName(hosted), "acme.studio");
  // Without its first character the suffix is the bare domain with no name in front, which gives
  // no tenant, just like an address outside the domain.
  EXPECT_EQ(hostedTenantName(hostedDomainSuffix().mid(1)), "");
  EXPECT_EQ(hostedTenantName("https://acme.example"), "");

  struct Case {
    int status;
    QString seen;
  };
  const Case cases[] = {
      {202,
       "Lost access|If that server exists, we have mailed its registered contact. The invite "
       "is valid for 4 hours - redeem it with “Join with invite…”."},
      {429, "Lost access|Too many requests - try again in a minute."},
      {404, "Lost access|Could not send right now - try again in a few minutes."},
  };
  for (const Case& c : cases) {
    answer = c.status;
    ModalDriver modals;
    modals.then(pressButton("Send a recovery invite")).then(pressButton("OK"));
    serversPage().requestRecoveryInvite(hosted);
    // Stops the test before seen[0] and seen[1] are read from a list that is too short.
    ASSERT_EQ(modals.seen.size(), 2);
    EXPECT_EQ(modals.seen[0],
              "Lost access|Locked out of acme.studio" + hostedDomainSuffix() +
                  "?\n\nWe mail a fresh single-use admin invite, valid for 4 hours, "
                  "to the contact registered at sign-up. It signs you in as "
                  "admin, the server's recovery account.");
    EXPECT_EQ(modals.seen[1], c.seen);
  }
  ASSERT_EQ(service.requests().size(), 3u);
  EXPECT_EQ(service.requests()[0].rfind("POST /api/cloud/recover HTTP/1.1", 0), 0u);
  EXPECT_EQ(bodyOf(service.requests()[0]), R"({"name":"acme.studio"})");

  // Not confirmed: nothing is sent; not a hosted server: nothing happens.
  ModalDriver cancel;
  // One step serves both calls below: the first uses it up, and the second must open no box. One
  // box seen and a request count still at three prove both.
  cancel.then(pressButton("Cancel"));
  serversPage().requestRecoveryInvite(hosted);
  serversPage().requestRecoveryInvite(serverUrl());
  EXPECT_EQ(cancel.seen.size(), 1);
  EXPECT_EQ(service.requests().size(), 3u);
}

TEST_F(AccessTest, CancelledSignInStoresNothingAndClosesTheListener) {
  writeConfig(
      {{"schema_version", 2}, {"servers", QJsonArray{QJsonObject{{"server", serverUrl()}}}}});
  const QJsonObject before = config();
  QString waiting;
  ModalDriver modals;
  // The dialog's install location replaces the one passed in; the address
  // is the dialog's.
  modals
      .then(fill({{"Server URL", " " + serverUrl() + "/ "}, {"Install location", "/x"}}, "Sign in"))
      .then([&](QWidget* box) {
        // The text is taken while the box is open, since the box is gone once
        // signInWithOrganisation() returns. The step then presses Cancel itself by calling what
        // pressButton() returns.
        waiting = boxText(box);
        pressButton("Cancel")(box);
      });
  serversPage().signInWithOrganisation("", "ignored");
  EXPECT_EQ(modals.pending(), 0);
  EXPECT_EQ(modals.seen.size(), 1);  // no message after Cancel
  ASSERT_EQ(desktop_.opened.size(), 1);
  const QUrl browser = desktop_.opened[0];
  // Only the part before "?" is compared, because the port in the query differs from run to run.
  EXPECT_EQ(browser.toString().section('?', 0, 0), serverUrl() + "/api/sso/start");
  EXPECT_EQ(waiting,
            "Sign in|Finish signing in in your browser.\n\nIf it did not open, use this "
            "link:\n" +
                browser.toString());
  EXPECT_EQ(config(), before);
  const int port = QUrlQuery(browser).queryItemValue("port").toInt();
  // The browser would have come back to this local port with its handoff. Status 0 means that no
  // HTTP answer came, so Cancel has closed the listener.
  EXPECT_EQ(qbserver::get("http://127.0.0.1:" + std::to_string(port) + "/?handoff=x").status, 0);

  ModalDriver refused;
  refused.then(pressButton("OK"));
  serversPage().signInWithOrganisation("ftp://x", "");
  EXPECT_EQ(refused.seen,
            QStringList{"Sign in|Enter a server URL starting with http:// or https://"});
}

TEST_F(AccessTest, SignInOverPlainHttpToAnotherHostAsksFirst) {
  // The server is reached through a proxy on this machine, so that its
  // address names another host.
  TestListener listener([](const std::string&) { return TestListener::answer(200, "{}"); });
  // Held in an optional so that the proxy settings can be dropped right after the sign-in attempt,
  // before the results are checked.
  std::optional<qbclient::ProxyEnvironment> proxied(listener.port());
  ModalDriver modals;
  modals.then(pressButton("&No")).then(pressButton("OK"));
  serversPage().signInWithOrganisation("http://builds.team.example", "");
  proxied.reset();
  EXPECT_EQ(modals.pending(), 0);
  ASSERT_EQ(modals.seen.size(), 2);
  EXPECT_EQ(modals.seen[0].section('|', 0, 0), "Unencrypted connection");
  EXPECT_TRUE(
      modals.seen[1].startsWith("Unencrypted connection|Your token or invite code was not sent to "
                                "builds.team.example"))
      << modals.seen[1].toStdString();
  // No browser was opened and nothing was asked of the server.
  EXPECT_TRUE(desktop_.opened.isEmpty());
  // A request for the server sent through the proxy would carry its host name. Searching for that
  // name, rather than expecting an empty list, leaves room for unrelated traffic.
  for (const std::string& request : listener.requests()) {
    EXPECT_EQ(request.find("builds.team.example"), std::string::npos) << request;
  }
  EXPECT_TRUE(quillbeck::configServers(config()).isEmpty());
}

}  // namespace
}  // namespace servertest
