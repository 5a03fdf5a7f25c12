/*
 * Fetches a provider's discovery document and key set, trades login codes for ID tokens and
 * reports each result through a callback. The two fetches first look in the caches of the shared
 * State, then hand a request to State::dispatch, which limits how many run at once. The read
 * functions judge an answer without touching the network, and good records go into the cache
 * before the callback runs. A callback may run on the calling thread, before the method returns,
 * or on a worker, so callers must be ready for both and hold no lock that it needs.
 */
#include "sso/provider_client.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "sso/json_text.h"
#include "sso/provider_http.h"
#include "sso/store_adapter.h"

namespace sso {

namespace {

using TimePoint = std::chrono::steady_clock::time_point;

// Ages are measured by the steady clock unless the options bring their own, so setting the system
// time does not make a record older or younger.
struct CachedDiscovery {
  Discovery record;
  TimePoint arrived;
};

struct CachedKeys {
  std::vector<Jwk> keys;
  TimePoint arrived;
};

// A provider call that got no answer, reported again for a while.
struct RememberedFailure {
  std::string error;
  TimePoint at;
};

// Case-sensitive: an endpoint written with "HTTPS" does not count as https.
bool isHttps(const std::string& url) { return url.rfind("https://", 0) == 0; }

// A URL as it may stand in a request line or a Location header: no blank
// and no control character, so that nothing in it can end a header line.
bool isOneToken(const std::string& url) {
  for (char c : url) {
    // Without the cast a byte above 127 could be negative and pass for a control character. Empty
    // text passes, so readDiscovery checks for that before.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return false;
  }
  return true;
}

// Set while a thread runs a provider call, so that a call made from its
// callback goes on on the same thread instead of taking a second place.
thread_local bool tInsideProviderCall = false;

}  // namespace

// Shared with the jobs in flight, so that an answer arriving late still has
// its caches to fill.
struct ProviderClient::State {
  // Set in the constructor and then read by several threads without a lock, so it must not change
  // after the first call.
  ProviderClientOptions options;
  // Guards the two discovery maps below, as keysMutex guards the two key maps. No code here holds
  // both, and neither is held while a callback or a request runs.
  std::mutex discoveryMutex;
  std::map<std::string, CachedDiscovery> discoveries;
  std::map<std::string, RememberedFailure> discoveryFailures;
  mutable std::mutex keysMutex;
  std::map<std::string, CachedKeys> keySets;
  std::map<std::string, RememberedFailure> keyFailures;
  // Calls handed to the runner and not yet finished.
  std::atomic<std::size_t> inFlight{0};

  TimePoint now() const {
    return options.clock ? options.clock() : std::chrono::steady_clock::now();
  }

  // The remembered failure of key while it is young enough; with the
  // mutex of that map held.
  bool recentFailure(const std::map<std::string, RememberedFailure>& failures,
                     const std::string& key, std::string& error) const {
    // An entry whose age has reached failureMemory no longer counts. It stays in the map until a
    // new failure replaces it or a success erases it.
    auto found = failures.find(key);
    if (found == failures.end() || now() - found->second.at >= options.failureMemory) return false;
    error = found->second.error;
    return true;
  }

