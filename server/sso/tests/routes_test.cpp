// The sign-in routes as handlers over plain requests, with the stub
// provider as the identity provider and users and tokens on a real data
// directory.
#include "sso/routes.h"

#include <gtest/gtest.h>
#include <qbtest/qbtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <optional>
#include <set>

#include "exchange/http_types.h"
#include "plain_request.h"
#include "records/tokens.h"
#include "records/user_records.h"
#include "server_state.h"
#include "signin_browser.h"
#include "sso/json_text.h"
#include "sso/signin_state.h"
#include "sso/store_adapter.h"
#include "stored_settings.h"
#include "stub_provider.h"
#include "token_maker.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Handler = ssotest::SigninHandler;
using ssotest::headerOf;

// Parses a reply or file for comparison. Text that does not parse fails the test with the text
// shown, but as an EXPECT, so the caller goes on with the value it got back.
Json::Value json(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(sso::parseJson(text, v)) << text;
  return v;
}

// Searches for the first "name=" in the text, so it works on a form body such as the token request
// as well as on a URL. The value comes back still percent-encoded, which is why expected addresses
// below are written with %3A and %2F. Without a following '&', find gives npos, the length becomes
// huge, and substr stops at the end of the text. A missing name gives an empty string.
std::string queryItem(const std::string& url, const std::string& name) {
  const std::size_t at = url.find(name + "=");
  if (at == std::string::npos) return {};
  const std::size_t start = at + name.size() + 1;
  return url.substr(start, url.find('&', start) - start);
}

class SsoRoutesTest : public ::testing::Test {
 protected:
  // The record folders must exist before the users are written into them, and the users before
  // their tokens. dir_ is declared ahead of core_, so its path is ready when core_ is built from
  // it.
  SsoRoutesTest() : dir_("sso-routes"), core_(dir_.path(), {}) {
    core_.paths.createRecordFolders();
    for (const auto& [name, role] : {std::pair{"root", "admin"}, std::pair{"mel", "member"}}) {
      server::NewUser user;
      user.name = name;
      user.role = role;
      server::createUser(core_, user);
    }
    adminToken_ = server::createToken(core_, "root-t", "root");
    memberToken_ = server::createToken(core_, "mel-t", "mel");
  }

  // The memory the pending sign-ins may hold; 0: the service's own bound.
  std::size_t pendingBytes_ = 0;

  // Builds the service on the first call and keeps it for the rest of the test. pendingBytes_ and
  // timeLimit_ are copied at that moment, so a test must set them before its first request; a
  // later change has no effect.
  sso::SigninService& service() {
    if (!service_) {
      sso::SigninServiceOptions options;
      options.provider.runner = threads_.runner();
      // A thread per call: as many may wait as the tests start.
      options.provider.maxCallsInFlight = 1000;
      options.provider.discoveryTimeLimit = timeLimit_;
      options.provider.keysTimeLimit = timeLimit_;
      options.provider.tokenTimeLimit = timeLimit_;
      // Read at each call, unlike the limits above, so a test can move the service's time after it
      // was built. now_ is atomic because threads of the runner may read it while the test thread
      // writes it.
      options.provider.clock = [this] { return now_.load(); };
      // Zero leaves the option at its default instead of setting a bound of no bytes.
      if (pendingBytes_ > 0) options.signins.maxPendingBytes = pendingBytes_;
      service_ = std::make_unique<sso::SigninService>(*core_.signinStore, options);
    }
    return *service_;
  }

  // The default peer is not on loopback, so forwarded headers on such a request do not choose the
  // address of the server: tests that need them set peerAddress themselves. The host given here is
  // what redirect addresses and the confirmation page show. An empty token leaves the
  // authorization header out altogether, which is the case of a caller who is not signed in.
  ssotest::PlainRequest request(const std::string& method,
                                std::map<std::string, std::string> query = {},
                                const std::string& body = "", const std::string& token = "") {
    ssotest::PlainRequest r;
    r.method = method;
    r.query = std::move(query);
    r.body = body;
    r.peerAddress = "192.0.2.7";
    r.headers["host"] = "qb.example:8080";
    if (!token.empty()) r.headers["authorization"] = "Bearer " + token;
    return r;
  }

  // Turns a handler that answers through a callback into a plain call. Status 0 stands for no
  // answer in time; it fails the test without ending it, so the caller's own checks fail as well.
  server::Response call(Handler handler, const ssotest::PlainRequest& r) {
    server::Response reply = ssotest::serve(service(), handler, r);
    EXPECT_NE(reply.status, 0) << "no answer within 30 s";
    return reply;
  }

  Json::Value body(const server::Response& reply) { return json(reply.body); }

  // Makes the stub a usable provider and writes the settings straight to the data directory,
  // without the admin route. The issuer in the discovery document must be the stub's own address,
  // the same as in the settings. An ASSERT that fails here leaves this helper but not the test
  // that called it.
  void configureStub() {
    stub_.answer("/.well-known/openid-configuration", 200,
                 R"({"issuer":")" + stub_.base() + R"(","authorization_endpoint":")" +
                     stub_.base() + R"(/auth","token_endpoint":")" + stub_.base() +
                     R"(/token","jwks_uri":")" + stub_.base() + R"(/jwks"})");
    sso::Config config{stub_.base(), "qb", "s3cret", "", sso::mappingWithDefaults()};
    ASSERT_TRUE(ssotest::storeSettings(dir_.path(), config));
  }

  // Members are destroyed in reverse order, so the order here matters: service_ goes first, while
  // the clock, the threads, the stub, the server state and the directory it works with still
  // exist. A member the service uses belongs above service_.
  qbtest::TempDir dir_;
  server::ServerState core_;
  ssotest::StubProvider stub_;
  ssotest::ThreadRunner threads_;
  std::chrono::milliseconds timeLimit_{10000};
  // A clock that stands still until a test adds to it, so the age of the cached keys is exact and
  // does not depend on how fast the test runs.
  std::atomic<std::chrono::steady_clock::time_point> now_{std::chrono::steady_clock::time_point{} +
                                                          std::chrono::hours(5)};
  std::unique_ptr<sso::SigninService> service_;
  std::string adminToken_, memberToken_;
};

