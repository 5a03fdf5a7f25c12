// The per-client buckets: their size, refill and Retry-After, the table's
// limit, and which address a request is counted under.
#include "rate_limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using server::kCredentialBudget;
using server::kNoTokenBudget;

// Every test uses keys of its own: the table lives for the whole program.
TEST(ServerRateLimiter, CredentialBudgetAllowsFiveThenAsksForTwelveSeconds) {
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(server::rateLimitAllow("10.1.0.1", kCredentialBudget));
  std::int32_t wait = 0;
  EXPECT_FALSE(server::rateLimitAllow("10.1.0.1", kCredentialBudget, &wait));
  EXPECT_EQ(wait, 12);
  // The other budget of the same client is untouched.
  EXPECT_TRUE(server::rateLimitAllow("10.1.0.1", kNoTokenBudget));
}

TEST(ServerRateLimiter, NoTokenBudgetAllowsThirtyThenAsksForTwoSeconds) {
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(server::rateLimitAllow("10.1.0.2", kNoTokenBudget));
  std::int32_t wait = 0;
  EXPECT_FALSE(server::rateLimitAllow("10.1.0.2", kNoTokenBudget, &wait));
  EXPECT_EQ(wait, 2);
  EXPECT_TRUE(server::rateLimitAllow("10.1.0.2", kCredentialBudget));
  // Another client has its own buckets.
  EXPECT_TRUE(server::rateLimitAllow("10.1.0.3", kNoTokenBudget));
}

TEST(ServerRateLimiter, WaitingTheAnnouncedTimeIsEnough) {
  for (int i = 0; i < 30; ++i) server::rateLimitAllow("10.1.0.4", kNoTokenBudget);
  std::int32_t wait = 0;
  ASSERT_FALSE(server::rateLimitAllow("10.1.0.4", kNoTokenBudget, &wait));
  ASSERT_GE(wait, 1);
  std::this_thread::sleep_for(std::chrono::seconds(wait));
  EXPECT_TRUE(server::rateLimitAllow("10.1.0.4", kNoTokenBudget));
}

TEST(ServerRateLimiter, TheTableKeepsTheMostRecentlySeenClients) {
  // Fill the table to its limit with fresh clients; the first of them is the
  // least recently seen and the next new client replaces it.
  const std::string first = "table-client-0";
  for (int i = 0; i < 4096; ++i) {
    server::rateLimitAllow("table-client-" + std::to_string(i), kNoTokenBudget);
  }
  EXPECT_EQ(server::rateLimitClientCount(), 4096u);
  // Spend the first client's credential budget so that a fresh entry shows.
  for (int i = 0; i < 5; ++i) server::rateLimitAllow(first, kCredentialBudget);
  EXPECT_FALSE(server::rateLimitAllow(first, kCredentialBudget));
  // Now table-client-1 is the least recently seen: a new client evicts it,
  // and is charged normally.
  EXPECT_TRUE(server::rateLimitAllow("table-client-new", kCredentialBudget));
  EXPECT_EQ(server::rateLimitClientCount(), 4096u);
  EXPECT_FALSE(server::rateLimitAllow(first, kCredentialBudget)) << "first must have survived";
}

TEST(ServerRateLimiter, SwitchedOffNothingIsChargedOrStored) {
  server::setRateLimitEnabled(false);
  std::size_t before = server::rateLimitClientCount();
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(server::rateLimitAllow("10.9.9.9", kCredentialBudget));
  EXPECT_EQ(server::rateLimitClientCount(), before);
  server::setRateLimitEnabled(true);
  EXPECT_TRUE(server::rateLimitAllow("10.9.9.9", kCredentialBudget));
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

TEST(ServerRateLimiter, ClientKeys) {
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
      {"::ffff:127.0.0.1", "2001:db8::7", "2001:db8::7"},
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

TEST(ServerRateLimiter, TooManyRequestsAnswer) {
  server::Response r = server::tooManyRequests(12);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, "{\"error\":\"too many requests - slow down and retry later\"}");
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].first, "Retry-After");
  EXPECT_EQ(r.headers[0].second, "12");
}

}  // namespace
