// Per-client token buckets: the credential budget (5 a minute), charged by
// the public credential POSTs, and the no-token budget (30 a minute), charged
// by requests that carry no valid token and are not anonymous reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "exchange/http_types.h"

namespace server {

enum RateBudget : int { kCredentialBudget = 0, kNoTokenBudget = 1 };

// The key one client address is counted under: an IPv4 address as it is,
// an IPv6 address by its /64 network ("2001:db8:1:2::/64"), since one host
// or site is given a whole /64 and may use any address in it, and an IPv4
// address written as IPv6 ("::ffff:192.0.2.1") as that IPv4 address. Text
// that is no address stays as it is.
std::string addressKey(const std::string& address);

// The key a request is counted under: that of the peer address, except that
// a loopback peer (a reverse proxy on this machine, which the server trusts)
// names the client in the right-most X-Forwarded-For entry, the one it wrote
// itself; the proxy is then not counted at all. An entry that is empty or
// not an IP address is ignored and the peer address counts; the key is never
// empty. Any other peer is counted as itself, whatever its headers say.
std::string clientKey(const Request& request);
// The same for a peer address and the X-Forwarded-For value of its request
// (null when the request carries none).
std::string clientKeyOf(const std::string& peer, const std::string* forwardedFor);

// The right-most entry of an X-Forwarded-For value (the one the nearest
// proxy added), without surrounding blanks and tabs.
std::string lastForwardedHop(std::string_view value);

// 429 {"error": "too many requests - slow down and retry later"} with a
// Retry-After header.
Response tooManyRequests(std::int32_t retryAfterSeconds);

class RateLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Switched on unless enabled is false; the clock is the steady clock
  // unless one is given.
  explicit RateLimiter(bool enabled = true, Clock clock = {});

  // Charges one request of the client to the budget. False means refused;
  // the seconds to wait then go to retryAfter when one is given. Switched
  // off, every request passes and nothing is stored.
  bool allow(const std::string& key, int budget, std::int32_t* retryAfter = nullptr);

  // The number of clients the table holds (at most 4096).
  std::size_t clientCount();

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Bucket {
    double tokens;
    TimePoint refilled;
  };
  struct ClientEntry {
    Bucket buckets[2];
    TimePoint lastSeen;
  };

  // With mutex_ held: the entry of key, made (and the least recently seen
  // client replaced when the table is full) when there is none.
  ClientEntry& entryOf(const std::string& key);

  bool enabled_;
  Clock clock_;
  std::mutex mutex_;
  std::unordered_map<std::string, ClientEntry> clients_;
};

}  // namespace server
