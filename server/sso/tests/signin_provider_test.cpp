// Whole sign-ins through the real quillbeckd and a real OpenID Connect
// provider (the "oidc" fixture): the provider settings over the
// administration routes, the browser's way through the provider's login and
// consent pages with PKCE, the callback's code exchange and token checks,
// the loopback redirect, the handoff and what the minted token can do
// afterwards; and a provider that never answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <qbtest/qbtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "loopback_listener.h"
#include "server_harness.h"
#include "signin_browser.h"
#include "signin_server.h"
#include "sso/config.h"
#include "sso/json_text.h"
#include "sso/provider_client.h"
#include "stored_settings.h"
#include "stub_provider.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qbserver::HttpResult;

std::string fixtureValue(const std::string& name) { return qbtest::fixtureValue("oidc", name); }

Json::Value json(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(sso::parseJson(text, v)) << text;
  return v;
}

std::string isoTime(std::time_t t) {
  char text[32];
  std::tm parts{};
  gmtime_r(&t, &parts);
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

class SigninServer : public ssotest::SigninServerTest {
 protected:
  void configure() {
    qbtest::writeOidcAccounts();
    HttpResult r = call("PUT", "/api/sso/config",
                        R"({"issuer":")" + fixtureValue("issuer") + R"(","client_id":")" +
                            fixtureValue("client_id") + R"(","client_secret":")" +
                            fixtureValue("client_secret") + "\"}",
                        admin_);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body.find(fixtureValue("client_secret")), std::string::npos);
    ASSERT_EQ(call("POST", "/api/groups/eng", "", admin_).status, 200);
    r = call("PUT", "/api/sso/mapping",
             R"({"roles":{"dev":"publisher","ops":"admin"},"groups":{"g-eng":"eng"}})", admin_);
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(call("GET", "/api/sso/status").json()["enabled"], true);
  }

  // One sign-in of login from the client's start request to the server's
  // answer to the person's confirmation; the callback's answer when it shows
  // no confirmation page.
  HttpResult signIn(const std::string& login, const std::string& clientState = "") {
    std::string startPath = "/api/sso/start?port=4567";
    if (!clientState.empty()) startPath += "&client_state=" + clientState;
    const HttpResult start = call("GET", startPath);
    EXPECT_EQ(start.status, 302) << start.body;
    EXPECT_EQ(start.headers.count("location"), 1u);
    if (start.status != 302) return start;
    std::string landed, error;
    const bool browsed = ssotest::browseSignin(start.headers.at("location"), login,
                                               server_->url("/api/sso/callback"), landed, error);
    EXPECT_TRUE(browsed) << error;
    if (!browsed) return {};
    const HttpResult page = call("GET", landed);
    if (page.status != 200) return page;
    EXPECT_EQ(page.headers.at("cache-control"), "no-store");
    EXPECT_EQ(page.headers.at("x-frame-options"), "DENY");
    return confirm(page.body, landed, policyOf(page));
  }

  static std::string policyOf(const HttpResult& page) {
    return page.headers.count("referrer-policy") ? page.headers.at("referrer-policy") : "";
  }

  // The person's click on the confirmation page at pageUrl, whose
  // Referrer-Policy is policy, as the browser sends it.
  HttpResult confirm(const std::string& page, const std::string& pageUrl,
                     const std::string& policy) {
    const std::string code = ssotest::confirmationCode(page);
    EXPECT_FALSE(code.empty()) << page;
    const std::string target = server_->url("/api/sso/confirm");
    return call("POST", target, "confirmation=" + code, "",
                ssotest::formHeaders(pageUrl, policy, target));
  }

  std::size_t tokenCount() const {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(data_) / "tokens")) {
      n += entry.path().extension() == ".json";
    }
    return n;
  }

  // Collects the sign-in that redirected to location over the handoff route.
  HttpResult collect(const std::string& location, std::vector<std::string> headers = {}) {
    return call("POST", "/api/sso/handoff",
                R"({"code":")" + ssotest::queryParam(location, "handoff") + "\"}", "",
                std::move(headers));
  }
};

