// The provider client against a small stub server: the documents it asks
// for, every failure text in its order, the caches on a test clock, the
// token request's exact body, and a provider that never answers.
#include "sso/provider_client.h"

#include <gtest/gtest.h>
#include <qbtest/qbtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "qbtest/process.h"
#include "sso/json_text.h"
#include "stub_provider.h"

namespace {

using namespace std::chrono_literals;

// beforeReturn tells whether the callback ran inside fetchDiscovery itself. That is how the tests
// tell an answer from memory, or a refusal on the spot, from one that a runner's thread brought.
struct DiscoveryResult {
  bool ok = false;
  sso::Discovery discovery;
  std::string error;
  bool beforeReturn = false;
};

// Drives one client against one stub through blocking helpers. Lifetimes and the memory of
// failures follow now_, while the time limits of requests run in real time, so tests of those set
// short limits.
class ProviderClientTest : public ::testing::Test {
 protected:
  ProviderClientTest() {
    options_.runner = threads_.runner();
    // The lambda reads now_ at the time of the call, so adding to now_ ages the client's records
    // without any waiting.
    options_.clock = [this] { return now_; };
  }

  // The client is built at the first use, which leaves a test free to change options_ before that.
  // A test that changes them afterwards resets client_ to get a new one.
  sso::ProviderClient& client() {
    if (!client_) client_ = std::make_unique<sso::ProviderClient>(options_);
    return *client_;
  }

  DiscoveryResult discover(const std::string& issuer) {
    // The callback may run on another thread, so it holds the promise and the flag by shared
    // ownership instead of pointing into this frame.
    auto promise = std::make_shared<std::promise<DiscoveryResult>>();
    auto returned = std::make_shared<std::atomic<bool>>(false);
    client().fetchDiscovery(issuer, [promise, returned](bool ok, sso::Discovery d, std::string e) {
      promise->set_value(DiscoveryResult{ok, std::move(d), std::move(e), !returned->load()});
    });
    // Set after fetchDiscovery is back. A callback that ran during the call found false here and
    // so reported beforeReturn as true.
    returned->store(true);
    auto future = promise->get_future();
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
    return future.get();
  }

  // Turns the callback into a return value; get() holds this frame, and with it the captured
  // promise, until the callback has delivered.
  std::tuple<bool, std::vector<sso::Jwk>, std::string> keys(const std::string& uri) {
    std::promise<std::tuple<bool, std::vector<sso::Jwk>, std::string>> promise;
    client().refreshKeys(uri, [&](bool ok, std::vector<sso::Jwk> k, std::string e) {
      promise.set_value({ok, std::move(k), std::move(e)});
    });
    return promise.get_future().get();
  }

  // The string is the ID token on success and the error text otherwise. The blank in the client
  // id, the "&" in the secret and the slash in the code are there for the check of the form
  // encoding.
  std::pair<bool, std::string> exchange(const std::string& tokenEndpoint) {
    std::promise<std::pair<bool, std::string>> promise;
    sso::Discovery d{"", "", tokenEndpoint, ""};
    sso::Config config{"x", "qb client", "s&cret value", "", {}};
    client().exchangeCode(d, config, "c/1", "http://127.0.0.1:9/api/sso/callback", "v~",
                          [&](bool ok, std::string token, std::string error) {
                            promise.set_value({ok, ok ? token : error});
                          });
    return promise.get_future().get();
  }

  // The issuer is a parameter of its own, so that a test can serve a document whose issuer differs
  // from the address it came from. The endpoints point at the stub.
  std::string discoveryDoc(const std::string& issuer) {
    return R"({"issuer":")" + issuer + R"(","authorization_endpoint":")" + stub_.base() +
           R"(/auth","token_endpoint":")" + stub_.base() + R"(/token","jwks_uri":")" +
           stub_.base() + R"(/jwks"})";
  }

  ssotest::StubProvider stub_;
  ssotest::ThreadRunner threads_;
  sso::ProviderClientOptions options_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + 10h;
  // Declared last and so destroyed first, before the options, the threads and the stub it works
  // with.
  std::unique_ptr<sso::ProviderClient> client_;
};