// Goes through the admin routes with no settings stored. Reading answers "configured": false and
// the default mapping, setting a mapping is a 409 conflict because it has no provider to belong
// to, and forgetting a provider that is not there still succeeds.
TEST_F(SsoRoutesTest, AdministrationWithoutAProvider) {
  using S = sso::SigninService;
  server::Response r = call(&S::handleGetSsoConfig, request("GET", {}, "", adminToken_));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body(r), json(R"({"schema_version":1,"configured":false})"));
  r = call(&S::handleGetSsoMapping, request("GET", {}, "", adminToken_));
  EXPECT_EQ(body(r)["configured"], false);
  EXPECT_EQ(body(r)["mapping"], sso::mappingWithDefaults());
  r = call(&S::handleSetSsoMapping, request("PUT", {}, "{}", adminToken_));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(body(r)["error"], "set the provider first (PUT /api/sso/config)");
  r = call(&S::handleSsoConfigTest, request("POST", {}, "{}", adminToken_));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body(r)["error"], "SSO is not configured");
  r = call(&S::handleForgetSsoConfig, request("DELETE", {}, "", adminToken_));
  EXPECT_EQ(body(r), json(R"({"schema_version":1,"configured":false})"));
  // A member's token, an unknown token and no token at all get the same 403 and the same text, so
  // the answer does not tell a caller which of the three it was.
  for (Handler h : {&S::handleGetSsoConfig, &S::handleGetSsoMapping}) {
    for (const std::string& token : {memberToken_, std::string("nope"), std::string()}) {
      r = call(h, request("GET", {}, "", token));
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(body(r)["error"], "this operation requires the admin role");
    }
  }
  // The bodies fail at successive checks. "[1]" is valid JSON but not an object, and counts as no
  // JSON body. The http issuer is not on localhost and fails on its scheme. The last body passes
  // that check and is told of the missing secret rather than of a failed discovery.
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"", "JSON body required"},
      {"{oops", "JSON body required"},
      {"[1]", "JSON body required"},
      {R"({"issuer":"http://id.example.com","client_id":"a","client_secret":"b"})",
       "issuer must be an https:// URL (http:// only for localhost)"},
      {R"({"issuer":"https://id.example.com","client_id":"a"})", "client_secret is required"}};
  for (const Case& c : cases) {
    r = call(&S::handleSetSsoConfig, request("PUT", {}, c.body, adminToken_));
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(body(r)["error"], c.error) << c.body;
  }
}

TEST_F(SsoRoutesTest, SetsTestsAndForgetsTheProvider) {
  using S = sso::SigninService;
  // Must be in place before the PUT below: saving a provider reads its discovery document first,
  // and the authorization_endpoint in the reply comes from there.
  stub_.answer("/.well-known/openid-configuration", 200,
               R"({"issuer":")" + stub_.base() + R"(","authorization_endpoint":")" + stub_.base() +
                   R"(/auth","token_endpoint":")" + stub_.base() + R"(/token","jwks_uri":")" +
                   stub_.base() + R"(/jwks"})");
  const std::string input =
      R"({"issuer":")" + stub_.base() +
      R"(","client_id":"qb","client_secret":"v3ry-s3cret","scopes":"openid groups"})";
  server::Response r = call(&S::handleSetSsoConfig, request("PUT", {}, input, adminToken_));
  ASSERT_EQ(r.status, 200) << r.body;
  // The version appears bare in the body and in double quotes in the ETag header, as HTTP requires
  // of an entity tag.
  const std::string version = body(r)["etag"].asString();
  EXPECT_EQ(headerOf(r, "ETag"), "\"" + version + "\"");
  // Compares the whole document, so a field added to the reply, the secret above all, fails here.
  // The reply says only that a secret is set.
  EXPECT_EQ(body(r), json(R"({"schema_version":1,"configured":true,"issuer":")" + stub_.base() +
                          R"(","client_id":"qb","secret_set":true,"authorization_endpoint":")" +
                          stub_.base() + R"(/auth","etag":")" + version + R"("})"));
  // The settings include the client secret, so the file must be readable and writable by its owner
  // alone. The mask 0777 drops the file type bits from st_mode before the comparison.
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "sso.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // the mapping needs existing groups and marks them as managed
  qbtest::writeFile(dir_ / "groups/team-x.json", R"({"name":"team-x","channels":[]})");
  // qa starts out marked as managed though no mapping names it. The first mapping that is accepted
  // must clear that mark, which shows that a PUT settles the groups left out as well as the groups
  // named.
  qbtest::writeFile(dir_ / "groups/qa.json", R"({"name":"qa","channels":[],"sso_managed":true})");
  r = call(&S::handleSetSsoMapping,
           request("PUT", {}, R"({"groups":{"a":"team-x","b":"team-y"}})", adminToken_));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(body(r)["error"], "group 'team-y' does not exist");
  // team-x exists and is named in the same request as the missing team-y, yet stays unmarked: a
  // mapping that is refused changes no group on the way.
  EXPECT_EQ(json(qbtest::readFile(dir_ / "groups/team-x.json")).isMember("sso_managed"), false);
  // Two groups of the provider may lead to the same group here: both a and b map to team-x, which
  // is then marked once.
  r = call(
      &S::handleSetSsoMapping,
      request("PUT", {}, R"({"default_role":"publisher","groups":{"a":"team-x","b":"team-x"}})",
              adminToken_));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r)["mapping"]["default_role"], "publisher");
  EXPECT_EQ(json(qbtest::readFile(dir_ / "groups/team-x.json"))["sso_managed"], true);
  EXPECT_EQ(json(qbtest::readFile(dir_ / "groups/qa.json"))["sso_managed"], false);
  r = call(&S::handleSetSsoMapping, request("PUT", {}, R"({"roles":{"x":"boss"}})", adminToken_));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body(r)["error"], "roles.x must map to admin, publisher or member");

  // a new PUT of the provider keeps the mapping; GET never shows the secret
  r = call(&S::handleSetSsoConfig, request("PUT", {}, input, adminToken_));
  ASSERT_EQ(r.status, 200);
  r = call(&S::handleGetSsoConfig, request("GET", {}, "", adminToken_));
  EXPECT_EQ(body(r)["secret_set"], true);
  EXPECT_EQ(body(r)["scopes"], "openid groups");
  EXPECT_EQ(body(r)["mapping"]["groups"], json(R"({"a":"team-x","b":"team-x"})"));
  // Searches the raw text rather than a field, so the secret is found wherever it might turn up in
  // the reply.
  EXPECT_EQ(r.body.find("v3ry-s3cret"), std::string::npos);
  // An empty mapping names no group, so team-x goes back to unmanaged. The mark is written as
  // false and not removed.
  r = call(&S::handleSetSsoMapping, request("PUT", {}, "{}", adminToken_));
  EXPECT_EQ(json(qbtest::readFile(dir_ / "groups/team-x.json"))["sso_managed"], false);

  // An empty body tests the stored provider. A body with an issuer, as in the next request, tests
  // that address instead; http is accepted there because the host is localhost, so the failure
  // comes from the connection and not from the check of the scheme.
  r = call(&S::handleSsoConfigTest, request("POST", {}, "", adminToken_));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r)["jwks_uri"], stub_.base() + "/jwks");
  EXPECT_EQ(body(r)["ok"], true);
  r = call(&S::handleSsoConfigTest,
           request("POST", {}, R"({"issuer":"http://localhost:1/"})", adminToken_));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body(r)["error"], "issuer unreachable");

  // a provider whose discovery fails is not saved
  const std::string before = qbtest::readFile(dir_ / "sso.json");
  stub_.answer("/.well-known/openid-configuration", 404, "");
  r = call(&S::handleSetSsoConfig,
           request("PUT", {},
                   R"({"issuer":")" + stub_.base() + R"(/x","client_id":"z","client_secret":"y"})",
                   adminToken_));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body(r)["error"], "discovery document: HTTP 404");
  EXPECT_EQ(qbtest::readFile(dir_ / "sso.json"), before);

  r = call(&S::handleForgetSsoConfig, request("DELETE", {}, "", adminToken_));
  EXPECT_EQ(body(r)["configured"], false);
  EXPECT_FALSE(fs::exists(dir_ / "sso.json"));
}