TEST(SigninProvider, ProviderClientSpeaksToTheRealProvider) {
  const std::string issuer = fixtureValue("issuer");
  ssotest::ThreadRunner threads;
  sso::ProviderClientOptions options;
  options.runner = threads.runner();
  sso::ProviderClient client(options);
  std::promise<std::tuple<bool, sso::Discovery, std::string>> discovered;
  client.fetchDiscovery(issuer, [&](bool ok, sso::Discovery d, std::string e) {
    discovered.set_value({ok, d, e});
  });
  auto [ok, discovery, error] = discovered.get_future().get();
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(discovery.issuer, issuer);
  EXPECT_EQ(discovery.token_endpoint.rfind(issuer, 0), 0u);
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
      sso::Config{issuer, fixtureValue("client_id"), fixtureValue("client_secret"), "", {}},
      "made-up-code", "http://127.0.0.1:9/api/sso/callback", std::string(64, 'v'),
      [&](bool ok, std::string, std::string e) { exchanged.set_value(ok ? "" : e); });
  EXPECT_EQ(exchanged.get_future().get().rfind("token exchange failed: invalid_grant ", 0), 0u);
}

TEST_F(SigninServer, SignsAPersonInEndToEnd) {
  start(true);
  configure();
  const HttpResult confirmed = signIn("alice", "Abc123");
  ASSERT_EQ(confirmed.status, 303) << confirmed.body;
  EXPECT_EQ(confirmed.headers.at("cache-control"), "no-store");
  const std::string location = confirmed.headers.at("location");
  EXPECT_EQ(location.rfind("http://127.0.0.1:4567/?handoff=", 0), 0u) << location;
  EXPECT_EQ(ssotest::queryParam(location, "client_state"), "Abc123");

  // The handoff hands the result over once (both calls charge the budget).
  const HttpResult handed = collect(location);
  ASSERT_EQ(handed.status, 200) << handed.body;
  const Json::Value redeemed = handed.json();
  EXPECT_EQ(redeemed["schema_version"], 1);
  EXPECT_EQ(redeemed["user"], "alice.smith");
  EXPECT_EQ(redeemed["role"], "admin");  // admin outranks publisher
  EXPECT_EQ(redeemed["groups"], json(R"(["eng"])"));
  EXPECT_EQ(redeemed["token_name"].asString().rfind("alice.smith-sso-", 0), 0u);
  const HttpResult again = collect(location);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.errorText(), "unknown or expired handoff code");

  // The token is a working bearer token of the new user.
  const std::string token = redeemed["token"].asString();
  HttpResult me = call("GET", "/api/me", "", token);
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.json()["name"], "alice.smith");
  EXPECT_EQ(me.json()["role"], "admin");
  const Json::Value user = qbserver::readDocument(data_, "users/alice.smith.json");
  EXPECT_EQ(user["sso_subject"], "alice-sub");
  EXPECT_EQ(user["sso_issuer"].asString(), fixtureValue("issuer"));
  EXPECT_EQ(user["display_name"], "Alice Smith");

  // The handoff has its own budget of 5 a minute per client: three more
  // (unknown codes) fit, the sixth is refused before it is looked at.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(collect("/?handoff=nothing").status, 404) << i;
  const HttpResult refused = collect(location);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.errorText(), "too many requests - slow down and retry later");
  EXPECT_EQ(refused.headers.count("retry-after"), 1u);
  // Another client named by the local proxy has a budget of its own: the
  // proxy is not charged for the client that spent its attempts.
  const HttpResult other = collect(location, {"X-Forwarded-For: 192.0.2.44"});
  EXPECT_EQ(other.status, 404) << other.body;
  EXPECT_EQ(other.errorText(), "unknown or expired handoff code");
  EXPECT_EQ(call("GET", "/api/me", "", token).status, 200);

  // A sign-in token stops working a day after its validation.
  const std::string tokenFile = "tokens/" + redeemed["token_name"].asString() + ".json";
  Json::Value record = qbserver::readDocument(data_, tokenFile);
  EXPECT_EQ(record["sso"], true);
  record["sso_validated_at"] = isoTime(std::time(nullptr) - 86401);
  qbserver::writeDocument(data_, tokenFile, record);
  me = call("GET", "/api/me", "", token);
  EXPECT_EQ(me.status, 401);
  EXPECT_EQ(me.errorText(), "missing or invalid token");
  EXPECT_FALSE(fs::exists(fs::path(data_) / tokenFile));

  // A disabled person is refused with the page.
  Json::Value disabled = qbserver::readDocument(data_, "users/alice.smith.json");
  disabled["disabled"] = true;
  qbserver::writeDocument(data_, "users/alice.smith.json", disabled);
  const HttpResult page = signIn("alice");
  EXPECT_EQ(page.status, 403);
  EXPECT_EQ(page.headers.at("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(
      page.body.find("<h2>Sign-in refused</h2><p>this account is disabled - ask the admin</p>"),
      std::string::npos)
      << page.body;
}