TEST_F(ProviderClientTest, AsksForTheDiscoveryDocumentBesideTheIssuer) {
  // The well-known path is appended to the issuer's own path, not to the root of the host.
  const std::string withPath = stub_.base() + "/realms/qb";
  stub_.answer("/realms/qb/.well-known/openid-configuration", 200, discoveryDoc(withPath));
  DiscoveryResult r = discover(withPath);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.discovery.token_endpoint, stub_.base() + "/token");
  EXPECT_FALSE(r.beforeReturn);

  const std::string withSlash = stub_.base() + "/realms/qb/";
  // The same address is asked whether or not the issuer ends in a slash, with no double slash in
  // it. The document has to be replaced, though, since its issuer must match to the last
  // character.
  stub_.answer("/realms/qb/.well-known/openid-configuration", 200, discoveryDoc(withSlash));
  EXPECT_TRUE(discover(withSlash).ok);
  stub_.answer("/.well-known/openid-configuration", 200, discoveryDoc(stub_.base()));
  EXPECT_TRUE(discover(stub_.base()).ok);
  // Two requests for one address: the issuers with and without the slash do not share a cached
  // record.
  EXPECT_EQ(stub_.count("/realms/qb/.well-known/openid-configuration"), 2);
  EXPECT_EQ(stub_.count("/.well-known/openid-configuration"), 1);
}

TEST_F(ProviderClientTest, ReportsEachDiscoveryFailure) {
  const std::string issuer = stub_.base();
  const std::string path = "/.well-known/openid-configuration";
  struct Case {
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {404, "gone", "discovery document: HTTP 404"},
      {200, "<html>", "discovery document is not JSON"},
      {200, "[1]", "discovery document is not JSON"},
      {200, discoveryDoc(issuer + "/"),
       "discovery issuer '" + issuer + "/' does not match the configured issuer"},
      {200, R"({"issuer":")" + issuer + R"(","authorization_endpoint":"a","token_endpoint":"t"})",
       "discovery document lacks authorization/token/jwks endpoints"},
  };
  // The clock stands still between the rows. Each row getting its own message also shows that an
  // answer, however bad, is not remembered the way an unreachable provider is.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    stub_.answer(path, c.status, c.body);
    DiscoveryResult r = discover(issuer);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
  }
  EXPECT_EQ(discover("no-scheme").error, "issuer is not a URL");
  // Refused by the rule for issuers, with the same text that parseConfig gives.
  EXPECT_EQ(discover("http://id.example.com").error,
            "issuer must be an https:// URL (http:// only for localhost)");
  // Nothing listens on a port that was just closed.
  std::string closed;
  {
    ssotest::StubProvider gone;
    // The address is copied out before the stub goes away at the end of this block.
    closed = gone.base();
  }
  EXPECT_EQ(discover(closed).error, "issuer unreachable");
}

TEST_F(ProviderClientTest, HttpsProvidersNameOnlyHttpsEndpoints) {
  // readDiscovery is called directly with a status and a body, so an https issuer can be tested
  // without a TLS server. The rule depends on the issuer: the http endpoints of the stub pass in
  // the tests above because the issuer there is http as well.
  sso::Discovery out;
  std::string error;
  const std::string doc =
      R"({"issuer":"https://id.example.com","authorization_endpoint":"https://id.example.com/auth",)"
      R"("token_endpoint":"http://id.example.com/token","jwks_uri":"https://id.example.com/jwks"})";
  EXPECT_FALSE(sso::readDiscovery("https://id.example.com", 200, doc, out, error));
  EXPECT_EQ(error, "discovery document names a non-https endpoint");
  std::string fixed = doc;
  fixed.replace(fixed.find("http://"), 7, "https://");
  EXPECT_TRUE(sso::readDiscovery("https://id.example.com", 200, fixed, out, error)) << error;
}

// An endpoint with a blank or a control character (which could end the
// header line of the browser's redirect) is refused, whichever it is.
TEST_F(ProviderClientTest, EndpointsWithBlanksOrControlCharactersAreRefused) {
  const std::vector<std::string> bad = {"\r\nSet-Cookie: a=b", "\n", " x", "\u0003", "\u007f"};
  for (const char* member : {"authorization_endpoint", "token_endpoint", "jwks_uri"}) {
    for (const std::string& tail : bad) {
      Json::Value doc(Json::objectValue);
      doc["issuer"] = "https://id.example.com";
      doc["authorization_endpoint"] = "https://id.example.com/auth";
      doc["token_endpoint"] = "https://id.example.com/token";
      doc["jwks_uri"] = "https://id.example.com/jwks";
      Json::Value parsed;
      // The tail is read as a raw JSON string first. The parser has to let these characters
      // through, which is why readDiscovery must look for them itself.
      ASSERT_TRUE(sso::parseJson("\"" + tail + "\"", parsed));
      // Added to an address that is valid without it, and to one member at a time, so the refusal
      // can come from nothing but the tail.
      doc[member] = doc[member].asString() + parsed.asString();
      sso::Discovery out;
      std::string error;
      EXPECT_FALSE(
          sso::readDiscovery("https://id.example.com", 200, doc.toStyledString(), out, error))
          << member;
      EXPECT_EQ(error, "discovery document names an endpoint that is not a URL") << member;
    }
  }
}