// The first requests run with no provider stored. The status route needs no token and answers
// "enabled": false, while a start is a 404.
TEST_F(SsoRoutesTest, StartChecksItsInputs) {
  using S = sso::SigninService;
  server::Response r = call(&S::handleSsoStatus, request("GET"));
  EXPECT_EQ(body(r), json(R"({"schema_version":1,"enabled":false})"));
  r = call(&S::handleSsoStart, request("GET", {{"port", "4000"}}));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(body(r)["error"], "single sign-on is not set up on this server");
  // The service was already built by the requests above, so this also shows that settings written
  // to the directory later take effect without a new service.
  configureStub();
  EXPECT_EQ(body(call(&S::handleSsoStatus, request("GET")))["enabled"], true);
  // The ports lie on both sides of each limit: 1023 and 65536 are refused, 1024 and 65535
  // accepted. 99999999999 does not fit 32 bits and must be refused rather than wrap round into the
  // range. Of " +8080abc" the leading number counts, while "abc" has none. A client_state that is
  // left out is fine, but one that is present and empty is refused, and its length is tried at 128
  // and 129.
  struct Case {
    std::map<std::string, std::string> query;
    int status;
    const char* error;
  } cases[] = {
      {{}, 400, "port must be the client's loopback port (1024..65535)"},
      {{{"port", "1023"}}, 400, "port must be the client's loopback port (1024..65535)"},
      {{{"port", "65536"}}, 400, "port must be the client's loopback port (1024..65535)"},
      {{{"port", "abc"}}, 400, "port must be the client's loopback port (1024..65535)"},
      {{{"port", "99999999999"}}, 400, "port must be the client's loopback port (1024..65535)"},
      {{{"port", "1024"}}, 302, ""},
      {{{"port", "65535"}}, 302, ""},
      {{{"port", " +8080abc"}}, 302, ""},
      {{{"port", "2000"}, {"client_state", ""}},
       400,
       "client_state must be 1..128 letters and digits"},
      {{{"port", "2000"}, {"client_state", "a-b"}},
       400,
       "client_state must be 1..128 letters and digits"},
      {{{"port", "2000"}, {"client_state", std::string(129, 'a')}},
       400,
       "client_state must be 1..128 letters and digits"},
      {{{"port", "2000"}, {"client_state", std::string(128, 'a')}}, 302, ""},
  };
  for (const Case& c : cases) {
    r = call(&S::handleSsoStart, request("GET", c.query));
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 302) {
      EXPECT_EQ(headerOf(r, "Cache-Control"), "no-store");
      // rfind with position 0 can match only at the very start, so this checks a prefix; the
      // state, nonce and challenge behind it differ from one start to the next.
      EXPECT_EQ(headerOf(r, "Location").rfind(stub_.base() + "/auth?response_type=code&", 0), 0u);
    } else {
      EXPECT_EQ(body(r)["error"], c.error);
    }
  }
}

// When every address of a full table holds one pending sign-in, a start
// from a new address is refused for a while, and nobody's sign-in is lost.
TEST_F(SsoRoutesTest, AStartIsRefusedWhileTheTableIsFullOfOtherPeoplesSignins) {
  using S = sso::SigninService;
  configureStub();
  auto from = [&](const std::string& address) {
    ssotest::PlainRequest r = request("GET", {{"port", "4000"}});
    r.peerAddress = "127.0.0.1";  // a proxy on loopback names the client
    r.headers["x-forwarded-for"] = address;
    return call(&S::handleSsoStart, r);
  };
  // Addresses of one length hold as much each: room for 1,001 of them.
  auto address = [](int n) {
    return "10.1." + std::to_string(100 + n / 150) + "." + std::to_string(100 + n % 150);
  };
  // Has to be set before the first start, which builds the service. The size is that of a sign-in
  // with this length of address and no client_state, just as the starts below send it, so the
  // 1,001 starts from 0 to 1000 fill the table exactly.
  pendingBytes_ = 1001 * sso::SigninState::pendingBytes(address(0), "");
  for (int i = 0; i <= 1000; ++i) {
    const server::Response r = from(address(i));
    ASSERT_EQ(r.status, 302) << i << ": " << r.body;
  }
  // The one start too many. Making room would cost another address its single sign-in, so the
  // newcomer is told to retry after 60 seconds.
  const server::Response refused = from(address(5000));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(body(refused)["error"], "too many sign-ins in progress - retry later");
  EXPECT_EQ(headerOf(refused, "Retry-After"), "60");
  // A person who starts again keeps a place of their own.
  EXPECT_EQ(from(address(0)).status, 302);
}

// An IPv6 host is given a whole /64: sign-ins started from its many
// addresses are one client's, and push out only that client's own.
TEST_F(SsoRoutesTest, TheAddressesOfOneIPv6NetworkAreOneClient) {
  using S = sso::SigninService;
  configureStub();
  auto from = [&](const std::string& address) {
    ssotest::PlainRequest r = request("GET", {{"port", "4000"}});
    r.peerAddress = address;
    return call(&S::handleSsoStart, r);
  };
  // Started first, so it is the oldest entry in the table: if room were made simply by age, this
  // sign-in would be the first to go.
  const server::Response person = from("2001:db8:9:9::1");
  ASSERT_EQ(person.status, 302) << person.body;
  for (int i = 1; i <= 1001; ++i) {
    char address[64];
    // The first four groups stay the same, which is the /64; only the host part changes. i = 1
    // gives 2001:db8:1:2:0::2, i = 16 gives 2001:db8:1:2:1::1 and i = 1001 gives
    // 2001:db8:1:2:3e::a. The last group runs from 1 to 10 in hex, so no address repeats.
    std::snprintf(address, sizeof address, "2001:db8:1:2:%x::%x", i / 16, i % 16 + 1);
    const server::Response r = from(address);
    ASSERT_EQ(r.status, 302) << address << ": " << r.body;
  }
  EXPECT_EQ(from("2001:db8:5:5::1").status, 302) << "the table is full of one network's sign-ins";
  sso::PendingLogin pending;
  // Asks the table itself for the state that the provider would send back, so the person's sign-in
  // is checked without going through a callback.
  EXPECT_TRUE(service().signins().takePendingLogin(queryItem(headerOf(person, "Location"), "state"),
                                                   pending))
      << "the person's sign-in was pushed out";
}