// A sign-in lands only on an account that is the person's: the provider's
// "admin@..." account never becomes the recovery account, the recovery
// account keeps its role whatever the mapping says, and a user a sign-in
// made is not opened by an invite made earlier for a new user of its name.
TEST_F(SigninServer, ASigninTakesNoAccountMadeForSomeoneElse) {
  start(false);
  configure();
  auto signInAs = [&](const std::string& login) {
    const HttpResult confirmed = signIn(login);
    EXPECT_EQ(confirmed.status, 303) << confirmed.body;
    const HttpResult handed =
        collect(confirmed.headers.count("location") ? confirmed.headers.at("location")
                                                    : std::string("/?handoff=none"));
    EXPECT_EQ(handed.status, 200) << handed.body;
    return handed.json();
  };

  // The IT account, mapped to admin, gets a name of its own.
  const Json::Value it = signInAs("it");
  EXPECT_EQ(it["user"], "admin-2");
  EXPECT_EQ(it["role"], "admin");
  EXPECT_FALSE(fs::exists(fs::path(data_) / "users/admin.json"));
  HttpResult users = call("GET", "/api/users", "", admin_);
  for (const Json::Value& user : users.json()["users"]) {
    EXPECT_FALSE(user["recovery"].asBool()) << user.toStyledString();
  }
  // Its token is the new user's.
  EXPECT_EQ(call("GET", "/api/me", "", it["token"].asString()).json()["name"], "admin-2");

  // A recovery account that an older server let a sign-in make keeps its
  // role: the mapping gives carol only publisher.
  Json::Value recovery(Json::objectValue);
  recovery["schema_version"] = 1;
  recovery["name"] = "admin";
  recovery["role"] = "admin";
  recovery["groups"] = Json::Value(Json::arrayValue);
  recovery["sso"] = true;
  recovery["sso_subject"] = "carol-sub";
  recovery["sso_issuer"] = fixtureValue("issuer");
  recovery["created_at"] = "2025-01-01T00:00:00Z";
  qbserver::writeDocument(data_, "users/admin.json", recovery);
  const Json::Value carol = signInAs("carol");
  EXPECT_EQ(carol["user"], "admin");
  EXPECT_EQ(carol["role"], "admin");
  EXPECT_EQ(qbserver::readDocument(data_, "users/admin.json")["role"], "admin");

  // An invite for a new user "bob", then bob's first sign-in takes the name:
  // the invite does not open the signed-in account.
  const HttpResult invite = call("POST", "/api/invites?user=bob", "", admin_);
  ASSERT_EQ(invite.status, 200) << invite.body;
  EXPECT_EQ(signInAs("bob")["user"], "bob");
  const std::size_t tokens = tokenCount();
  const HttpResult redeemed =
      call("POST", "/api/invites/redeem?code=" + invite.json()["code"].asString());
  EXPECT_EQ(redeemed.status, 409);
  EXPECT_EQ(redeemed.errorText(),
            "'bob' was created after this invite was made and belongs to someone else - ask for "
            "an invite under another name");
  EXPECT_EQ(tokenCount(), tokens);
}

