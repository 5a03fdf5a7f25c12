// Sign-in under load, through the real quillbeckd: many starts against a
// provider that never answers leave the routes that wait on the bucket
// (moto's S3 server, the "moto" fixture) as quick as when idle; starts are
// charged to their address's no-token budget; one address cannot push out
// the pending sign-in of another; a deeply nested handoff body is refused.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <qbtest/qbtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "server_harness.h"
#include "signin_server.h"
#include "sso/config.h"
#include "sso/provider_client.h"
#include "sso/signin_state.h"
#include "stored_settings.h"
#include "stub_provider.h"

namespace {

using namespace std::chrono_literals;
using qbserver::HttpResult;
using Clock = std::chrono::steady_clock;

class SigninLoad : public ssotest::SigninServerTest {
 protected:
  void useIssuer(const std::string& issuer) {
    const sso::Config config{issuer, "qb", "s", "", sso::mappingWithDefaults()};
    ASSERT_TRUE(ssotest::storeSettings(data_, config));
  }

  // The stub's discovery document, and a token endpoint that refuses every
  // code: the callback of a live pending sign-in goes on to the token
  // exchange and fails there (502); that of an unknown one fails before
  // (400).
  static void refuseEveryCode(ssotest::StubProvider& stub) {
    stub.answer("/.well-known/openid-configuration", 200,
                R"({"issuer":")" + stub.base() + R"(","authorization_endpoint":")" + stub.base() +
                    R"(/auth","token_endpoint":")" + stub.base() + R"(/token","jwks_uri":")" +
                    stub.base() + R"(/jwks"})");
    stub.answer("/token", 400, R"({"error":"invalid_grant"})");
  }

  // The state of a start's redirect to the provider; empty without one.
  static std::string stateOf(const HttpResult& r) {
    const std::string location = r.headers.count("location") ? r.headers.at("location") : "";
    const std::size_t at = location.find("&state=");
    return at == std::string::npos ? std::string() : location.substr(at + 7, 32);
  }

  // A start from the client address that a loopback proxy names.
  HttpResult startFrom(const std::string& address, int port = 4567) {
    return call("GET", "/api/sso/start?port=" + std::to_string(port), "", "",
                {"X-Forwarded-For: " + address});
  }
};

// A socket that takes connections and never answers stands in for the
// provider.
struct SilentProvider {
  SilentProvider() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::listen(fd, 256) == 0;
    socklen_t length = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    issuer = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }
  ~SilentProvider() {
    for (int c : held) ::close(c);
    ::close(fd);
  }
  // Takes the next connection; false when none comes within waitMs.
  bool take(int waitMs) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, waitMs) != 1) return false;
    const int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return false;
    held.push_back(c);
    return true;
  }
  int fd = -1;
  bool bound = false;
  std::string issuer;
  std::vector<int> held;
};