TEST_F(SsoRoutesTest, RedirectAddressTrustsForwardedHeadersFromLoopbackOnly) {
  struct Case {
    std::string peer;
    std::map<std::string, std::string> headers;
    bool ok;
    std::string base;
    bool secure = false;  // the request came over the server's own TLS
  } cases[] = {
      // Over the server's own TLS the browser spoke https, whatever the
      // client says; a proxy on this machine says what it was spoken to in.
      {"192.0.2.7", {{"host", "qb.example:8443"}}, true, "https://qb.example:8443", true},
      {"192.0.2.7",
       {{"host", "qb.example:8443"}, {"x-forwarded-proto", "http"}},
       true,
       "https://qb.example:8443",
       true},
      {"127.0.0.1",
       {{"host", "127.0.0.1:8443"}, {"x-forwarded-proto", "http"}},
       true,
       "http://127.0.0.1:8443",
       true},
      {"192.0.2.7", {{"host", "qb.example:8080"}}, true, "http://qb.example:8080"},
      {"192.0.2.7",
       {{"host", "qb.example"},
        {"x-forwarded-proto", "https"},
        {"x-forwarded-host", "evil.example"}},
       true,
       "http://qb.example"},
      {"127.0.0.1",
       {{"host", "127.0.0.1:9"},
        {"x-forwarded-proto", "https"},
        {"x-forwarded-host", "qb.example"}},
       true,
       "https://qb.example"},
      {"::1", {{"host", "[::1]:8080"}}, true, "http://[::1]:8080"},
      {"::ffff:127.0.0.1", {{"host", "h"}, {"x-forwarded-proto", "ftp"}}, false, ""},
      {"192.0.2.7", {{"host", "evil.example/path?x="}}, false, ""},
      {"192.0.2.7", {{"host", "a@b"}}, false, ""},
      {"192.0.2.7", {{"host", "h:80:80"}}, false, ""},
      {"192.0.2.7", {}, false, ""},
  };
  for (const Case& c : cases) {
    ssotest::PlainRequest r;
    r.peerAddress = c.peer;
    r.headers = c.headers;
    r.secure = c.secure;
    std::string base;
    EXPECT_EQ(sso::externalBaseUrl(r.toRequest(), base), c.ok) << c.peer;
    if (c.ok) {
      EXPECT_EQ(base, c.base);
    }
  }
  // The same rules once more through the start route, where a host that gives no base address ends
  // as a 400 and a good one shows up in the redirect_uri sent to the provider.
  configureStub();
  ssotest::PlainRequest r = request("GET", {{"port", "2000"}});
  r.headers["host"] = "bad host";
  server::Response reply = call(&sso::SigninService::handleSsoStart, r);
  EXPECT_EQ(reply.status, 400);
  r.headers["host"] = "qb.example";
  r.headers["x-forwarded-proto"] = "https";
  r.peerAddress = "127.0.0.1";
  reply = call(&sso::SigninService::handleSsoStart, r);
  // The peer is now on loopback and names a scheme but no forwarded host, so https is joined to
  // the plain Host header.
  EXPECT_EQ(queryItem(headerOf(reply, "Location"), "redirect_uri"),
            "https%3A%2F%2Fqb.example%2Fapi%2Fsso%2Fcallback");
  // The server's own TLS: the provider is told the https address.
  r.headers = {{"host", "qb.example:8443"}};
  r.peerAddress = "192.0.2.7";
  r.secure = true;
  reply = call(&sso::SigninService::handleSsoStart, r);
  EXPECT_EQ(queryItem(headerOf(reply, "Location"), "redirect_uri"),
            "https%3A%2F%2Fqb.example%3A8443%2Fapi%2Fsso%2Fcallback");
}

// Uses the server's own request and callback types in place of the plain request of the other
// tests, so the target string has to be split by the real code. The query item the route does not
// know must not disturb it.
TEST_F(SsoRoutesTest, ServesFromTheServersRequestAndAnswer) {
  configureStub();
  server::Request::Parts parts;
  parts.method = "GET";
  parts.target = "/api/sso/start?port=4000&client_state=Ab1&ignored=1";
  parts.headers = {{"host", "qb.example:81"}, {"x-forwarded-proto", "https"}};
  parts.peerAddress = "203.0.113.9";
  // The handler may answer from another thread. The promise carries the answer back to the test,
  // which waits at most 30 seconds for it.
  std::promise<server::Response> answered;
  service().handleSsoStart(server::Request(parts),
                           [&](server::Response r) { answered.set_value(r); });
  auto future = answered.get_future();
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  const server::Response response = future.get();
  EXPECT_EQ(response.status, 302);
  std::string location;
  for (const auto& [name, value] : response.headers) {
    if (name == "Location") location = value;
  }
  // a peer that is not on loopback does not choose the scheme
  EXPECT_EQ(queryItem(location, "redirect_uri"),
            "http%3A%2F%2Fqb.example%3A81%2Fapi%2Fsso%2Fcallback");

  parts.method = "POST";
  parts.target = "/api/sso/handoff?code=nothing";
  std::promise<server::Response> refused;
  // The body "{}" is valid but has no code, so the code is taken from the query. It was not issued
  // by this server, hence the 404.
  service().handleSsoHandoff(server::Request(parts, "{}"),
                             [&](server::Response r) { refused.set_value(r); });
  const server::Response notFound = refused.get_future().get();
  EXPECT_EQ(notFound.status, 404);
  EXPECT_EQ(notFound.contentType, "application/json; charset=utf-8");
  EXPECT_EQ(json(notFound.body)["error"], "unknown or expired handoff code");
}

// The body is well-formed, with 5,000 arrays opened and closed again, so it is the depth alone
// that refuses it. It gets a message of its own and does not fall back to the query, unlike the
// short "[[[" below, which is merely not JSON.
TEST_F(SsoRoutesTest, AHandoffBodyNestedTooDeepIsRefused) {
  const std::string deep = R"({"code":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  server::Response r = call(&sso::SigninService::handleSsoHandoff, request("POST", {}, deep));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body(r)["error"], "JSON body nested too deep");
  // Any other body that is not JSON still falls back to the query.
  r = call(&sso::SigninService::handleSsoHandoff, request("POST", {{"code", "x"}}, "[[["));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(body(r)["error"], "unknown or expired handoff code");
}

