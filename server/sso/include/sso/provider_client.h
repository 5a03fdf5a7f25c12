// What the daemon asks of the organisation's OpenID Connect provider: its
// discovery document, its signing keys and the exchange of an authorization
// code for an ID token.
//
// Every request waits on the network on the client's own bounded workers (or
// the runner handed in), never on the caller's thread and never on threads
// that other routes wait on; its callback runs there once the answer is in.
// At most maxCallsInFlight calls wait at once: a call beyond that is refused
// at once with kProviderBusy, never queued. A call made from inside another
// call's callback runs on that call's worker and is not counted again. An
// answer served from the caches, a remembered failure, a refusal and the
// failure of a URL that does not split call back on the caller's thread
// before the call returns. Each callback is called exactly once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sso/config.h"

namespace sso {

struct Discovery {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string jwks_uri;
};

// An RSA signing key of the provider's key set; n and e base64url-encoded.
struct Jwk {
  std::string kid;
  std::string n;
  std::string e;
};

class ProviderWorkers;

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
// Runs a job that waits on the network somewhere other than the caller.
using Runner = std::function<void(std::function<void()>)>;

// The failure of a call refused because maxCallsInFlight calls already wait.
inline constexpr const char* kProviderBusy =
    "too many sign-ins are waiting for the identity provider - try again shortly";

struct ProviderClientOptions {
  // Empty: the client's own workers, as many as maxCallsInFlight.
  Runner runner;
  std::size_t maxCallsInFlight = 16;
  std::chrono::milliseconds discoveryTimeLimit{10000};
  std::chrono::milliseconds keysTimeLimit{10000};
  std::chrono::milliseconds tokenTimeLimit{15000};
  // Discovery records are served from memory for this long ...
  std::chrono::seconds discoveryLifetime{3600};
  // ... and a key set is fetched again at most this often per URI.
  std::chrono::seconds keysRefreshInterval{60};
  // A discovery or key fetch that got no answer (time-out, no connection, an
  // answer over the size limit) is reported again without a request for
  // this long, so a dead provider costs one wait.
  std::chrono::seconds failureMemory{30};
  SteadyClock clock;  // steady_clock::now when empty
};

using DiscoveryCallback = std::function<void(bool ok, Discovery discovery, std::string error)>;
using KeysCallback = std::function<void(bool ok, std::vector<Jwk> keys, std::string error)>;
using TokenCallback = std::function<void(bool ok, std::string idToken, std::string error)>;

class ProviderClient {
 public:
  explicit ProviderClient(ProviderClientOptions options);
  ~ProviderClient();
  ProviderClient(const ProviderClient&) = delete;
  ProviderClient& operator=(const ProviderClient&) = delete;

  // Whether a discovery fetch that failed a moment ago is reported again
  // (the public start, so that a dead provider costs one wait) or the
  // provider is asked anew (an admin testing or saving a fix).
  enum class AfterFailure { Remembered, AskAgain };
  void fetchDiscovery(const std::string& issuer, DiscoveryCallback done,
                      AfterFailure afterFailure = AfterFailure::Remembered);
  void refreshKeys(const std::string& jwksUri, KeysCallback done);
  // The cached set of the URI whatever its age; false when none is cached.
  bool cachedKeys(const std::string& jwksUri, std::vector<Jwk>& keys) const;
  void exchangeCode(const Discovery& discovery, const Config& config, const std::string& code,
                    const std::string& redirectUri, const std::string& verifier,
                    TokenCallback done);

 private:
  struct State;
  std::shared_ptr<State> state_;
  // Declared last: its threads are joined before the rest goes.
  std::unique_ptr<ProviderWorkers> workers_;
};

// The exact body of the token request.
std::string tokenRequestBody(const Config& config, const std::string& code,
                             const std::string& redirectUri, const std::string& verifier);

// The answers' readers, applied to an answer that arrived (status, body).
bool readDiscovery(const std::string& issuer, long status, const std::string& body, Discovery& out,
                   std::string& error);
bool readKeySet(long status, const std::string& body, std::vector<Jwk>& keys, std::string& error);
bool readTokenAnswer(long status, const std::string& body, std::string& idToken,
                     std::string& error);

}  // namespace sso