TEST_F(ProviderClientTest, DiscoveryIsCachedForAnHour) {
  const std::string issuer = stub_.base();
  const std::string path = "/.well-known/openid-configuration";
  stub_.answer(path, 200, discoveryDoc(issuer));
  ASSERT_TRUE(discover(issuer).ok);
  // One second short of the lifetime of 3600 seconds, so the record still counts.
  now_ += 3599s;
  DiscoveryResult cached = discover(issuer);
  EXPECT_TRUE(cached.ok);
  EXPECT_TRUE(cached.beforeReturn);  // served from memory on the caller's thread
  EXPECT_EQ(stub_.count(path), 1);
  // The age is now exactly 3600 seconds, which is already too old: the limit itself no longer
  // belongs to the lifetime.
  now_ += 1s;
  stub_.answer(path, 500, "down");
  DiscoveryResult refetched = discover(issuer);
  EXPECT_EQ(stub_.count(path), 2);
  EXPECT_FALSE(refetched.ok);  // the old record is not offered instead
  EXPECT_EQ(refetched.error, "discovery document: HTTP 500");
}

TEST_F(ProviderClientTest, ReadsRsaSigningKeysOnly) {
  const std::string uri = stub_.base() + "/jwks";
  // Keys that cannot be used are skipped one by one, whether for their type, a use of "enc" or a
  // modulus that is not a string. It is an error when none is left.
  struct Case {
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {500, "", "could not fetch the provider's keys"},
      {200, "[]", "key set is not JSON"},
      {200, R"({"keys":{}})", "key set is not JSON"},
      {200, R"({"keys":[{"kty":"EC","crv":"P-256","x":"a","y":"b"}]})",
       "key set has no RSA signing keys"},
      {200, R"({"keys":[{"kty":"RSA","use":"enc","n":"AQ","e":"AQAB"}]})",
       "key set has no RSA signing keys"},
      {200, R"({"keys":[{"kty":"RSA","n":5,"e":"AQAB"}]})", "key set has no RSA signing keys"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    stub_.answer("/jwks", c.status, c.body);
    auto [ok, list, error] = keys(uri);
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, c.error);
  }
  std::vector<sso::Jwk> cached;
  // None of the failed fetches above may have put a list into the cache.
  EXPECT_FALSE(client().cachedKeys(uri, cached));
  stub_.answer(
      "/jwks", 200,
      R"({"keys":[{"kty":"EC"},{"kty":"RSA","kid":"k1","n":"AQ","e":"AQAB"},)"
      R"({"kty":"RSA","use":"sig","n":"Ag","e":"AQAB"},{"kty":"RSA","use":"enc","n":"Aw","e":"AQAB"}]})");
  auto [ok, list, error] = keys(uri);
  ASSERT_TRUE(ok) << error;
  // Of the four keys the EC key and the one marked "enc" drop out. A key with no "use" counts as a
  // signing key, and one without a kid is kept with an empty kid, in the order of the document.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].kid, "k1");
  EXPECT_EQ(list[1].kid, "");
  EXPECT_EQ(list[1].n, "Ag");
}

TEST_F(ProviderClientTest, KeysAreFetchedAtMostOncePerMinute) {
  const std::string uri = stub_.base() + "/jwks";
  stub_.answer("/jwks", 503, "");
  EXPECT_FALSE(std::get<0>(keys(uri)));
  EXPECT_FALSE(std::get<0>(keys(uri)));  // a failure does not start the minute
  EXPECT_EQ(stub_.count("/jwks"), 2);
  stub_.answer("/jwks", 200, R"({"keys":[{"kty":"RSA","kid":"k1","n":"AQ","e":"AQAB"}]})");
  EXPECT_TRUE(std::get<0>(keys(uri)));
  // Within the minute after a success refreshKeys answers from the stored list, so the count stays
  // at 3 although it reports success.
  now_ += 59s;
  EXPECT_TRUE(std::get<0>(keys(uri)));
  EXPECT_EQ(stub_.count("/jwks"), 3);
  // Exactly 60 seconds after the fetch the provider is asked again, and this time the failure is
  // reported instead of the old list.
  now_ += 1s;
  stub_.answer("/jwks", 500, "");
  auto [ok, list, error] = keys(uri);
  EXPECT_EQ(stub_.count("/jwks"), 4);
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, "could not fetch the provider's keys");
  std::vector<sso::Jwk> cached;
  ASSERT_TRUE(client().cachedKeys(uri, cached));  // any age; a failure left it in place
  EXPECT_EQ(cached[0].kid, "k1");
  // An address without a scheme is refused with a text of its own before any request.
  EXPECT_EQ(std::get<2>(keys("jwks")), "jwks_uri is not a URL");
}

