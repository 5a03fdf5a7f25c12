/*
 * Decides per client whether a request may pass, using token buckets in one process-wide table.
 * clientKey supplies the key, rateLimitAllow charges it, and tooManyRequests turns the wait it
 * reports into the refusal. The table is used under its mutex; the on/off switch is a separate
 * atomic, so a disabled limiter returns without locking.
 */
#include "rate_limiter.h"

#include <asio/ip/address.hpp>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <unordered_map>

#include "store.h"

namespace server {

namespace {

constexpr std::size_t kMaxClients = 4096;
// Indexed by RateBudget; each number is both the burst a full bucket allows and its refill per
// minute.
constexpr double kCapacity[2] = {5.0, 30.0};

using Clock = std::chrono::steady_clock;

struct Bucket {
  double tokens;
  Clock::time_point refilled;
};

struct ClientEntry {
  Bucket buckets[2];
  Clock::time_point lastSeen;
};

struct Table {
  std::mutex mutex;
  std::unordered_map<std::string, ClientEntry> clients;
};

Table& table() {
  static Table t;
  return t;
}

std::atomic<bool>& enabled() {
  static std::atomic<bool> on{true};
  return on;
}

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

std::string clientKey(const Request& request) {
  const std::string& peer = request.peerAddress();
  // From any other peer the header is ignored, since a client could pick its own key with it.
  // Formatting the parsed address gives different spellings of one IPv6 address the same key.
  if (isLoopback(peer) && request.hasHeader("x-forwarded-for")) {
    std::string hop = lastForwardedHop(request.header("x-forwarded-for"));
    asio::error_code ec;
    asio::ip::address address = asio::ip::make_address(hop, ec);
    if (!ec) return address.to_string();
  }
  return peer;
}

bool rateLimitAllow(const std::string& key, int budget, std::int32_t* retryAfter) {
  if (!enabled().load(std::memory_order_relaxed)) return true;
  // Any other number passes uncharged, which also keeps budget a valid array index below.
  if (budget != kCredentialBudget && budget != kNoTokenBudget) return true;
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);

  auto it = t.clients.find(key);
  if (it == t.clients.end()) {
    // A linear scan evicts the client seen longest ago to make room; if it returns, it starts
    // again with full buckets.
    if (t.clients.size() >= kMaxClients) {
      auto oldest = t.clients.begin();
      for (auto candidate = t.clients.begin(); candidate != t.clients.end(); ++candidate) {
        if (candidate->second.lastSeen < oldest->second.lastSeen) oldest = candidate;
      }
      t.clients.erase(oldest);
    }
    Clock::time_point now = Clock::now();
    ClientEntry entry{{{kCapacity[0], now}, {kCapacity[1], now}}, now};
    it = t.clients.emplace(key, entry).first;
  }
  ClientEntry& entry = it->second;
  entry.lastSeen = Clock::now();

  const double cap = kCapacity[budget];
  Bucket& bucket = entry.buckets[budget];
  Clock::time_point now = Clock::now();
  double elapsed = std::chrono::duration<double>(now - bucket.refilled).count();
  bucket.refilled = now;
  // Refills by elapsed time up to cap: at 5 a minute, 12 seconds earn one token. Fractions are
  // kept, and a refused request costs nothing.
  bucket.tokens = std::min(cap, bucket.tokens + elapsed * cap / 60.0);
  if (bucket.tokens >= 1.0) {
    bucket.tokens -= 1.0;
    return true;
  }
  if (retryAfter) {
    // Rounded up to whole seconds: with 0.5 tokens at 5 a minute, 0.5 * 60 / 5 gives 6.
    double wait = std::ceil((1.0 - bucket.tokens) * 60.0 / cap);
    *retryAfter = static_cast<std::int32_t>(std::max(1.0, wait));
  }
  return false;
}

void setRateLimitEnabled(bool on) { enabled().store(on); }

std::size_t rateLimitClientCount() {
  std::lock_guard<std::mutex> lock(table().mutex);
  return table().clients.size();
}

Response tooManyRequests(std::int32_t retryAfterSeconds) {
  Response r = jsonError(429, "too many requests - slow down and retry later");
  r.headers.emplace_back("Retry-After", std::to_string(retryAfterSeconds));
  return r;
}

}  // namespace server