TEST(SsoMessagePage, IsOneEscapedDocument) {
  // The arguments hold the five characters that matter in HTML: & in the title, and <, >, ' and "
  // in the text. The title goes into the page twice, in <title> and in <h2>, and must be escaped
  // in both places.
  const server::Response page = sso::ssoMessagePage(400, "A & B", "<script>'x'\"</script>");
  EXPECT_EQ(page.status, 400);
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
  EXPECT_EQ(page.body,
            "<!doctype html><meta charset=utf-8><title>A &amp; B</title><body "
            "style='font-family:system-ui;background:#060a14;color:#dce7f5;display:grid;"
            "place-items:center;height:100vh;margin:0'><div style='text-align:center'><h2>A "
            "&amp; B</h2><p>&lt;script&gt;&#39;x&#39;&quot;&lt;/script&gt;</p></div>");
}

// Adds the steps of a whole sign-in to the routes fixture. The order is start(), provide(),
// callback(), confirm(), then the handoff. provide() needs the URL from start(), because the ID
// token must repeat the nonce of that very sign-in, and it must run before callback(), which is
// when the server asks the stub for the token and, if needed, the keys.
class SsoCallbackTest : public SsoRoutesTest {
 protected:
  // The keys are made once and shared by the tests of this suite, which only sign and publish with
  // them. Their ids differ, so a token signed with one cannot find its key in a set that holds the
  // other.
  static void SetUpTestSuite() {
    keyDir_ = new qbtest::TempDir("sso-keys");
    key_ = new ssotest::TestKey(keyDir_->path(), "k", "kid-1");
    rotated_ = new ssotest::TestKey(keyDir_->path(), "k2", "kid-2");
  }
  static void TearDownTestSuite() {
    // The directory goes last, since both keys were made in it.
    delete rotated_;
    delete key_;
    delete keyDir_;
  }

  // Starts a sign-in and returns the authorization URL.
  std::string start(const std::string& clientState = "") {
    std::map<std::string, std::string> query{{"port", "4711"}};
    // An empty client state is left out of the query, because the route refuses one that is
    // present but empty.
    if (!clientState.empty()) query["client_state"] = clientState;
    const server::Response r = call(&sso::SigninService::handleSsoStart, request("GET", query));
    EXPECT_EQ(r.status, 302) << r.body;
    return headerOf(r, "Location");
  }

  // The provider's answers for a sign-in that asked with url.
  void provide(const std::string& url, const std::string& extraClaims = "",
               const std::string& nonce = "") {
    stub_.answer("/jwks", 200, R"({"keys":[)" + key_->jwkJson().toStyledString() + "]}");
    // aud is a list with the client's id among others, and exp lies at the start of the year 2100,
    // so the token does not expire during a run. extraClaims begins with a comma and comes last:
    // when it repeats a name, as the audience and subject cases do, the later value is the one
    // that counts.
    const std::string claims =
        R"({"iss":")" + stub_.base() +
        R"(","aud":["qb","other"],"exp":4102444800,"sub":"p-1","preferred_username":"pia","nonce":")" +
        (nonce.empty() ? queryItem(url, "nonce") : nonce) + "\"" + extraClaims + "}";
    stub_.answer(
        "/token", 200,
        R"({"id_token":")" + key_->sign(R"({"alg":"RS256","kid":"kid-1"})", claims) + "\"}");
  }

  server::Response callback(const std::string& url, const std::string& code = "the-code") {
    // Plays the provider's redirect back to the server. The state ties the callback to its start;
    // the code may be anything, as the stub answers /token the same way whatever it is sent.
    return call(&sso::SigninService::handleSsoCallback,
                request("GET", {{"state", queryItem(url, "state")}, {"code", code}}));
  }

  // The headers of a click of the person on the server's own page, as a
  // browser sends it under the page's own Referrer-Policy.
  static std::map<std::string, std::string> click(const server::Response& page = {}) {
    // The policy of the page shown decides what origin a browser reports for the form, so it is
    // read from the page itself. A page with a different Referrer-Policy would give different
    // headers here.
    std::map<std::string, std::string> headers;
    for (const std::string& line : ssotest::formHeaders(
             "http://qb.example:8080/api/sso/callback?state=s&code=c",
             headerOf(page, "Referrer-Policy"), "http://qb.example:8080/api/sso/confirm")) {
      // Splits a "Name: value" line. Names are put in lower case because the requests of these
      // tests use lower-case header names as keys, and the + 2 skips the colon and the space.
      // tolower needs an unsigned char, as a negative value is undefined for it.
      std::string name = line.substr(0, line.find(':'));
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      headers[name] = line.substr(line.find(':') + 2);
    }
    return headers;
  }

  // The confirmation of the sign-in of a confirmation page, sent with the
  // headers given, or with a browser's for the person's click on it.
  server::Response confirm(const server::Response& page,
                           std::optional<std::map<std::string, std::string>> headers = {}) {
    ssotest::PlainRequest r = request("POST", {}, "confirmation=" + confirmationCode(page.body));
    r.path = "/api/sso/confirm";
    // No argument means the headers of a real click. An empty map is a different thing: it is a
    // value, so value_or keeps it and the request goes out without a browser's headers.
    for (const auto& [name, value] : headers.value_or(click(page))) r.headers[name] = value;
    // This handler returns its answer directly, so no wait through call() is needed.
    return service().handleSsoConfirm(r.toRequest());
  }

  // Reads the hidden field of the form, up to the closing quote. A page without it gives an empty
  // code, which the server then refuses as unknown.
  static std::string confirmationCode(const std::string& page) {
    const std::string before = "name=\"confirmation\" value=\"";
    const std::size_t at = page.find(before);
    if (at == std::string::npos) return {};
    const std::size_t start = at + before.size();
    return page.substr(start, page.find('"', start) - start);
  }

  // The callback of a sign-in and the person's confirmation on its page.
  server::Response signIn(const std::string& url) {
    // The status is an EXPECT, so after a failed callback the confirmation is still sent, with an
    // empty code, and fails in its turn.
    const server::Response page = callback(url);
    EXPECT_EQ(page.status, 200) << page.body;
    return confirm(page);
  }

  static qbtest::TempDir* keyDir_;
  static ssotest::TestKey* key_;
  static ssotest::TestKey* rotated_;
};
qbtest::TempDir* SsoCallbackTest::keyDir_ = nullptr;
ssotest::TestKey* SsoCallbackTest::key_ = nullptr;
ssotest::TestKey* SsoCallbackTest::rotated_ = nullptr;

