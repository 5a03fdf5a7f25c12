/*
 * Token-bucket rate limiting per client address. A request is first reduced to a client key, taken
 * from the peer or, behind a loopback proxy, from the forwarded header; allow then spends a token
 * from the bucket that the key and budget select. When the bucket is short, allow reports a wait
 * in seconds, the unit tooManyRequests takes for its 429 reply. The client map is shared between
 * threads, so its mutex is held for the whole lookup, refill and spend.
 */
#include "http/rate_limiter.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cmath>
#include <mutex>
#include <unordered_map>

namespace server {

namespace {

constexpr std::size_t kMaxClients = 4096;
// Indexed by budget. Each value is both the burst size and the refill per minute, so 5 gives back
// a token every 12 seconds and 30 one every 2 seconds.
constexpr double kCapacity[2] = {5.0, 30.0};

bool isLoopback(const std::string& address) {
  return address == "::1" || address.rfind("127.", 0) == 0 || address.rfind("::ffff:127.", 0) == 0;
}

}  // namespace

std::string lastForwardedHop(std::string_view value) {
  std::size_t comma = value.rfind(',');
  std::string_view hop = comma == std::string_view::npos ? value : value.substr(comma + 1);
  std::size_t first = hop.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  std::size_t last = hop.find_last_not_of(" \t");
  return std::string(hop.substr(first, last - first + 1));
}

std::string addressKey(const std::string& text) {
  boost::system::error_code ec;
  const boost::asio::ip::address address = boost::asio::ip::make_address(text, ec);
  if (ec) return text;
  if (address.is_v4() || address.is_loopback()) return address.to_string();
  const boost::asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  }
  boost::asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

// The header counts only when the peer is loopback, since a direct client could write anything
// there. A last hop that is not an address falls back to the peer.
std::string clientKeyOf(const std::string& peer, const std::string* forwardedFor) {
  if (forwardedFor && isLoopback(peer)) {
    std::string hop = lastForwardedHop(*forwardedFor);
    boost::system::error_code ec;
    boost::asio::ip::make_address(hop, ec);
    if (!ec) return addressKey(hop);
  }
  return addressKey(peer);
}

std::string clientKey(const Request& request) {
  const bool forwarded = request.hasHeader("x-forwarded-for");
  const std::string value = forwarded ? request.header("x-forwarded-for") : std::string();
  return clientKeyOf(request.peerAddress(), forwarded ? &value : nullptr);
}

RateLimiter::RateLimiter(bool enabled, Clock clock)
    : enabled_(enabled),
      clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }) {}

// The caller must hold mutex_. At the cap, the least recently seen client is dropped by a full
// scan; if it returns, it starts with full buckets.
RateLimiter::ClientEntry& RateLimiter::entryOf(const std::string& key) {
  auto it = clients_.find(key);
  if (it != clients_.end()) return it->second;
  if (clients_.size() >= kMaxClients) {
    auto oldest = clients_.begin();
    for (auto candidate = clients_.begin(); candidate != clients_.end(); ++candidate) {
      if (candidate->second.lastSeen < oldest->second.lastSeen) oldest = candidate;
    }
    clients_.erase(oldest);
  }
  const TimePoint now = clock_();
  return clients_.emplace(key, ClientEntry{{{kCapacity[0], now}, {kCapacity[1], now}}, now})
      .first->second;
}

bool RateLimiter::allow(const std::string& key, int budget, std::int32_t* retryAfter) {
  if (!enabled_) return true;
  if (budget != kCredentialBudget && budget != kNoTokenBudget) return true;
  std::lock_guard<std::mutex> lock(mutex_);

  ClientEntry& entry = entryOf(key);
  const TimePoint now = clock_();
  entry.lastSeen = now;
  const double cap = kCapacity[budget];
  Bucket& bucket = entry.buckets[budget];
  const double elapsed = std::chrono::duration<double>(now - bucket.refilled).count();
  bucket.refilled = now;
  bucket.tokens = std::min(cap, bucket.tokens + elapsed * cap / 60.0);
  if (bucket.tokens >= 1.0) {
    bucket.tokens -= 1.0;
    return true;
  }
  if (retryAfter) {
    // Time until one whole token: with 0.25 left of capacity 5, 0.75 * 60 / 5 = 9 seconds.
    const double wait = std::ceil((1.0 - bucket.tokens) * 60.0 / cap);
    *retryAfter = static_cast<std::int32_t>(std::max(1.0, wait));
  }
  return false;
}

std::size_t RateLimiter::clientCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return clients_.size();
}

Response tooManyRequests(std::int32_t retryAfterSeconds) {
  Response r = jsonError(429, "too many requests - slow down and retry later");
  r.headers.emplace_back("Retry-After", std::to_string(retryAfterSeconds));
  return r;
}

}  // namespace server
