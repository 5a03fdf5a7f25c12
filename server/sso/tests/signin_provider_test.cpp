// Whole sign-ins through a real OpenID Connect provider (the "oidc"
// fixture): discovery and keys, the browser's way through the provider's
// login and consent pages with PKCE, the callback's code exchange and token
// checks, the handoff, and what the minted token can do afterwards.
#include <gtest/gtest.h>
#include <qbtest/qbtest.h>

#include <future>
#include <set>

#include "signin_browser.h"
#include "sso/json_text.h"
#include "sso/routes.h"
#include "store.h"
#include "stub_provider.h"
#include "tokens.h"
#include "user_records.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Handler = void (sso::SigninService::*)(const sso::HttpRequest&, const sso::Reply&);

std::string fixtureValue(const std::string& name) {
  std::string text = qbtest::readFile(fs::path(qbtest::stateDir()) / "oidc" / name);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string headerOf(const sso::HttpReply& reply, const std::string& name) {
  for (const auto& [key, value] : reply.headers) {
    if (key == name) return value;
  }
  return {};
}

Json::Value json(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(sso::parseJson(text, v)) << text;
  return v;
}

class SigninProviderTest : public ::testing::Test {
 protected:
  SigninProviderTest() : dir_("sso-e2e") {
    issuer_ = fixtureValue("issuer");
    server::setDataDir(dir_.path());
    server::createRecordFolders();
    server::createUser("root", "admin", {}, "", "", false);
    adminToken_ = server::createToken("root-t", "root");
    sso::SigninServiceOptions options;
    options.dataDir = dir_.path();
    options.provider.runner = threads_.runner();
    service_ = std::make_unique<sso::SigninService>(options);
  }

  // The provider's accounts. Tests of this program may run at the same
  // time, so each writes the same whole list, replacing the file in one step.
  static void writeAccounts() {
    ASSERT_TRUE(server::writeFileAtomic(fs::path(qbtest::stateDir()) / "oidc" / "accounts.json",
                                        std::string_view(kAccounts)));
  }
  static constexpr const char* kAccounts = R"({
    "alice": {"sub": "alice-sub", "preferred_username": "Alice.Smith@corp.example",
              "email": "alice@corp.example", "name": "Alice Smith",
              "roles": ["dev", "ops"], "groups": ["g-eng", "g-x"]},
    "bob": {"sub": "bob-sub", "preferred_username": "bob", "roles": ["dev"]},
    "carol": {"sub": "carol-sub", "preferred_username": "carol", "roles": ["dev"]},
    "dan": {"sub": "dan-sub", "preferred_username": "carol"}})";

  sso::HttpRequest request(std::map<std::string, std::string> query = {},
                           const std::string& body = "") {
    sso::HttpRequest r;
    r.query = std::move(query);
    r.body = body;
    r.peerAddress = "127.0.0.1";
    r.headers["host"] = "127.0.0.1:9";
    r.headers["authorization"] = "Bearer " + adminToken_;
    return r;
  }

  sso::HttpReply call(Handler handler, const sso::HttpRequest& r) {
    auto promise = std::make_shared<std::promise<sso::HttpReply>>();
    (service_.get()->*handler)(r, [promise](sso::HttpReply reply) { promise->set_value(reply); });
    auto future = promise->get_future();
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
    return future.get();
  }

  void configure() {
    sso::HttpReply r = call(
        &sso::SigninService::handleSetSsoConfig,
        request({}, R"({"issuer":")" + issuer_ + R"(","client_id":")" + fixtureValue("client_id") +
                        R"(","client_secret":")" + fixtureValue("client_secret") + "\"}"));
    ASSERT_EQ(r.status, 200) << r.body;
    qbtest::writeFile(dir_ / "groups/eng.json",
                      R"({"schema_version":1,"name":"eng","channels":["eng-nightly"]})");
    r = call(
        &sso::SigninService::handleSetSsoMapping,
        request({}, R"({"roles":{"dev":"publisher","ops":"admin"},"groups":{"g-eng":"eng"}})"));
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // One sign-in of login from start to the callback's answer.
  sso::HttpReply signIn(const std::string& login, const std::string& clientState = "") {
    std::map<std::string, std::string> query{{"port", "4567"}};
    if (!clientState.empty()) query["client_state"] = clientState;
    const sso::HttpReply start = call(&sso::SigninService::handleSsoStart, request(query));
    EXPECT_EQ(start.status, 302) << start.body;
    std::string landed, error;
    const bool browsed = ssotest::browseSignin(
        headerOf(start, "Location"), login, "http://127.0.0.1:9/api/sso/callback", landed, error);
    EXPECT_TRUE(browsed) << error;
    if (!browsed) return {};
    std::map<std::string, std::string> callbackQuery;
    for (const char* name : {"state", "code", "error", "error_description"}) {
      const std::string value = ssotest::queryParam(landed, name);
      if (!value.empty()) callbackQuery[name] = value;
    }
    return call(&sso::SigninService::handleSsoCallback, request(callbackQuery));
  }

  Json::Value collect(const sso::HttpReply& callback, int expectedStatus = 200) {
    const std::string code = ssotest::queryParam(headerOf(callback, "Location"), "handoff");
    const sso::HttpReply r =
        call(&sso::SigninService::handleSsoHandoff, request({}, R"({"code":")" + code + "\"}"));
    EXPECT_EQ(r.status, expectedStatus) << r.body;
    return json(r.body);
  }

  qbtest::TempDir dir_;
  ssotest::ThreadRunner threads_;
  std::unique_ptr<sso::SigninService> service_;
  std::string issuer_, adminToken_;
};