TEST_F(ProviderClientTest, ExchangesTheCodeWithTheExactBody) {
  // The stub answers for the target including the query, so a client that dropped "?tenant=a"
  // would not get this token.
  stub_.answer("/token?tenant=a", 200, R"({"access_token":"x","id_token":"h.p.s"})");
  auto [ok, token] = exchange(stub_.base() + "/token?tenant=a");
  ASSERT_TRUE(ok) << token;
  EXPECT_EQ(token, "h.p.s");
  const auto requests = stub_.requests();
  // Must stop the test on a mismatch, as the lines below index the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].contentType, "application/x-www-form-urlencoded");
  // The order of the fields is fixed as well. Unencoded, the "&" in the secret would end the field
  // early; as %26 the secret arrives whole.
  EXPECT_EQ(requests[0].body,
            "grant_type=authorization_code&code=c%2F1"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fapi%2Fsso%2Fcallback"
            "&client_id=qb%20client&client_secret=s%26cret%20value&code_verifier=v~");

  // The message is built from error, a blank and error_description, so the first row ends in a
  // blank when there is no description. A body that is not JSON falls back to the status, and a
  // 200 without a usable id_token is a failure too.
  struct Case {
    int status;
    const char* body;
    const char* error;
  } cases[] = {
      {400, R"({"error":"invalid_grant"})", "token exchange failed: invalid_grant "},
      {401, R"({"error":"invalid_client","error_description":"no such client"})",
       "token exchange failed: invalid_client no such client"},
      {500, "<html>oops</html>", "token exchange failed: HTTP 500"},
      {200, R"({"access_token":"x"})", "token endpoint returned no id_token"},
      {200, R"({"id_token":""})", "token endpoint returned no id_token"},
      {200, "not json", "token endpoint returned no id_token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    stub_.answer("/token", c.status, c.body);
    auto [ok2, error] = exchange(stub_.base() + "/token");
    EXPECT_FALSE(ok2);
    EXPECT_EQ(error, c.error);
  }
  EXPECT_EQ(exchange("token").second, "token endpoint is not a URL");
}

TEST_F(ProviderClientTest, ASilentProviderRunsOutOfTime) {
  // Set before the first call, since the client is built from these options then. They run in real
  // time and are unaffected by now_.
  options_.discoveryTimeLimit = 300ms;
  options_.keysTimeLimit = 300ms;
  options_.tokenTimeLimit = 300ms;
  stub_.setSilent(true);
  // The calls return at once; the answers come from the runner's threads.
  DiscoveryResult r = discover(stub_.base());
  EXPECT_FALSE(r.beforeReturn);
  EXPECT_EQ(r.error, "issuer unreachable");
  EXPECT_EQ(std::get<2>(keys(stub_.base() + "/jwks")), "could not fetch the provider's keys");
  EXPECT_EQ(exchange(stub_.base() + "/token").second, "token endpoint unreachable");
}

TEST_F(ProviderClientTest, AnswersAreBoundedInSizeAndTime) {
  // Long enough that only the size limit can end the endless answers in time.
  options_.discoveryTimeLimit = 120s;
  options_.keysTimeLimit = 120s;
  options_.tokenTimeLimit = 120s;
  stub_.stream("/.well-known/openid-configuration", ssotest::StubProvider::Stream::endless);
  stub_.stream("/jwks", ssotest::StubProvider::Stream::endless);
  stub_.stream("/token", ssotest::StubProvider::Stream::endless);
  // An answer cut off for its size is reported with the same text as a provider that could not be
  // reached, and the same holds for the token endpoint below.
  EXPECT_EQ(discover(stub_.base()).error, "issuer unreachable");
  auto [ok, list, error] = keys(stub_.base() + "/jwks");
  EXPECT_EQ(error, "could not fetch the provider's keys");
  EXPECT_EQ(exchange(stub_.base() + "/token").second, "token endpoint unreachable");

  // An answer that drips in is cut at the call's time limit.
  ssotest::StubProvider dripping;
  dripping.stream("/.well-known/openid-configuration", ssotest::StubProvider::Stream::dripping);
  options_.discoveryTimeLimit = 1s;
  // The existing client was built with the limit of 120 seconds; after the reset the next call
  // builds one with the limit of one second.
  client_.reset();
  EXPECT_EQ(discover(dripping.base()).error, "issuer unreachable");
}

TEST_F(ProviderClientTest, AnswersUpToOneMebibyteAreRead) {
  const std::string issuer = stub_.base();
  const std::string path = "/.well-known/openid-configuration";
  const std::string doc = discoveryDoc(issuer);
  // 1 << 20 is 1048576 bytes, and the limit itself is still allowed.
  const std::size_t limit = 1 << 20;
  // The document padded with blanks to exactly the limit, then one byte over.
  const std::string atLimit =
      doc.substr(0, doc.size() - 1) + std::string(limit - doc.size(), ' ') + "}";
  // The document loses its last brace (size - 1), gains limit - size blanks and gets the brace
  // back, which adds up to the limit. Blanks before the brace do not change the meaning of the
  // JSON.
  ASSERT_EQ(atLimit.size(), limit);
  stub_.answer(path, 200, atLimit);
  DiscoveryResult read = discover(issuer);
  EXPECT_TRUE(read.ok) << read.error;
  stub_.answer(path, 200, " " + atLimit);
  // The successful read above is cached for an hour; without this step the longer answer would
  // never be fetched.
  now_ += 3600s;
  EXPECT_EQ(discover(issuer).error, "issuer unreachable");
}

TEST_F(ProviderClientTest, CallsBeyondTheCapAreRefusedAtOnce) {
  options_.maxCallsInFlight = 2;
  // Long enough that both calls still hold their places while the third is tried.
  options_.discoveryTimeLimit = 2s;
  stub_.setSilent(true);
  const std::string first = stub_.base() + "/a", second = stub_.base() + "/b";
  std::promise<std::string> a, b;
  client().fetchDiscovery(first, [&](bool, sso::Discovery, std::string e) { a.set_value(e); });
  client().fetchDiscovery(second, [&](bool, sso::Discovery, std::string e) { b.set_value(e); });
  // Both wait on the provider; a third call is refused before it returns.
  DiscoveryResult third = discover(stub_.base() + "/c");
  // The refusal comes on the caller's thread, without a wait for a place to become free.
  EXPECT_TRUE(third.beforeReturn);
  EXPECT_EQ(third.error, sso::kProviderBusy);
  // The cap counts calls of different kinds together: two discovery calls leave no place for a key
  // fetch.
  auto [ok, list, error] = keys(stub_.base() + "/jwks");
  EXPECT_EQ(error, sso::kProviderBusy);
  // Waits until both calls have run into their time limit, so that the part below does not start
  // with the cap still used up.
  EXPECT_EQ(a.get_future().get(), "issuer unreachable");
  EXPECT_EQ(b.get_future().get(), "issuer unreachable");
  // Places are given back; a call made from a callback runs in its
  // caller's place and is never refused.
  stub_.setSilent(false);
  // The clock has not moved since this address was refused as busy, so the fetch below also shows
  // that such a refusal is not remembered as a failure of the provider.
  stub_.answer("/jwks", 200, R"({"keys":[{"kty":"RSA","kid":"k1","n":"AQ","e":"AQAB"}]})");
  std::promise<std::string> nested;
  client().refreshKeys(stub_.base() + "/jwks", [&](bool ok, std::vector<sso::Jwk>, std::string) {
    EXPECT_TRUE(ok);
    client().exchangeCode(sso::Discovery{"", "", stub_.base() + "/token", ""},
                          sso::Config{"x", "qb", "s", "", {}}, "c", "r", "v",
                          [&](bool, std::string, std::string e) { nested.set_value(e); });
  });
  // The stub has no answer set for /token. The 404 proves that the nested call reached it, where a
  // refused one would have given kProviderBusy.
  EXPECT_EQ(nested.get_future().get(), "token exchange failed: HTTP 404");
}

TEST_F(ProviderClientTest, AProviderThatDoesNotAnswerCostsOneWait) {
  options_.discoveryTimeLimit = 300ms;
  options_.keysTimeLimit = 300ms;
  stub_.setSilent(true);
  const std::string issuer = stub_.base();
  EXPECT_EQ(discover(issuer).error, "issuer unreachable");
  EXPECT_EQ(std::get<2>(keys(issuer + "/jwks")), "could not fetch the provider's keys");
  // Counts connections and not requests: one for discovery and one for the keys, both left without
  // an answer.
  EXPECT_EQ(stub_.accepted(), 2);
  // Within the failure's memory both are reported without a request.
  now_ += 29s;
  DiscoveryResult again = discover(issuer);
  // The remembered failure is reported on the caller's thread, so a sign-in during an outage does
  // not wait for the time limit again.
  EXPECT_TRUE(again.beforeReturn);
  EXPECT_EQ(again.error, "issuer unreachable");
  EXPECT_EQ(std::get<2>(keys(issuer + "/jwks")), "could not fetch the provider's keys");
  EXPECT_EQ(stub_.accepted(), 2);
  // Then the provider is asked again, and an answer is not remembered.
  now_ += 1s;
  stub_.setSilent(false);
  stub_.answer("/.well-known/openid-configuration", 200, discoveryDoc(issuer));
  stub_.answer("/jwks", 500, "");
  EXPECT_TRUE(discover(issuer).ok);
  EXPECT_EQ(std::get<2>(keys(issuer + "/jwks")), "could not fetch the provider's keys");
  EXPECT_EQ(std::get<2>(keys(issuer + "/jwks")), "could not fetch the provider's keys");
  // Both of the last two key calls reached the stub, though no time passed between them: a 500 is
  // an answer, and the memory of failures is for providers that give none.
  EXPECT_EQ(stub_.count("/jwks"), 2);
}

// The tests above move the clock by 3600, 60 and 30 seconds without setting those options, so a
// change of these defaults changes what they have to wait for.
TEST(ProviderClientDefaults, TimeLimitsAndLifetimes) {
  const sso::ProviderClientOptions options;
  EXPECT_EQ(options.discoveryTimeLimit, 10s);
  EXPECT_EQ(options.keysTimeLimit, 10s);
  EXPECT_EQ(options.tokenTimeLimit, 15s);
  EXPECT_EQ(options.discoveryLifetime, 3600s);
  EXPECT_EQ(options.keysRefreshInterval, 60s);
  EXPECT_EQ(options.failureMemory, 30s);
  EXPECT_EQ(options.maxCallsInFlight, 16u);
}

// A TLS server with a self-signed certificate (openssl s_server answering
// every GET with its status page): with verification on, nothing is read.
TEST(ProviderClientTls, RefusesAnUntrustedCertificate) {
  qbtest::TempDir dir("sso-tls");
  const std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
  ASSERT_EQ(qbtest::run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                         "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                         "subjectAltName=IP:127.0.0.1"})
                .exitCode,
            0);
  // Stopped on every way out of the test, and with the test program; the
  // port counts only once this very process listens on it.
  int port = 0;
  // The command is built from the port it is handed, and the port in use is passed back through
  // the last argument.
  const auto server = qbtest::startOnFreePort(
      [&](int free) -> std::vector<std::string> {
        const std::string address = "127.0.0.1:" + std::to_string(free);
        return {"openssl", "s_server", "-quiet", "-accept", address,
                "-cert",   cert,       "-key",   key,       "-www"};
      },
      &port);
  ASSERT_TRUE(server) << "openssl s_server did not listen";
  ssotest::ThreadRunner threads;
  sso::ProviderClientOptions options;
  options.runner = threads.runner();
  sso::ProviderClient client(options);
  const std::string issuer = "https://127.0.0.1:" + std::to_string(port);
  std::promise<std::string> error;
  client.fetchDiscovery(issuer, [&](bool, sso::Discovery, std::string e) { error.set_value(e); });
  // A failed TLS handshake has the same text as a dead server, so this line alone would not prove
  // the point; the request with curl below does.
  EXPECT_EQ(error.get_future().get(), "issuer unreachable");
  // The same server read by a client that trusts this certificate answers:
  // the refusal above came from the certificate, not from a dead server,
  // and the server that answers is the one started here.
  const qbtest::RunResult trusted = qbtest::run(
      {"curl", "-s", "--cacert", cert, "-o", "/dev/null", "-w", "%{http_code}", issuer + "/"});
  // curl prints the HTTP status alone, because the body goes to /dev/null.
  EXPECT_EQ(trusted.out, "200");
}

}  // namespace