// Whether a state the server reaches by itself is reached; the bound is for
// a server that never gets there, not for a slow machine.
bool reachedSoon(const std::function<bool()>& reached) {
  const auto deadline = Clock::now() + 120s;
  while (!reached()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

double secondsOf(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST_F(SigninLoad, WaitingStartsHoldNoRouteThatWaitsOnTheBucket) {
  SilentProvider provider;
  ASSERT_TRUE(provider.bound);
  // The starts are counted by the provider's side of each connection, not
  // by the rate budget.
  start(false);
  useIssuer(provider.issuer);
  const qbtest::S3Server s3 = qbtest::motoServer();
  Json::Value storage(Json::objectValue);
  storage["endpoint"] = s3.endpoint;
  storage["region"] = s3.region;
  storage["bucket"] = qbtest::makeBucket("qbload");
  storage["access_key"] = s3.accessKey;
  storage["secret_key"] = s3.secretKey;
  qbserver::writeDocument(data_, "varn.json", storage);
  ASSERT_EQ(call("POST", "/api/channels/vc?engine=varn", "", admin_).status, 200);

  // Both routes go to the bucket on the server's network threads: the sync
  // descriptor of a channel with nothing pushed yet, and the storage test.
  struct Timed {
    long status;
    double seconds;
  };
  auto timed = [&](const std::string& method, const std::string& path) {
    const auto t0 = Clock::now();
    const HttpResult r = call(method, path, "", admin_);
    return Timed{r.status, secondsOf(Clock::now() - t0)};
  };
  // The worst of five after a first request of each, idle and then while
  // the starts wait.
  const Timed idleSync = timed("GET", "/api/varn/sync/vc");
  const Timed idleStorage = timed("POST", "/api/storage/test");
  EXPECT_EQ(idleSync.status, 200);
  EXPECT_EQ(idleStorage.status, 200);
  auto worstOfFive = [&](double& worstSync, double& worstStorage) {
    for (int i = 0; i < 5; ++i) {
      const Timed sync = timed("GET", "/api/varn/sync/vc");
      const Timed test = timed("POST", "/api/storage/test");
      EXPECT_EQ(sync.status, idleSync.status);
      EXPECT_EQ(test.status, idleStorage.status);
      worstSync = std::max(worstSync, sync.seconds);
      worstStorage = std::max(worstStorage, test.seconds);
    }
  };
  double idleWorstSync = 0, idleWorstStorage = 0;
  worstOfFive(idleWorstSync, idleWorstStorage);

  constexpr int kStarts = 160;
  std::vector<HttpResult> results(kStarts);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStarts; ++i) {
    threads.emplace_back(
        [this, i, &results] { results[i] = call("GET", "/api/sso/start?port=4567"); });
  }
  // Every place for a provider call is taken once sixteen connections are in.
  for (int i = 0; i < 16; ++i) {
    if (!provider.take(60000)) {
      ADD_FAILURE() << i << " starts reached the provider";
      break;
    }
  }
  double worstSync = 0, worstStorage = 0;
  worstOfFive(worstSync, worstStorage);
  EXPECT_LT(worstSync, 1.0);
  EXPECT_LT(worstStorage, 1.0);
  std::printf("GET /api/varn/sync: idle %.3f s, with %d starts waiting %.3f s (worst of 5)\n",
              idleWorstSync, kStarts, worstSync);
  std::printf("POST /api/storage/test: idle %.3f s, with %d starts waiting %.3f s (worst of 5)\n",
              idleWorstStorage, kStarts, worstStorage);
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(provider.take(0)) << "more than sixteen starts waited on the provider";

  int refused = 0, unreachable = 0;
  for (const HttpResult& r : results) {
    if (r.status == 503) {
      ++refused;
      EXPECT_EQ(r.errorText(), sso::kProviderBusy);
    } else {
      ++unreachable;
      EXPECT_EQ(r.status, 502) << r.body << r.error;
      EXPECT_EQ(r.errorText(), "identity provider: issuer unreachable") << r.body;
    }
  }
  EXPECT_GE(refused, 1);
  EXPECT_EQ(refused + unreachable, kStarts);

  // The provider's silence is remembered: the next start is answered
  // without a new connection.
  const HttpResult again = call("GET", "/api/sso/start?port=4567");
  EXPECT_EQ(again.status, 502);
  EXPECT_EQ(again.errorText(), "identity provider: issuer unreachable");
  EXPECT_FALSE(provider.take(0)) << "the start asked the silent provider again";
}

TEST_F(SigninLoad, StartsAreChargedPerAddressAndPushOutOnlyTheirOwn) {
  ssotest::StubProvider stub;
  refuseEveryCode(stub);
  start(true);
  useIssuer(stub.base());
  // The callback of a live pending sign-in goes on to the token exchange,
  // which this provider refuses; an unknown one has expired.
  auto callback = [&](const std::string& state) {
    return call("GET", "/api/sso/callback?state=" + state + "&code=c");
  };

  const HttpResult person = startFrom("192.0.2.5");
  ASSERT_EQ(person.status, 302) << person.body;
  std::vector<std::string> flood;
  HttpResult limited;
  for (int i = 0; i < 60 && limited.status == 0; ++i) {
    const HttpResult r = startFrom("198.51.100.9");
    if (r.status == 302) {
      flood.push_back(stateOf(r));
    } else {
      limited = r;
    }
  }
  // The budget of 30 a minute, refilled a little while the test runs.
  ASSERT_EQ(limited.status, 429) << limited.body;
  EXPECT_EQ(limited.errorText(), "too many requests - slow down and retry later");
  EXPECT_EQ(limited.headers.count("retry-after"), 1u);
  EXPECT_GE(flood.size(), 30u);
  EXPECT_LE(flood.size(), 40u);
  // Another address has a budget of its own.
  EXPECT_EQ(startFrom("203.0.113.4").status, 302);

  // The flooding address kept only its newest twenty.
  EXPECT_EQ(callback(flood.front()).status, 400);
  const HttpResult newest = callback(flood.back());
  EXPECT_EQ(newest.status, 502);
  EXPECT_NE(newest.body.find("token exchange failed: invalid_grant"), std::string::npos);
  // The person's sign-in is still pending.
  const HttpResult mine = callback(stateOf(person));
  EXPECT_EQ(mine.status, 502) << mine.body;
  EXPECT_NE(mine.body.find("<title>Sign-in failed</title>"), std::string::npos) << mine.body;

  // A handoff body nested too deep is refused as a bad request.
  const std::string deep = R"({"code":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  const HttpResult handoff =
      call("POST", "/api/sso/handoff", deep, "", {"Content-Type: application/json"});
  EXPECT_EQ(handoff.status, 400);
  EXPECT_EQ(handoff.errorText(), "JSON body nested too deep");
}

// Client addresses of one length, so that each start holds as much as the
// next: 10.1.100.100 and on.
std::string addressOf(int n) {
  return "10.1." + std::to_string(100 + n / 150) + "." + std::to_string(100 + n % 150);
}

// A table with room for 1,001 pending sign-ins, started from as many
// addresses, one each: a start from yet another address finds room once the
// oldest of them is no longer young, and it is that oldest that goes,
// whoever started it. (The server under test counts a sign-in as young for
// two seconds instead of two minutes.)
TEST_F(SigninLoad, AFullTableOfOneStartPerAddressMakesRoomWithTheOldest) {
  ssotest::StubProvider stub;
  refuseEveryCode(stub);
  const std::size_t room = 1001 * sso::SigninState::pendingBytes(addressOf(0), "");
  start(false, false,
        {"--test-signin-young-ms", "2000", "--test-signin-table-bytes", std::to_string(room)});
  useIssuer(stub.base());
  std::vector<std::string> states;
  for (int i = 0; i <= 1000; ++i) {
    const HttpResult r = startFrom(addressOf(i));
    ASSERT_EQ(r.status, 302) << i << ": " << r.body;
    states.push_back(stateOf(r));
  }
  // Refused (503) while the oldest is young; then let in.
  HttpResult newcomer;
  ASSERT_TRUE(reachedSoon([&] {
    newcomer = startFrom(addressOf(5000));
    return newcomer.status != 503;
  })) << "the full table never made room";
  EXPECT_EQ(newcomer.status, 302) << newcomer.body;
  // The oldest went; the next and the newest are still pending (their
  // callbacks go on to the token exchange, which this provider refuses).
  auto callback = [&](const std::string& state) {
    return call("GET", "/api/sso/callback?state=" + state + "&code=c").status;
  };
  EXPECT_EQ(callback(states.front()), 400);
  EXPECT_EQ(callback(states[1]), 502);
  EXPECT_EQ(callback(states.back()), 502);
  EXPECT_EQ(callback(stateOf(newcomer)), 502);
}

// Ten thousand addresses start a sign-in each and start it again before it
// ages, eight at a time, as a small botnet would to hold the table: people
// from other addresses still start theirs, and each of theirs is pending.
// (Starts stay young for an hour here, so that a slow machine lets no start
// age out meanwhile.)
TEST_F(SigninLoad, PeopleStartWhileTenThousandAddressesRenewTheirs) {
  ssotest::StubProvider stub;
  refuseEveryCode(stub);
  start(true, false, {"--test-signin-young-ms", "3600000"});
  useIssuer(stub.base());
  constexpr int kAddresses = 10000;
  constexpr int kThreads = 8;
  std::atomic<int> refused{0};
  for (int round = 0; round < 2; ++round) {
    std::vector<std::thread> flood;
    for (int t = 0; t < kThreads; ++t) {
      flood.emplace_back([&, t] {
        for (int i = t; i < kAddresses; i += kThreads) {
          if (startFrom(addressOf(i)).status != 302) ++refused;
        }
      });
    }
    for (std::thread& thread : flood) thread.join();
  }
  EXPECT_EQ(refused.load(), 0) << "starts of the flood refused";
  // Twenty-eight people, each from an address of their own; each person's
  // sign-in is pending: the browser's callback goes on to the token
  // exchange, which this provider refuses.
  for (int p = 0; p < 28; ++p) {
    const std::string address = "192.0.2." + std::to_string(10 + p);
    const HttpResult r = startFrom(address);
    ASSERT_EQ(r.status, 302) << "person " << p << ": " << r.body;
    const HttpResult back = call("GET", "/api/sso/callback?state=" + stateOf(r) + "&code=c", "", "",
                                 {"X-Forwarded-For: " + address});
    EXPECT_EQ(back.status, 502) << "person " << p << ": " << back.body;
  }
}

TEST_F(SigninLoad, AdminTestAndSaveAskAProviderThatFailedAMomentAgo) {
  ssotest::StubProvider stub;
  start(false);
  struct Case {
    const char* name;
    const char* method;
    const char* path;
  };
  const Case cases[] = {{"save", "PUT", "/api/sso/config"},
                        {"test", "POST", "/api/sso/config/test"}};
  for (const Case& c : cases) {
    // Each case has an issuer of its own on the stub.
    const std::string issuer = stub.base() + "/" + c.name;
    const std::string discovery = "/" + std::string(c.name) + "/.well-known/openid-configuration";
    stub.stream(discovery, ssotest::StubProvider::Stream::endless);
    useIssuer(issuer);
    const HttpResult failed = call("GET", "/api/sso/start?port=4567");
    EXPECT_EQ(failed.status, 502) << c.name;
    EXPECT_EQ(failed.errorText(), "identity provider: issuer unreachable") << c.name;
    const int asked = stub.count(discovery);

    // The provider is fixed; the public start goes on reporting the failure
    // without asking, the admin's request asks.
    stub.answer(discovery, 200,
                R"({"issuer":")" + issuer + R"(","authorization_endpoint":")" + issuer +
                    R"(/auth","token_endpoint":")" + issuer + R"(/token","jwks_uri":")" + issuer +
                    R"(/jwks"})");
    EXPECT_EQ(call("GET", "/api/sso/start?port=4567").errorText(),
              "identity provider: issuer unreachable")
        << c.name;
    EXPECT_EQ(stub.count(discovery), asked) << c.name;
    const HttpResult admin = call(
        c.method, c.path, R"({"issuer":")" + issuer + R"(","client_id":"qb","client_secret":"s"})",
        admin_, {"Content-Type: application/json"});
    ASSERT_EQ(admin.status, 200) << c.name << ": " << admin.body;
    EXPECT_EQ(admin.json()["authorization_endpoint"].asString(), issuer + "/auth") << c.name;
    EXPECT_EQ(stub.count(discovery), asked + 1) << c.name;
    // What the admin's request learnt serves the public start too.
    EXPECT_EQ(call("GET", "/api/sso/start?port=4567").status, 302) << c.name;
  }
}

}  // namespace