TEST_F(SigninProviderTest, ProviderClientSpeaksToTheRealProvider) {
  sso::ProviderClient& client = service_->provider();
  std::promise<std::tuple<bool, sso::Discovery, std::string>> discovered;
  client.fetchDiscovery(issuer_, [&](bool ok, sso::Discovery d, std::string e) {
    discovered.set_value({ok, d, e});
  });
  auto [ok, discovery, error] = discovered.get_future().get();
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(discovery.issuer, issuer_);
  EXPECT_EQ(discovery.token_endpoint.rfind(issuer_, 0), 0u);
  std::promise<std::tuple<bool, std::vector<sso::Jwk>, std::string>> fetched;
  client.refreshKeys(discovery.jwks_uri, [&](bool ok, std::vector<sso::Jwk> k, std::string e) {
    fetched.set_value({ok, k, e});
  });
  auto [keysOk, keys, keysError] = fetched.get_future().get();
  ASSERT_TRUE(keysOk) << keysError;
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_FALSE(keys[0].kid.empty());
  // an authorization code that the provider never issued is refused by it
  std::promise<std::string> exchanged;
  client.exchangeCode(
      discovery,
      sso::Config{issuer_, fixtureValue("client_id"), fixtureValue("client_secret"), "", {}},
      "made-up-code", "http://127.0.0.1:9/api/sso/callback", std::string(64, 'v'),
      [&](bool ok, std::string, std::string e) { exchanged.set_value(ok ? "" : e); });
  EXPECT_EQ(exchanged.get_future().get().rfind("token exchange failed: invalid_grant ", 0), 0u);
}

TEST_F(SigninProviderTest, SignsAPersonInEndToEnd) {
  writeAccounts();
  configure();
  const sso::HttpReply callback = signIn("alice", "Abc123");
  ASSERT_EQ(callback.status, 302) << callback.body;
  EXPECT_EQ(headerOf(callback, "Cache-Control"), "no-store");
  const std::string location = headerOf(callback, "Location");
  EXPECT_EQ(location.rfind("http://127.0.0.1:4567/?handoff=", 0), 0u) << location;
  EXPECT_EQ(ssotest::queryParam(location, "client_state"), "Abc123");

  const Json::Value redeemed = collect(callback);
  EXPECT_EQ(redeemed["schema_version"], 1);
  EXPECT_EQ(redeemed["user"], "alice.smith");
  EXPECT_EQ(redeemed["role"], "admin");  // admin outranks publisher
  EXPECT_EQ(redeemed["groups"], json(R"(["eng"])"));
  EXPECT_EQ(redeemed["channels"], json(R"(["eng-nightly"])"));
  EXPECT_EQ(redeemed["token_name"].asString().rfind("alice.smith-sso-", 0), 0u);
  const std::string token = redeemed["token"].asString();
  EXPECT_EQ(server::authenticateToken(token)["name"], "alice.smith");
  collect(callback, 404);  // single use

  Json::Value user;
  ASSERT_TRUE(server::loadJsonFile(dir_ / "users/alice.smith.json", user));
  EXPECT_EQ(user["sso_subject"], "alice-sub");
  EXPECT_EQ(user["sso_issuer"].asString(), issuer_);
  EXPECT_EQ(user["display_name"], "Alice Smith");

  const Json::Value bob = collect(signIn("bob"));
  EXPECT_EQ(bob["role"], "publisher");
  EXPECT_EQ(bob["groups"], json("[]"));

  // A sign-in token stops working a day after its validation.
  const fs::path tokenFile = dir_ / ("tokens/" + redeemed["token_name"].asString() + ".json");
  server::updateJsonFile(
      tokenFile,
      [](Json::Value& doc) {
        doc["sso_validated_at"] = server::formatIsoTime(std::time(nullptr) - 86401);
        return true;
      },
      server::kSecretFileMode);
  EXPECT_TRUE(server::authenticateToken(token).isNull());
  EXPECT_FALSE(fs::exists(tokenFile));

  // A disabled person is refused with the page.
  server::updateJsonFile(dir_ / "users/alice.smith.json", [](Json::Value& doc) {
    doc["disabled"] = true;
    return true;
  });
  const sso::HttpReply refused = signIn("alice");
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(
      refused.body.find("<h2>Sign-in refused</h2><p>this account is disabled - ask the admin</p>"),
      std::string::npos);
}

TEST_F(SigninProviderTest, ConcurrentSigninsEachGetTheirOwnToken) {
  writeAccounts();
  configure();
  constexpr int kEach = 4;
  std::vector<std::future<Json::Value>> results;
  for (int i = 0; i < 2 * kEach; ++i) {
    const std::string login = i % 2 ? "dan" : "carol";
    results.push_back(
        std::async(std::launch::async, [this, login] { return collect(signIn(login)); }));
  }
  std::set<std::string> tokens;
  std::map<std::string, std::set<std::string>> usersOf;
  for (int i = 0; i < 2 * kEach; ++i) {
    const Json::Value redeemed = results[i].get();
    tokens.insert(redeemed["token"].asString());
    usersOf[i % 2 ? "dan" : "carol"].insert(redeemed["user"].asString());
  }
  EXPECT_EQ(tokens.size(), static_cast<std::size_t>(2 * kEach));
  // one user per person, whichever first sign-in won the name
  ASSERT_EQ(usersOf["carol"].size(), 1u);
  ASSERT_EQ(usersOf["dan"].size(), 1u);
  EXPECT_EQ((std::set<std::string>{*usersOf["carol"].begin(), *usersOf["dan"].begin()}),
            (std::set<std::string>{"carol", "carol-2"}));
}

}  // namespace
