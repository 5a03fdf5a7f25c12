// Per-client token buckets: the credential budget (5 a minute), charged by
// the four public credential POSTs, and the no-token budget (30 a minute),
// charged by requests that carry no valid token and are not anonymous reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http_types.h"

namespace server {

enum RateBudget : int { kCredentialBudget = 0, kNoTokenBudget = 1 };

// The address a request is counted under: the peer address, except that a
// loopback peer (a local reverse proxy) may name the client in the right-most
// X-Forwarded-For entry. An entry that is empty or not an IP address is
// ignored and the peer address counts; the key is never empty.
std::string clientKey(const Request& request);

// The right-most entry of an X-Forwarded-For value (the one the nearest
// proxy added), without surrounding blanks and tabs.
std::string lastForwardedHop(std::string_view value);

// Charges one request of the client to the budget. False means refused; the
// seconds to wait then go to retryAfter when one is given. With the limiter
// switched off every request passes and nothing is stored.
bool rateLimitAllow(const std::string& key, int budget, std::int32_t* retryAfter = nullptr);

// Switched on by default; start-up sets it once before serving.
void setRateLimitEnabled(bool on);

// The number of clients the table holds (at most 4096).
std::size_t rateLimitClientCount();

// 429 {"error": "too many requests - slow down and retry later"} with a
// Retry-After header.
Response tooManyRequests(std::int32_t retryAfterSeconds);

}  // namespace server
