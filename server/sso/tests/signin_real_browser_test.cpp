// Whole sign-ins in a real browser engine (testing/browser: Debian's
// chromium-headless-shell over its DevTools protocol) against the real
// quillbeckd and the real OpenID Connect provider: the provider's login and
// consent pages, then the person's pointer click on the server's
// confirmation page, and the client's loopback port receives the handoff.
// Once over plain http and once over the server's own TLS with a
// certificate made here, for which the provider knows the server's https
// address as its redirect address.
#include <gtest/gtest.h>
#include <qbtest/qbtest.h>

#include <string>
#include <vector>

#include "loopback_listener.h"
#include "server_harness.h"
#include "signin_browser.h"
#include "signin_server.h"

namespace {

namespace fs = std::filesystem;
using qbserver::HttpResult;

std::string fixtureValue(const std::string& name) { return qbtest::fixtureValue("oidc", name); }

class SigninInABrowser : public ssotest::SigninServerTest {
 protected:
  // Gives the server the provider with the client (id and secret).
  void configure(const std::string& clientId, const std::string& secret) {
    qbtest::writeOidcAccounts();
    const HttpResult r = call("PUT", "/api/sso/config",
                              R"({"issuer":")" + fixtureValue("issuer") + R"(","client_id":")" +
                                  clientId + R"(","client_secret":")" + secret + "\"}",
                              admin_);
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // Registers a web client at the provider whose one redirect address is
  // the server's callback as the browser reaches it, as an administrator
  // registers the server at an organisation's provider.
  void registerWebClient(std::string& clientId, std::string& secret) {
    qbserver::HttpRequest request;
    request.method = "POST";
    request.url = fixtureValue("issuer") + "/reg";
    request.headers = {"Content-Type: application/json"};
    request.body = R"({"application_type":"web","redirect_uris":[")" +
                   server_->url("/api/sso/callback") +
                   R"("],"grant_types":["authorization_code"],"response_types":["code"],)"
                   R"("token_endpoint_auth_method":"client_secret_post"})";
    const HttpResult r = qbserver::http(request);
    ASSERT_EQ(r.status, 201) << r.body;
    clientId = r.json()["client_id"].asString();
    secret = r.json()["client_secret"].asString();
  }

  // The person signs in as alice in the browser, from the client's start of
  // the sign-in with its loopback port to where the browser lands; the
  // walk's result.
  Json::Value signInInBrowser(const ssotest::LoopbackListener& listener, bool tls) {
    const std::string landing = "http://127.0.0.1:" + std::to_string(listener.port()) + "/";
    std::vector<std::string> args = {
        "node",
        "--experimental-websocket",
        QB_BROWSER_SIGNIN,
        server_->url("/api/sso/start?port=" + std::to_string(listener.port()) +
                     "&client_state=Browser1"),
        "alice",
        landing};
    if (tls) args.push_back("--ignore-certificate-errors");
    const qbtest::RunResult walked = qbtest::run(args);
    EXPECT_EQ(walked.exitCode, 0) << walked.out << walked.err;
    HttpResult printed;
    printed.body = walked.out;
    return printed.json();
  }

  // What every sign-in must end with: the browser passed the provider's
  // pages and the server's confirmation, and landed on the loopback port
  // with the handoff, which reached the port once and gives the client its
  // token once.
  void expectHandedOver(const Json::Value& walked, const ssotest::LoopbackListener& listener) {
    ASSERT_TRUE(walked["ok"].asBool()) << walked.toStyledString();
    std::vector<std::string> pages;
    for (const Json::Value& kind : walked["pages"]) pages.push_back(kind.asString());
    EXPECT_EQ(pages, (std::vector<std::string>{"login", "consent", "confirm"}));
    const std::string landed = walked["landed"].asString();
    const std::string code = ssotest::queryParam(landed, "handoff");
    ASSERT_FALSE(code.empty()) << landed;
    EXPECT_EQ(ssotest::queryParam(landed, "client_state"), "Browser1");
    int handoffs = 0;
    for (const std::string& target : listener.targets()) {
      if (target.rfind("/?handoff=", 0) == 0) {
        ++handoffs;
        EXPECT_EQ(ssotest::queryParam(target, "handoff"), code);
      }
    }
    EXPECT_EQ(handoffs, 1) << "the handoffs that reached the loopback port";
    const HttpResult handed = call("POST", "/api/sso/handoff", R"({"code":")" + code + "\"}");
    ASSERT_EQ(handed.status, 200) << handed.body;
    EXPECT_EQ(handed.json()["user"].asString(), "alice.smith");
    EXPECT_EQ(call("GET", "/api/me", "", handed.json()["token"].asString()).json()["name"],
              "alice.smith");
  }
};

TEST_F(SigninInABrowser, OverPlainHttp) {
  start(true);
  configure(fixtureValue("client_id"), fixtureValue("client_secret"));
  ssotest::LoopbackListener listener;
  ASSERT_NE(listener.port(), 0);
  expectHandedOver(signInInBrowser(listener, false), listener);
}

TEST_F(SigninInABrowser, OverTheServersOwnTls) {
  start(true, true);
  std::string clientId, secret;
  registerWebClient(clientId, secret);
  configure(clientId, secret);
  ssotest::LoopbackListener listener;
  ASSERT_NE(listener.port(), 0);
  expectHandedOver(signInInBrowser(listener, true), listener);
}

}  // namespace