  // Runs job on a worker, or on this thread when it already runs a provider
  // call. False, with the job not run, when maxCallsInFlight calls wait.
  static bool dispatch(const std::shared_ptr<State>& state, std::function<void()> job) {
    // A nested call is already covered by the place its outer call holds. Taking another could
    // fail when all are in use. The job has finished when dispatch returns here.
    if (tInsideProviderCall) {
      job();
      return true;
    }
    // Adding first and looking at the former value keeps two threads from both taking the last
    // place. With a limit of 2, the former values 0 and 1 go on, while 2 is taken back and
    // refused.
    if (state->inFlight.fetch_add(1) >= state->options.maxCallsInFlight) {
      state->inFlight.fetch_sub(1);
      return false;
    }
    // The job holds its own reference to state, so the caches outlive the ProviderClient if it
    // goes first.
    state->options.runner([state, job = std::move(job)] {
      // A destructor does the clean-up so that it also happens when job throws. Otherwise the
      // place would stay taken, and the thread, reused for the next job, would still count as
      // inside a call.
      struct Finish {
        State& state;
        ~Finish() {
          tInsideProviderCall = false;
          state.inFlight.fetch_sub(1);
        }
      } finish{*state};
      tInsideProviderCall = true;
      job();
    });
    return true;
  }
};

// Without a runner from outside the client brings its own threads. The limit is then lowered to
// their number, so that an accepted call need not queue behind others: a limit of 64 with a
// capacity of 8 becomes 8.
ProviderClient::ProviderClient(ProviderClientOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  if (!state_->options.runner) {
    workers_ = std::make_unique<ProviderWorkers>();
    state_->options.runner = workers_->runner();
    state_->options.maxCallsInFlight =
        std::min(state_->options.maxCallsInFlight, ProviderWorkers::capacity());
  }
}

// Defined here, where ProviderWorkers is a complete type, which deleting it requires.
ProviderClient::~ProviderClient() = default;

// Fills out before judging it, so after false it may hold the refused values; fetchDiscovery even
// passes such a record on to its callback. Only a true result may be used.
bool readDiscovery(const std::string& issuer, long status, const std::string& body, Discovery& out,
                   std::string& error) {
  if (status != 200) {
    error = "discovery document: HTTP " + std::to_string(status);
    return false;
  }
  Json::Value doc;
  if (!parseJson(body, doc) || !doc.isObject()) {
    error = "discovery document is not JSON";
    return false;
  }
  out.issuer = readText(member(doc, "issuer"));
  out.authorization_endpoint = readText(member(doc, "authorization_endpoint"));
  out.token_endpoint = readText(member(doc, "token_endpoint"));
  out.jwks_uri = readText(member(doc, "jwks_uri"));
  // Compared character by character: a final slash on one side alone is a mismatch.
  if (out.issuer != issuer) {
    error = "discovery issuer '" + out.issuer + "' does not match the configured issuer";
    return false;
  }
  if (out.authorization_endpoint.empty() || out.token_endpoint.empty() || out.jwks_uri.empty()) {
    error = "discovery document lacks authorization/token/jwks endpoints";
    return false;
  }
  // The authorization endpoint goes to the browser in a redirect's header.
  if (!isOneToken(out.authorization_endpoint) || !isOneToken(out.token_endpoint) ||
      !isOneToken(out.jwks_uri)) {
    error = "discovery document names an endpoint that is not a URL";
    return false;
  }
  // A provider reached over https never sends the browser, the code or the
  // client secret anywhere over plain http.
  if (isHttps(issuer) && (!isHttps(out.authorization_endpoint) || !isHttps(out.token_endpoint) ||
                          !isHttps(out.jwks_uri))) {
    error = "discovery document names a non-https endpoint";
    return false;
  }
  return true;
}

// The keys are gathered in kept, so the caller's list is unchanged on failure.
bool readKeySet(long status, const std::string& body, std::vector<Jwk>& keys, std::string& error) {
  if (status != 200) {
    error = "could not fetch the provider's keys";
    return false;
  }
  Json::Value doc;
  if (!parseJson(body, doc) || !doc.isObject() || !member(doc, "keys").isArray()) {
    error = "key set is not JSON";
    return false;
  }
  std::vector<Jwk> kept;
  for (const Json::Value& key : doc["keys"]) {
    // A set may mix key types and uses, so an unfit key is skipped instead of failing the whole
    // set. It fails when nothing is left.
    if (!key.isObject() || readText(member(key, "kty")) != "RSA") continue;
    if (!member(key, "n").isString() || !member(key, "e").isString()) continue;
    // A key without "use" is kept; one marked for something else, such as "enc", is not.
    if (key.isMember("use") && readText(key["use"]) != "sig") continue;
    // The kid may be empty here; verifyIdToken then tries the key for any token.
    kept.push_back(Jwk{readText(member(key, "kid")), key["n"].asString(), key["e"].asString()});
  }
  if (kept.empty()) {
    error = "key set has no RSA signing keys";
    return false;
  }
  keys = std::move(kept);
  return true;
}

bool readTokenAnswer(long status, const std::string& body, std::string& idToken,
                     std::string& error) {
  Json::Value doc;
  // Parsed before the status is looked at, because a refusal can carry a JSON body that gives its
  // reason.
  const bool isObject = parseJson(body, doc) && doc.isObject();
  if (status == 200) {
    const Json::Value& token = member(doc, "id_token");
    if (isObject && token.isString() && !token.asString().empty()) {
      idToken = token.asString();
      return true;
    }
    error = "token endpoint returned no id_token";
    return false;
  }
  if (isObject && doc.isMember("error")) {
    error = "token exchange failed: " + readText(doc["error"]) + " " +
            readText(member(doc, "error_description"));
  } else {
    error = "token exchange failed: HTTP " + std::to_string(status);
  }
  return false;
}

// Each value is encoded, so that a '&' or '=' inside it cannot start another field: the secret
// "a&b" goes out as "a%26b". The verifier must belong to the challenge sent when the login began.
std::string tokenRequestBody(const Config& config, const std::string& code,
                             const std::string& redirectUri, const std::string& verifier) {
  return "grant_type=authorization_code&code=" + formEncode(code) +
         "&redirect_uri=" + formEncode(redirectUri) + "&client_id=" + formEncode(config.client_id) +
         "&client_secret=" + formEncode(config.client_secret) +
         "&code_verifier=" + formEncode(verifier);
}

// Tries a fresh record, then a remembered failure, and asks the provider last. Calls that come
// while a request runs are not joined to it; each sends its own, and the last to finish sets the
// cache.
void ProviderClient::fetchDiscovery(const std::string& issuer, DiscoveryCallback done,
                                    AfterFailure afterFailure) {
  const std::shared_ptr<State> state = state_;
  {
    std::unique_lock<std::mutex> lock(state->discoveryMutex);
    auto found = state->discoveries.find(issuer);
    if (found != state->discoveries.end() &&
        state->now() - found->second.arrived < state->options.discoveryLifetime) {
      // Copied under the lock, since another thread may replace the entry. The lock goes before
      // done runs, because done may call this client again and would block on the same mutex.
      Discovery copy = found->second.record;
      lock.unlock();
      done(true, std::move(copy), {});
      return;
    }
    std::string remembered;
    // Other values of afterFailure skip the remembered failure and ask again at once; a fresh
    // record is still used.
    if (afterFailure == AfterFailure::Remembered &&
        state->recentFailure(state->discoveryFailures, issuer, remembered)) {
      lock.unlock();
      done(false, {}, std::move(remembered));
      return;
    }
  }
  std::string origin, path;
  if (!splitUrl(issuer, origin, path)) {
    done(false, {}, "issuer is not a URL");
    return;
  }
  // Needed although parseConfig applies the same rule, because readConfig hands over a stored
  // issuer unchecked.
  if (!isAllowedIssuer(issuer)) {
    done(false, {}, kIssuerRuleMessage);
    return;
  }
  // An issuer path of /realm becomes /realm/.well-known/openid-configuration, with or without a
  // final slash.
  if (path.empty() || path.back() != '/') path += '/';
  path += ".well-known/openid-configuration";
  ProviderRequest request;
  request.url = origin + path;
  request.timeLimit = state->options.discoveryTimeLimit;
  // The job takes done by move, so the copy for the refusal below has to be made first.
  DiscoveryCallback refused = done;
  const bool started = State::dispatch(state, [state, issuer, request, done = std::move(done)] {
    const ProviderAnswer answer = sendProviderRequest(request);
    // A missing answer is remembered. A bad one, such as HTTP 500, is not, so the next call asks
    // again.
    if (!answer.answered) {
      const std::string error = "issuer unreachable";
      {
        std::lock_guard<std::mutex> lock(state->discoveryMutex);
        state->discoveryFailures[issuer] = RememberedFailure{error, state->now()};
      }
      done(false, {}, error);
      return;
    }
    Discovery record;
    std::string error;
    if (!readDiscovery(issuer, answer.status, answer.body, record, error)) {
      done(false, std::move(record), std::move(error));
      return;
    }
    {
      // Stored before done runs, so a call from the callback finds the record. The old failure is
      // erased along with it.
      std::lock_guard<std::mutex> lock(state->discoveryMutex);
      state->discoveries[issuer] = CachedDiscovery{record, state->now()};
      state->discoveryFailures.erase(issuer);
    }
    done(true, std::move(record), {});
  });
  if (!started) refused(false, {}, kProviderBusy);
}

// Fetches the key set anew unless it was fetched a short while ago. A caller that misses a key in
// cachedKeys can turn here.
void ProviderClient::refreshKeys(const std::string& jwksUri, KeysCallback done) {
  const std::shared_ptr<State> state = state_;
  {
    std::unique_lock<std::mutex> lock(state->keysMutex);
    auto found = state->keySets.find(jwksUri);
    // A set younger than keysRefreshInterval is returned as it is, so a run of tokens with unknown
    // key names does not cause a request for each.
    if (found != state->keySets.end() && !found->second.keys.empty() &&
        state->now() - found->second.arrived < state->options.keysRefreshInterval) {
      std::vector<Jwk> copy = found->second.keys;
      lock.unlock();
      done(true, std::move(copy), {});
      return;
    }
    std::string remembered;
    if (state->recentFailure(state->keyFailures, jwksUri, remembered)) {
      lock.unlock();
      done(false, {}, std::move(remembered));
      return;
    }
  }
  std::string origin, path;
  if (!splitUrl(jwksUri, origin, path)) {
    done(false, {}, "jwks_uri is not a URL");
    return;
  }
  ProviderRequest request;
  request.url = origin + path;
  request.timeLimit = state->options.keysTimeLimit;
  KeysCallback refused = done;
  const bool started = State::dispatch(state, [state, jwksUri, request, done = std::move(done)] {
    const ProviderAnswer answer = sendProviderRequest(request);
    std::vector<Jwk> keys;
    std::string error;
    // The set cached earlier stays in place when a fetch fails, here or on a bad answer below, so
    // cachedKeys can go on serving it.
    if (!answer.answered) {
      error = "could not fetch the provider's keys";
      {
        std::lock_guard<std::mutex> lock(state->keysMutex);
        state->keyFailures[jwksUri] = RememberedFailure{error, state->now()};
      }
      done(false, {}, std::move(error));
      return;
    }
    if (!readKeySet(answer.status, answer.body, keys, error)) {
      done(false, {}, std::move(error));
      return;
    }
    {
      std::lock_guard<std::mutex> lock(state->keysMutex);
      state->keySets[jwksUri] = CachedKeys{keys, state->now()};
      state->keyFailures.erase(jwksUri);
    }
    done(true, std::move(keys), {});
  });
  if (!started) refused(false, {}, kProviderBusy);
}

// Pays no regard to age: any set stored once is returned, as a copy made under the lock. False
// means there is none yet.
bool ProviderClient::cachedKeys(const std::string& jwksUri, std::vector<Jwk>& keys) const {
  std::lock_guard<std::mutex> lock(state_->keysMutex);
  auto found = state_->keySets.find(jwksUri);
  if (found == state_->keySets.end() || found->second.keys.empty()) return false;
  keys = found->second.keys;
  return true;
}

// Nothing is cached or remembered here, as an authorization code is good for one exchange.
void ProviderClient::exchangeCode(const Discovery& discovery, const Config& config,
                                  const std::string& code, const std::string& redirectUri,
                                  const std::string& verifier, TokenCallback done) {
  std::string origin, path;
  if (!splitUrl(discovery.token_endpoint, origin, path)) {
    done(false, {}, "token endpoint is not a URL");
    return;
  }
  ProviderRequest request;
  request.url = origin + path;
  request.post = true;
  // Built before the job is handed over, so the job keeps no reference to the caller's config,
  // code or verifier, which may be gone when it runs.
  request.formBody = tokenRequestBody(config, code, redirectUri, verifier);
  request.timeLimit = state_->options.tokenTimeLimit;
  TokenCallback refused = done;
  const bool started = State::dispatch(state_, [request, done = std::move(done)] {
    const ProviderAnswer answer = sendProviderRequest(request);
    if (!answer.answered) {
      done(false, {}, "token endpoint unreachable");
      return;
    }
    std::string idToken, error;
    if (!readTokenAnswer(answer.status, answer.body, idToken, error)) {
      done(false, {}, std::move(error));
      return;
    }
    // The token is passed on as received; its signature and claims are still to be checked with
    // verifyIdToken and checkIdTokenClaims.
    done(true, std::move(idToken), {});
  });
  // The job did not run in this case, so done has not been called yet and the copy reports the
  // refusal on the calling thread.
  if (!started) refused(false, {}, kProviderBusy);
}

}  // namespace sso