// The clock stands still for the first two sign-ins: the first fetches the key set, the second
// uses the cached one. A token with an unknown key id may cause a new fetch only once the last is
// 60 seconds old, so tokens with made-up ids cannot make the server call the provider over and
// over.
TEST_F(SsoCallbackTest, AnUnknownKeyIdRefreshesTheKeysAtMostOncePerMinute) {
  configureStub();
  std::string url = start();
  provide(url);
  ASSERT_EQ(callback(url).status, 200);
  EXPECT_EQ(stub_.count("/jwks"), 1);
  url = start();
  provide(url);
  ASSERT_EQ(callback(url).status, 200);
  EXPECT_EQ(stub_.count("/jwks"), 1);  // the cached set holds the token's key

  // The provider rotates its key. Within the minute the set is not fetched
  // again, and the cached set does not verify the new token.
  auto provideRotated = [&](const std::string& u) {
    // Replaces the published set, so kid-1 is gone and only kid-2 is left. The aud claim is a
    // plain string here where provide() sends a list: both forms are accepted.
    stub_.answer("/jwks", 200, R"({"keys":[)" + rotated_->jwkJson().toStyledString() + "]}");
    const std::string claims = R"({"iss":")" + stub_.base() +
                               R"(","aud":"qb","exp":4102444800,"sub":"p-1","nonce":")" +
                               queryItem(u, "nonce") + "\"}";
    stub_.answer(
        "/token", 200,
        R"({"id_token":")" + rotated_->sign(R"({"alg":"RS256","kid":"kid-2"})", claims) + "\"}");
  };
  // The set was fetched 59 seconds ago, one short of the minute: kid-2 is not in it, no fetch
  // follows, and the sign-in fails with 401.
  now_ = now_.load() + 59s;
  url = start();
  provideRotated(url);
  server::Response r = callback(url);
  EXPECT_EQ(r.status, 401);
  EXPECT_NE(r.body.find("<p>token signature invalid (kid kid-2)</p>"), std::string::npos) << r.body;
  EXPECT_EQ(stub_.count("/jwks"), 1);
  // Now exactly 60 seconds: the set may be fetched again, the count goes to 2 and kid-2 verifies.
  // The sign-in has to start anew, because the state of the failed one is used up.
  now_ = now_.load() + 1s;
  url = start();
  provideRotated(url);
  r = callback(url);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(stub_.count("/jwks"), 2);
}

// Follows one sign-in from start to handoff, then repeats the steps that must not work twice or
// must not make anything twice.
TEST_F(SsoCallbackTest, SignsInAndHandsTheResultOverOnce) {
  configureStub();
  const std::string url = start("cs42");
  provide(url);
  // The callback makes nothing yet: it asks the person to confirm, on a
  // page that names the account and the port and that no other page may
  // frame.
  const std::size_t usersBefore = core_.docs.list(core_.paths.users()).size();
  const server::Response page = callback(url);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<h2>Confirm sign-in</h2><p>Sign in to <b>qb.example:8080</b> as "
                           "<b>pia</b> and hand the sign-in to the Quillbeck client on this "
                           "computer that waits at <b>127.0.0.1:4711</b>?</p>"),
            std::string::npos)
      << page.body;
  EXPECT_EQ(confirmationCode(page.body).size(), 32u) << page.body;
  // The form works without script, so the page needs none.
  EXPECT_EQ(page.body.find("<script"), std::string::npos);
  EXPECT_EQ(headerOf(page, "Cache-Control"), "no-store");
  EXPECT_EQ(headerOf(page, "X-Frame-Options"), "DENY");
  EXPECT_NE(headerOf(page, "Content-Security-Policy").find("frame-ancestors 'none'"),
            std::string::npos);
  EXPECT_EQ(core_.docs.list(core_.paths.users()).size(), usersBefore);
  EXPECT_EQ(page.body.find("handoff"), std::string::npos);

  const server::Response r = confirm(page);
  // 303 makes the browser follow with a GET, so the confirmation form is not posted on to the
  // client's port.
  ASSERT_EQ(r.status, 303) << r.body;
  EXPECT_EQ(headerOf(r, "Cache-Control"), "no-store");
  const std::string location = headerOf(r, "Location");
  ASSERT_EQ(location.rfind("http://127.0.0.1:4711/?handoff=", 0), 0u) << location;
  const std::string code = queryItem(location, "handoff");
  EXPECT_EQ(code.size(), 32u);
  EXPECT_EQ(queryItem(location, "client_state"), "cs42");
  // the token request carried the verifier that matches the challenge
  const auto requests = stub_.requests();
  // The stub's log holds the discovery and key requests as well, so the token request is looked up
  // by its target.
  const auto token =
      std::find_if(requests.begin(), requests.end(),
                   [](const ssotest::StubRequest& q) { return q.target == "/token"; });
  ASSERT_NE(token, requests.end());
  EXPECT_NE(
      token->body.find("&redirect_uri=http%3A%2F%2Fqb.example%3A8080%2Fapi%2Fsso%2Fcallback&"),
      std::string::npos);
  // Hashes the verifier from the token request again and compares it with the challenge in the
  // authorization URL. The provider makes the same comparison, and would refuse the code if the
  // two came from different sign-ins.
  EXPECT_EQ(sso::codeChallenge(queryItem(token->body, "code_verifier")),
            queryItem(url, "code_challenge"));

  server::Response h = call(&sso::SigninService::handleSsoHandoff,
                            request("POST", {}, R"({"code":")" + code + "\"}"));
  ASSERT_EQ(h.status, 200);
  const Json::Value redeemed = body(h);
  EXPECT_EQ(redeemed["user"], "pia");
  EXPECT_EQ(redeemed["role"], "member");
  // Signs in with the token handed over, which proves that it was stored and belongs to pia, not
  // just that the reply has a field of that name.
  EXPECT_EQ(server::authenticateToken(core_, redeemed["token"].asString())["name"], "pia");
  h = call(&sso::SigninService::handleSsoHandoff,
           request("POST", {}, R"({"code":")" + code + "\"}"));
  EXPECT_EQ(h.status, 404);
  EXPECT_EQ(body(h)["error"], "unknown or expired handoff code");
  // the confirmation sent again leads to the same handoff, now taken, and
  // makes nothing new
  const std::size_t tokens = core_.docs.list(core_.paths.tokens()).size();
  const server::Response again = confirm(page);
  EXPECT_EQ(again.status, 303) << again.body;
  EXPECT_EQ(headerOf(again, "Location"), location);
  EXPECT_EQ(core_.docs.list(core_.paths.tokens()).size(), tokens);
  // the state worked once
  const server::Response replay = callback(url);
  EXPECT_EQ(replay.status, 400);
  EXPECT_NE(
      replay.body.find("<h2>Sign-in expired</h2><p>Start again from the Quillbeck client.</p>"),
      std::string::npos);

  // the code in the query, and a body whose code is not a string
  for (const std::string& bodyText : {std::string(), std::string(R"({"code":5})")}) {
    const std::string again = start();
    provide(again);
    const std::string location = headerOf(signIn(again), "Location");
    const std::string c = queryItem(location, "handoff");
    EXPECT_EQ(queryItem(location, "client_state"), "");
    h = call(&sso::SigninService::handleSsoHandoff, request("POST", {{"code", c}}, bodyText));
    EXPECT_EQ(h.status, 200) << bodyText;
  }
}

