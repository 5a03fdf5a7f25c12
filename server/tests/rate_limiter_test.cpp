// The per-client buckets: their size, refill and Retry-After, the table's
// limit, and which address a request is counted under.
#include "http/rate_limiter.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using server::kCredentialBudget;
using server::kNoTokenBudget;

// A limiter on a clock that moves a microsecond per reading, and as far as
// the test moves it.
class ServerRateLimiter : public ::testing::Test {
 protected:
  bool allow(const std::string& key, int budget, std::int32_t* wait = nullptr) {
    return limiter_.allow(key, budget, wait);
  }
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  server::RateLimiter limiter_{true, [this] { return now_ += std::chrono::microseconds(1); }};
};

TEST_F(ServerRateLimiter, CredentialBudgetAllowsFiveThenAsksForTwelveSeconds) {
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(allow("10.1.0.1", kCredentialBudget));
  std::int32_t wait = 0;
  EXPECT_FALSE(allow("10.1.0.1", kCredentialBudget, &wait));
  EXPECT_EQ(wait, 12);
  // The other budget of the same client is untouched.
  EXPECT_TRUE(allow("10.1.0.1", kNoTokenBudget));
}

TEST_F(ServerRateLimiter, NoTokenBudgetAllowsThirtyThenAsksForTwoSeconds) {
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(allow("10.1.0.2", kNoTokenBudget));
  std::int32_t wait = 0;
  EXPECT_FALSE(allow("10.1.0.2", kNoTokenBudget, &wait));
  EXPECT_EQ(wait, 2);
  EXPECT_TRUE(allow("10.1.0.2", kCredentialBudget));
  // Another client has its own buckets.
  EXPECT_TRUE(allow("10.1.0.3", kNoTokenBudget));
}

TEST_F(ServerRateLimiter, WaitingTheAnnouncedTimeIsEnough) {
  for (int i = 0; i < 30; ++i) allow("10.1.0.4", kNoTokenBudget);
  std::int32_t wait = 0;
  ASSERT_FALSE(allow("10.1.0.4", kNoTokenBudget, &wait));
  ASSERT_GE(wait, 1);
  now_ += std::chrono::seconds(wait) - std::chrono::milliseconds(100);
  EXPECT_FALSE(allow("10.1.0.4", kNoTokenBudget)) << "a little less than the wait is too little";
  now_ += std::chrono::milliseconds(150);
  EXPECT_TRUE(allow("10.1.0.4", kNoTokenBudget));
}

TEST_F(ServerRateLimiter, TheTableKeepsTheMostRecentlySeenClients) {
  // Fill the table to its limit with fresh clients; the first of them is the
  // least recently seen and the next new client replaces it.
  const std::string first = "table-client-0";
  for (int i = 0; i < 4096; ++i) {
    allow("table-client-" + std::to_string(i), kNoTokenBudget);
  }
  EXPECT_EQ(limiter_.clientCount(), 4096u);
  // Spend the first client's credential budget so that a fresh entry shows.
  for (int i = 0; i < 5; ++i) allow(first, kCredentialBudget);
  EXPECT_FALSE(allow(first, kCredentialBudget));
  // Now table-client-1 is the least recently seen: a new client evicts it,
  // and is charged normally.
  EXPECT_TRUE(allow("table-client-new", kCredentialBudget));
  EXPECT_EQ(limiter_.clientCount(), 4096u);
  EXPECT_FALSE(allow(first, kCredentialBudget)) << "first must have survived";
}

TEST_F(ServerRateLimiter, SwitchedOffNothingIsChargedOrStored) {
  server::RateLimiter off(false);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(off.allow("10.9.9.9", kCredentialBudget));
  EXPECT_EQ(off.clientCount(), 0u);
  server::RateLimiter on(true);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(on.allow("10.9.9.9", kCredentialBudget));
  EXPECT_FALSE(on.allow("10.9.9.9", kCredentialBudget));
}

server::Request requestFrom(const std::string& peer, const std::string& forwardedFor,
                            bool withHeader = true) {
  server::Request::Parts parts;
  parts.method = "GET";
  parts.target = "/api/me";
  parts.peerAddress = peer;
  if (withHeader) parts.headers["x-forwarded-for"] = forwardedFor;
  return server::Request(parts);
}

TEST(ServerRateLimiterKeys, ClientKeys) {
  struct Case {
    const char* peer;
    const char* forwarded;  // nullptr: no header
    const char* key;
  };
  const Case cases[] = {
      {"127.0.0.1", nullptr, "127.0.0.1"},  // the machine itself is counted too
      {"::1", nullptr, "::1"},
      {"127.0.0.1", "203.0.113.9", "203.0.113.9"},
      {"127.0.0.1", "10.0.0.1, 203.0.113.9", "203.0.113.9"},  // the entry the proxy added
      {"127.0.0.1", " 203.0.113.9 \t", "203.0.113.9"},
      {"::ffff:127.0.0.1", "2001:db8::7", "2001:db8::/64"},
      // IPv6 clients by their /64, IPv4 written as IPv6 as IPv4
      {"2001:db8:1:2::5", nullptr, "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ee:dd:9", nullptr, "2001:db8:1:2::/64"},
      {"2001:db8:1:3::5", nullptr, "2001:db8:1:3::/64"},
      {"::ffff:198.51.100.7", nullptr, "198.51.100.7"},
      {"::1", "2001:db8:aa:bb:1:2:3:4", "2001:db8:aa:bb::/64"},
      {"127.0.0.1", "::ffff:203.0.113.9", "203.0.113.9"},
      {"2001:db8:1:2::5", "203.0.113.9", "2001:db8:1:2::/64"},
      {"::1", "198.51.100.4", "198.51.100.4"},
      {"127.0.0.1", "", "127.0.0.1"},                   // empty: the peer counts
      {"127.0.0.1", "203.0.113.9, ", "127.0.0.1"},      // empty last entry
      {"127.0.0.1", "unknown", "127.0.0.1"},            // not an address
      {"198.51.100.7", "203.0.113.9", "198.51.100.7"},  // only a local proxy is trusted
  };
  for (const Case& c : cases) {
    server::Request r = requestFrom(c.peer, c.forwarded ? c.forwarded : "", c.forwarded != nullptr);
    EXPECT_EQ(server::clientKey(r), c.key)
        << c.peer << " / " << (c.forwarded ? c.forwarded : "(none)");
  }
  EXPECT_EQ(server::lastForwardedHop("a, b ,c"), "c");
}

TEST(ServerRateLimiterKeys, TooManyRequestsAnswer) {
  server::Response r = server::tooManyRequests(12);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, "{\"error\":\"too many requests - slow down and retry later\"}");
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].first, "Retry-After");
  EXPECT_EQ(r.headers[0].second, "12");
}

}  // namespace