// A person who signed in once has a session at the provider, which then
// sends the browser straight back without asking anything. A page the person
// merely visits sends the browser to the start with the port of whatever
// listens on this machine: the browser stops at the server's confirmation
// page, which names the account and the port, and nothing reaches the port
// until the person confirms there.
TEST_F(SigninServer, APageThePersonMerelyVisitedNeverReachesTheLoopbackPort) {
  start(true);
  configure();
  ssotest::Browser browser;
  std::string landed, error;
  const HttpResult first = call("GET", "/api/sso/start?port=4567");
  ASSERT_EQ(first.status, 302) << first.body;
  ASSERT_TRUE(
      browser.walk(first.headers.at("location"), "alice", "http://127.0.0.1:4567/", landed, error))
      << error;

  const std::size_t tokensBefore = tokenCount();
  ssotest::LoopbackListener listener;
  ASSERT_NE(listener.port(), 0);
  const std::string port = std::to_string(listener.port());
  // The visited page's link: the browser follows every redirect, fetches
  // every page it is sent to, and the person clicks nothing.
  EXPECT_FALSE(browser.walk(server_->url("/api/sso/start?port=" + port), "alice", "never:", landed,
                            error, ssotest::Browser::Person::kClicksNothing))
      << "the sign-in went through to " << landed;
  EXPECT_EQ(listener.requests(), 0) << "the handoff reached the loopback port without a click";
  const std::string page = browser.page();
  EXPECT_NE(page.find("<h2>Confirm sign-in</h2>"), std::string::npos) << error << "\n" << page;
  EXPECT_NE(page.find("Alice Smith (alice@corp.example)"), std::string::npos) << page;
  EXPECT_NE(page.find("127.0.0.1:" + port), std::string::npos) << page;
  EXPECT_EQ(tokenCount(), tokensBefore) << "a token was made before the person confirmed";

  // The person's own click goes on to the port, once.
  const HttpResult confirmed = confirm(page, browser.pageUrl(), browser.pagePolicy());
  ASSERT_EQ(confirmed.status, 303) << confirmed.body;
  const std::string location = confirmed.headers.at("location");
  EXPECT_EQ(location.rfind("http://127.0.0.1:" + port + "/?handoff=", 0), 0u) << location;
  EXPECT_EQ(collect(location).json()["user"], "alice.smith");
  // Sent again, it leads to the same handoff, which is taken.
  const std::size_t tokensAfter = tokenCount();
  const HttpResult again = confirm(page, browser.pageUrl(), browser.pagePolicy());
  ASSERT_EQ(again.status, 303) << again.body;
  EXPECT_EQ(again.headers.at("location"), location);
  EXPECT_EQ(tokenCount(), tokensAfter) << "a confirmation sent again made a token";
}

TEST_F(SigninServer, APersonsSigninOutlastsAFloodFromManyAddresses) {
  start(true);
  configure();
  const HttpResult person = call("GET", "/api/sso/start?port=4567&client_state=Mine1");
  ASSERT_EQ(person.status, 302) << person.body;
  // 60 addresses (named by the local proxy) start 20 sign-ins each, eight
  // requests at a time: more than the server keeps pending.
  constexpr int kAddresses = 60, kEach = 20;
  std::atomic<int> next{0}, redirected{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 8; ++t) {
    senders.emplace_back([&] {
      for (int k = next++; k < kAddresses * kEach; k = next++) {
        const HttpResult r =
            call("GET", "/api/sso/start?port=5000", "", "",
                 {"X-Forwarded-For: 198.51.100." + std::to_string(k % kAddresses)});
        redirected += r.status == 302;
      }
    });
  }
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(redirected.load(), kAddresses * kEach);

  std::string landed, error;
  ASSERT_TRUE(ssotest::browseSignin(person.headers.at("location"), "alice",
                                    server_->url("/api/sso/callback"), landed, error))
      << error;
  const HttpResult page = call("GET", landed);
  const HttpResult confirmed = confirm(page.body, landed, policyOf(page));
  ASSERT_EQ(confirmed.status, 303) << confirmed.body;
  const std::string location = confirmed.headers.at("location");
  EXPECT_EQ(ssotest::queryParam(location, "client_state"), "Mine1");
  const HttpResult handed = collect(location);
  ASSERT_EQ(handed.status, 200) << handed.body;
  EXPECT_EQ(handed.json()["user"], "alice.smith");
}