TEST_F(SsoCallbackTest, ShowsEachFailureAsAPage) {
  // no provider, no pending sign-in: the state check comes first
  server::Response r =
      call(&sso::SigninService::handleSsoCallback, request("GET", {{"state", "s"}, {"code", "c"}}));
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("<title>Sign-in expired</title>"), std::string::npos);
  configureStub();
  std::string url = start();
  // the provider's error wins, is escaped, and leaves the pending sign-in
  r = call(&sso::SigninService::handleSsoCallback,
           request("GET", {{"state", queryItem(url, "state")},
                           {"code", "c"},
                           {"error", "access_denied"},
                           {"error_description", "<b>no</b>"}}));
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("<p>access_denied: &lt;b&gt;no&lt;/b&gt;</p>"), std::string::npos);
  r = call(&sso::SigninService::handleSsoCallback, request("GET", {{"error", "access_denied"}}));
  EXPECT_NE(r.body.find("<p>access_denied: </p>"), std::string::npos);
  // Removes the settings behind the service's back, in the middle of a sign-in. The same URL is
  // used as in the refused callback above, so reaching the provider check also shows that its
  // state was still pending.
  fs::remove(dir_ / "sso.json");
  r = callback(url);  // still pending, but the provider was forgotten meanwhile
  EXPECT_EQ(r.status, 404);
  EXPECT_NE(r.body.find("<h2>Sign-in unavailable</h2><p>SSO is not configured</p>"),
            std::string::npos);
  configureStub();

  // arrange sets the stub up for the URL of a fresh start. The statuses tell the failures apart:
  // 502 for trouble at the provider, 401 for a token that is not accepted, 403 for a token without
  // a person in it. The texts are compared as they appear in the page, after escaping. The order
  // counts, because the cases that call provide() later on leave a key set in the cache.
  struct Case {
    std::string name;
    std::function<void(const std::string& url)> arrange;
    int status;
    std::string title;
    std::string text;
  } cases[] = {
      {"token refused",
       [&](const std::string&) { stub_.answer("/token", 400, R"({"error":"invalid_grant"})"); },
       502, "Sign-in failed", "token exchange failed: invalid_grant "},
      // before any key set was fetched, so nothing is cached yet
      {"no keys",
       [&](const std::string& u) {
         provide(u);
         stub_.answer("/jwks", 500, "");
       },
       502, "Identity provider unreachable", "could not fetch the provider&#39;s keys"},
      {"wrong nonce", [&](const std::string& u) { provide(u, "", "not-the-nonce"); }, 401,
       "Sign-in rejected", "token nonce mismatch"},
      {"wrong audience", [&](const std::string& u) { provide(u, R"(,"aud":"someone-else")"); }, 401,
       "Sign-in rejected", "token audience mismatch"},
      {"no subject", [&](const std::string& u) { provide(u, R"(,"sub":"")"); }, 403,
       "Sign-in refused", "token has no subject"},
      {"header nested too deep",
       [&](const std::string&) {
         // Well-formed JSON with kid nested 5,000 deep. The token is refused at its header, so its
         // empty claims and its signature do not come into it.
         const std::string header =
             R"({"alg":"RS256","kid":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
         stub_.answer("/token", 200,
                      R"({"id_token":")" + ssotest::rawToken(header, "{}", "c2ln") + "\"}");
       },
       401, "Sign-in rejected", "bad token header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    url = start();
    c.arrange(url);
    r = callback(url);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find("<h2>" + c.title + "</h2><p>" + c.text + "</p>"), std::string::npos)
        << r.body;
  }
  // a disabled user is refused with the 403 page: at the callback, and at
  // the confirmation of a page shown before the account was disabled
  url = start();
  provide(url);
  // A complete sign-in first, since the record users/pia.json does not exist until one is
  // confirmed and could not be disabled before.
  ASSERT_EQ(signIn(url).status, 303);
  url = start();
  provide(url);
  const server::Response shown = callback(url);
  ASSERT_EQ(shown.status, 200) << shown.body;
  core_.docs.change(dir_ / "users/pia.json", [](Json::Value& doc) {
    doc["disabled"] = true;
    return server::Edit::kStore;
  });
  // The page shown earlier is confirmed first, then a new sign-in is tried. The account must be
  // checked at both points: the callback alone would let through a page opened before the account
  // was disabled.
  for (const bool confirmed : {true, false}) {
    if (confirmed) {
      r = confirm(shown);
    } else {
      url = start();
      provide(url);
      r = callback(url);
    }
    EXPECT_EQ(r.status, 403) << confirmed;
    EXPECT_NE(
        r.body.find("<h2>Sign-in refused</h2><p>this account is disabled - ask the admin</p>"),
        std::string::npos)
        << r.body;
  }
}

// A person's double click sends the confirmation twice, and the browser
// follows only the answer to the second: that answer, too, leads the
// browser on to the client with the handoff, which the client redeems once.
// A refusal is the same for every sending.
TEST_F(SsoCallbackTest, ADoubleClickStillReachesTheClient) {
  configureStub();
  std::string url = start();
  provide(url);
  const server::Response page = callback(url);
  ASSERT_EQ(page.status, 200) << page.body;
  // The answer to the first sending is the one a browser drops on a double click, so the second
  // must not be an error: it has to carry the same handoff address.
  const server::Response first = confirm(page);
  const server::Response second = confirm(page);
  ASSERT_EQ(first.status, 303) << first.body;
  ASSERT_EQ(second.status, 303) << second.body;
  EXPECT_EQ(headerOf(second, "Location"), headerOf(first, "Location"));
  const std::string code = queryItem(headerOf(second, "Location"), "handoff");
  auto redeem = [&] {
    return call(&sso::SigninService::handleSsoHandoff,
                request("POST", {}, R"({"code":")" + code + "\"}"))
        .status;
  };
  // Two answers carry the code, but it can still be exchanged for a token only once.
  EXPECT_EQ(redeem(), 200);
  EXPECT_EQ(redeem(), 404);

  // A sign-in refused by the time the person confirms: the account was
  // disabled meanwhile.
  url = start();
  provide(url);
  const server::Response refusedPage = callback(url);
  ASSERT_EQ(refusedPage.status, 200) << refusedPage.body;
  core_.docs.change(dir_ / "users/pia.json", [](Json::Value& doc) {
    doc["disabled"] = true;
    return server::Edit::kStore;
  });
  const server::Response refused = confirm(refusedPage);
  // Sent again after a refusal, the code leads to the same page word for word, not to a message
  // about an expired sign-in that would hide the real reason.
  const server::Response refusedAgain = confirm(refusedPage);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(refusedAgain.status, refused.status) << refusedAgain.body;
  EXPECT_EQ(refusedAgain.body, refused.body);
  EXPECT_EQ(headerOf(refusedAgain, "Location"), "");
}

// The same confirmation sent many times at once goes through once: one
// user, one token, one handoff, to which every sending leads.
TEST_F(SsoCallbackTest, AConfirmationSentManyTimesAtOnceGoesThroughOnce) {
  configureStub();
  const std::string url = start();
  provide(url);
  const server::Response page = callback(url);
  ASSERT_EQ(page.status, 200) << page.body;
  const std::size_t tokensBefore = core_.docs.list(core_.paths.tokens()).size();
  constexpr int kSenders = 8;
  std::vector<std::future<server::Response>> sent;
  for (int i = 0; i < kSenders; ++i) {
    // launch::async gives each sender a thread of its own; the default policy might run them one
    // after another in get(). The service was already built by callback() above, so the threads do
    // not race to create it in service().
    sent.push_back(std::async(std::launch::async, [&] { return confirm(page); }));
  }
  std::set<std::string> locations;
  for (auto& f : sent) {
    const server::Response r = f.get();
    EXPECT_EQ(r.status, 303) << r.body;
    locations.insert(headerOf(r, "Location"));
  }
  // Equal addresses collapse in the set, so one entry means that the eight answers carry the same
  // handoff code. The count below shows that the others made no token that was then dropped.
  EXPECT_EQ(locations.size(), 1u);
  EXPECT_EQ(core_.docs.list(core_.paths.tokens()).size(), tokensBefore + 1);
}

// Only the person's click on the server's own page confirms a sign-in: a
// browser that tells where a form comes from must tell that it is this
// origin and that the person clicked; an Origin header must be this server.
// A refused confirmation leaves the sign-in to the person's own.
TEST_F(SsoCallbackTest, AConfirmationFromAnywhereButThePersonsClickIsRefused) {
  configureStub();
  const std::string url = start();
  provide(url);
  const server::Response page = callback(url);
  ASSERT_EQ(page.status, 200) << page.body;
  // Both helpers start from the headers of a proper click and change a single one, so a refusal
  // can only be due to that header.
  auto without = [&](const char* name) {
    std::map<std::string, std::string> headers = click(page);
    headers.erase(name);
    return headers;
  };
  auto with = [&](const char* name, const char* value) {
    std::map<std::string, std::string> headers = click(page);
    headers[name] = value;
    return headers;
  };
  // What a browser sends for the person's click: the page's origin and the
  // fetch metadata of the person's own navigation from it.
  EXPECT_EQ(headerOf(page, "Referrer-Policy"), "same-origin");
  EXPECT_EQ(click(page)["origin"], "http://qb.example:8080");
  EXPECT_EQ(click(page)["sec-fetch-site"], "same-origin");
  const struct {
    const char* what;
    std::map<std::string, std::string> headers;
  } refused[] = {
      {"a form of another site", with("sec-fetch-site", "cross-site")},
      {"a form of a sibling site", with("sec-fetch-site", "same-site")},
      {"a script's submission", without("sec-fetch-user")},
      {"another origin", with("origin", "http://elsewhere.example")},
      {"an opaque origin", with("origin", "null")},
      {"another scheme", with("origin", "https://qb.example:8080")},
  };
  // The same page serves for the whole list and for the success at the end, so a refusal that used
  // up its confirmation would show there.
  for (const auto& c : refused) {
    const server::Response r = confirm(page, c.headers);
    EXPECT_EQ(r.status, 403) << c.what;
    EXPECT_NE(r.body.find("<h2>Sign-in not confirmed</h2>"), std::string::npos) << c.what;
    EXPECT_EQ(headerOf(r, "Location"), "") << c.what;
  }
  // An unknown code is no confirmation either.
  server::Response r = confirm(server::Response{}, click(page));
  EXPECT_EQ(r.status, 400);
  // A client that says nothing of where it comes from needs the code alone.
  r = confirm(page, std::map<std::string, std::string>{});
  // The empty map is sent as given, without Origin or fetch metadata. With nothing to contradict
  // the request, the code from the page is enough.
  ASSERT_EQ(r.status, 303) << r.body;
  EXPECT_EQ(headerOf(r, "Location").rfind("http://127.0.0.1:4711/?handoff=", 0), 0u);
}

// Shows that a start waiting for discovery occupies no thread of its caller: the test thread
// itself starts 20 sign-ins one after another and is free again long before the provider's time
// limit.
TEST_F(SsoRoutesTest, ASilentProviderHoldsNoRequestThread) {
  // Set before the first request, because service() copies it. It is short enough to wait out, and
  // long enough for the checks in between to run while the starts still wait.
  timeLimit_ = 5s;
  stub_.setSilent(true);
  sso::Config config{stub_.base(), "qb", "s", "", sso::mappingWithDefaults()};
  ASSERT_TRUE(ssotest::storeSettings(dir_.path(), config));
  // Many starts against the silent provider: every handler returns at once ...
  constexpr int kStarts = 20;
  std::vector<std::future<server::Response>> pending;
  std::vector<std::shared_ptr<std::promise<server::Response>>> promises;
  for (int i = 0; i < kStarts; ++i) {
    // A promise cannot be copied, but the callback may have to be. A shared pointer lets copies of
    // the callback answer the same promise and keeps it alive until the last of them is gone.
    auto promise = std::make_shared<std::promise<server::Response>>();
    pending.push_back(promise->get_future());
    service().handleSsoStart(
        request("GET", {{"port", "3000"}}).toRequest(),
        [promise](server::Response reply) { promise->set_value(std::move(reply)); });
    promises.push_back(promise);
  }
  // ... and other requests are answered while they wait.
  for (auto& f : pending) EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
  const server::Response status = call(&sso::SigninService::handleSsoStatus, request("GET"));
  EXPECT_EQ(body(status)["enabled"], true);
  // Looks again after the status reply. If the first start had been answered by now, the status
  // request might simply have waited behind it.
  EXPECT_EQ(pending.front().wait_for(0s), std::future_status::timeout);
  for (auto& f : pending) {
    // 30 seconds leave ample room above the limit of 5, so slow machines do not fail here, while a
    // start that is left without an answer still does.
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    const server::Response r = f.get();
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(body(r)["error"], "identity provider: issuer unreachable");
  }
}

}  // namespace