TEST_F(SigninServer, ConcurrentSigninsEachGetTheirOwnToken) {
  start(false);
  configure();
  constexpr int kEach = 4;
  std::vector<std::future<Json::Value>> results;
  for (int i = 0; i < 2 * kEach; ++i) {
    const std::string login = i % 2 ? "dan" : "carol";
    results.push_back(std::async(std::launch::async, [this, login] {
      const HttpResult confirmed = signIn(login);
      EXPECT_EQ(confirmed.status, 303) << confirmed.body;
      const HttpResult handed = collect(
          confirmed.headers.count("location") ? confirmed.headers.at("location") : std::string());
      EXPECT_EQ(handed.status, 200) << handed.body;
      return handed.json();
    }));
  }
  std::set<std::string> tokens;
  std::map<std::string, std::set<std::string>> usersOf;
  for (int i = 0; i < 2 * kEach; ++i) {
    const Json::Value redeemed = results[i].get();
    const std::string token = redeemed["token"].asString();
    tokens.insert(token);
    usersOf[i % 2 ? "dan" : "carol"].insert(redeemed["user"].asString());
    EXPECT_EQ(call("GET", "/api/me", "", token).json()["name"], redeemed["user"]);
  }
  EXPECT_EQ(tokens.size(), static_cast<std::size_t>(2 * kEach));
  // one user per person, whichever first sign-in won the name
  ASSERT_EQ(usersOf["carol"].size(), 1u);
  ASSERT_EQ(usersOf["dan"].size(), 1u);
  EXPECT_EQ((std::set<std::string>{*usersOf["carol"].begin(), *usersOf["dan"].begin()}),
            (std::set<std::string>{"carol", "carol-2"}));
}

// Saving the provider and saving the mapping each change one part of the same
// document; run at the same moment, neither undoes the other.
TEST_F(SigninServer, ConcurrentProviderAndMappingSavesKeepBothChanges) {
  start(false);
  configure();
  const std::string providerBody = R"({"issuer":")" + fixtureValue("issuer") +
                                   R"(","client_id":")" + fixtureValue("client_id") +
                                   R"(","client_secret":")" + fixtureValue("client_secret") +
                                   R"(","scopes":"openid profile round-)";
  for (int round = 0; round < 8; ++round) {
    const std::string scopes = "round-" + std::to_string(round);
    const std::string role = round % 2 ? "admin" : "publisher";
    auto provider = std::async(std::launch::async, [&] {
      return call("PUT", "/api/sso/config", providerBody + std::to_string(round) + "\"}", admin_)
          .status;
    });
    auto mapping = std::async(std::launch::async, [&] {
      return call("PUT", "/api/sso/mapping",
                  R"({"roles":{"dev":")" + role + R"("},"groups":{"g-eng":"eng"}})", admin_)
          .status;
    });
    ASSERT_EQ(provider.get(), 200) << round;
    ASSERT_EQ(mapping.get(), 200) << round;
    const Json::Value stored = qbserver::readDocument(data_, "sso.json");
    EXPECT_EQ(stored["scopes"].asString(), "openid profile " + scopes) << round;
    EXPECT_EQ(stored["mapping"]["roles"]["dev"].asString(), role)
        << "round " << round << ": the mapping was lost";
  }
}

TEST_F(SigninServer, ASilentProviderDelaysNoOtherRequest) {
  // A socket that takes connections and never answers stands in for the
  // provider.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 64), 0);
  socklen_t length = sizeof addr;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &length);
  start(false);
  const sso::Config config{"http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "qb", "s",
                           "", sso::mappingWithDefaults()};
  ASSERT_TRUE(ssotest::storeSettings(data_, config));

  // More sign-ins waiting on the provider than the server has request
  // threads (and no more than its network threads).
  const unsigned waiting = std::min(std::thread::hardware_concurrency() + 4, 16u);
  std::vector<HttpResult> results(waiting);
  std::atomic<unsigned> finished{0};
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < waiting; ++i) {
    threads.emplace_back([this, i, &results, &finished] {
      results[i] = call("GET", "/api/sso/start?port=4567");
      ++finished;
    });
  }
  // The test takes the provider's side of every connection and never
  // answers: once it holds one per request, every one of them is waiting.
  std::vector<int> held;
  while (held.size() < waiting) {
    pollfd ready{silent, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 60000), 1) << held.size() << " sign-ins reached the provider";
    int connection = ::accept(silent, nullptr, nullptr);
    ASSERT_GE(connection, 0);
    held.push_back(connection);
  }
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(call("GET", i % 2 ? "/api/me" : "/api/sso/status", "", admin_).status, 200);
  }
  EXPECT_EQ(finished.load(), 0u) << "other requests were answered only after the waiting ones";
  for (std::thread& t : threads) t.join();
  // The provider never closed a connection: the discovery time limit ended
  // each waiting sign-in with an answer.
  for (int connection : held) ::close(connection);
  ::close(silent);
  for (const HttpResult& r : results) {
    EXPECT_EQ(r.status, 502) << r.body << r.error;
    EXPECT_EQ(r.errorText(), "identity provider: issuer unreachable") << r.body;
  }
}

}  // namespace
