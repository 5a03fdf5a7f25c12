/*
 * Keeps the in-memory state of sign-ins between requests. beginLogin stores fresh random values
 * under a state and builds the authorization URL; takePendingLogin gives those values back once. A
 * sign-in can then be held under a code, taken, and either answered or released, while
 * earlierAnswer waits for that outcome. A handoff passes a JSON result on under a one-time code.
 * One mutex guards the tables, and the helpers that change them expect the caller to hold it.
 */
#include "sso/signin_state.h"

#include <openssl/sha.h>

#include <algorithm>

#include "sso/json_text.h"
#include "sso/store_adapter.h"

namespace sso {

// PKCE's S256 method: the raw digest bytes are encoded, not their hex text, or the provider's own
// calculation from the verifier would not match.
std::string codeChallenge(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64UrlEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

SigninState::SigninState(SigninStateOptions options) : options_(std::move(options)) {}

std::size_t SigninState::pendingBytes(const std::string& client, const std::string& clientState) {
  // The entries of the tables that keep it with their texts (the state
  // twice, the verifier, the nonce, and the client address in two tables),
  // as an allocator gives them out, with its address's own entries as if it
  // were the address's only one: about 750 bytes for a short address, 800
  // with room to spare, and the texts that vary on top.
  constexpr std::size_t kFixed = 800;
  // A 9-character address with a 20-character client state counts as 800 + 18 + 20 = 838 bytes.
  return kFixed + 2 * client.size() + clientState.size();
}

SigninState::TimePoint SigninState::now() const {
  // A clock given in the options must never go back either, because purgeExpired relies on that.
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

// Runs before entries are added or taken, so an expired one is never handed out. An entry whose
// age equals its lifetime still counts as live.
void SigninState::purgeExpired() {
  const TimePoint t = now();
  // Sign-ins are made in the order of their sequence at times that never go
  // back: the expired ones are the oldest.
  while (!pendingOrder_.empty()) {
    // The result needs no check as long as pending_ and pendingOrder_ change together, through
    // addPending and dropPending.
    auto oldest = pending_.find(pendingOrder_.begin()->second);
    if (t - oldest->second.created <= options_.pendingLifetime) break;
    dropPending(oldest);
  }
  std::erase_if(handoffs_, [&](const auto& entry) {
    return t - entry.second.created > options_.handoffLifetime;
  });
  std::erase_if(confirmations_, [&](const auto& entry) {
    return t - entry.second.created > options_.confirmationLifetime;
  });
  // A taken entry carries the creation time of its confirmation, so it expires when the
  // confirmation would have.
  std::erase_if(taken_, [&](const auto& entry) {
    return t - entry.second.created > options_.confirmationLifetime;
  });
}

namespace {

// Subtracting a sequence from this turns the order round: sequence 5 gives a larger value than 9,
// so among equal counts the last entry of busiest_ is the one with the oldest sign-in.
constexpr std::uint64_t kLast = ~std::uint64_t{0};

}  // namespace

// Must run before the client's sequences change. The key is worked out from their present count
// and oldest member; after a change the old key could no longer be found and would stay behind.
void SigninState::unrank(const std::string& client) {
  auto found = pendingOfClient_.find(client);
  if (found == pendingOfClient_.end() || found->second.empty()) return;
  busiest_.erase({found->second.size(), kLast - *found->second.begin()});
}

// Counterpart of unrank, run after the change. It also removes an address left with no sequences,
// so the table doesn't keep every address ever seen.
void SigninState::rank(const std::string& client) {
  auto found = pendingOfClient_.find(client);
  if (found == pendingOfClient_.end()) return;
  if (found->second.empty()) {
    pendingOfClient_.erase(found);
    return;
  }
  busiest_.insert({found->second.size(), kLast - *found->second.begin()});
}

// The state must not be in pending_ yet: overwriting it would leave the old sequence and byte
// count in the other tables.
void SigninState::addPending(const std::string& state, Pending entry) {
  const std::string client = entry.client;
  unrank(client);
  pendingOfClient_[client].insert(entry.sequence);
  rank(client);
  pendingOrder_[entry.sequence] = state;
  pendingBytes_ += entry.bytes;
  // The move comes last because the lines above still read the entry.
  pending_[state] = std::move(entry);
}

// Undoes addPending in every table. The entry itself goes last, since its client, sequence and
// bytes are needed until then.
void SigninState::dropPending(std::map<std::string, Pending>::iterator entry) {
  const std::string client = entry->second.client;
  unrank(client);
  pendingOfClient_[client].erase(entry->second.sequence);
  rank(client);
  pendingOrder_.erase(entry->second.sequence);
  pendingBytes_ -= entry->second.bytes;
  pending_.erase(entry);
}

void SigninState::dropOldestPending(const std::string& client) {
  auto found = pendingOfClient_.find(client);
  if (found == pendingOfClient_.end() || found->second.empty()) return;
  dropPending(pending_.find(pendingOrder_.at(*found->second.begin())));
}

// Looking at the oldest is enough, as the others are younger still. Returns true only if room was
// made, so the caller knows whether to measure again.
bool SigninState::dropOldestIfOld() {
  if (pendingOrder_.empty()) return false;
  auto oldest = pending_.find(pendingOrder_.begin()->second);
  if (now() - oldest->second.created <= options_.pendingYoung) return false;
  dropPending(oldest);
  return true;
}

// If A holds sequences 3 and 8, B holds 1 and 6, and C holds 0, then A and B tie at two and B's 1
// goes. C's stays although it is the oldest, because a count below two is never touched.
bool SigninState::dropFromBusiestClient() {
  // Of the addresses that hold the most, the one whose oldest is the oldest.
  if (busiest_.empty() || busiest_.rbegin()->first < 2) return false;
  const std::uint64_t sequence = kLast - busiest_.rbegin()->second;
  dropPending(pending_.find(pendingOrder_.at(sequence)));
  return true;
}

// Returns the state, or an empty text with an empty URL when there is no room. The random values
// and the hash are made before the lock is taken, which keeps it short.
std::string SigninState::beginLogin(const Discovery& discovery, const Config& config,
                                    const std::string& redirectUri, int port,
                                    const std::string& clientState, const std::string& client,
                                    std::string& authorizationUrl) {
  Pending entry;
  entry.client = client;
  entry.bytes = pendingBytes(client, clientState);
  const std::string state = store::randomText(32);
  entry.login.verifier = store::randomText(64);
  entry.login.nonce = store::randomText(32);
  entry.login.port = port;
  entry.login.clientState = clientState;
  // Copied because the entry is moved into the table before the URL is built.
  const std::string nonce = entry.login.nonce;
  const std::string challenge = codeChallenge(entry.login.verifier);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    purgeExpired();
    // One address that floods starts pushes out only its own oldest; a
    // flood from many addresses pushes out the oldest of the address that
    // holds the most, and never a person's only pending sign-in.
    auto held = [&] {
      // Counted afresh on each call, since every drop changes it. Asking for more than zero as
      // well ends the loop below even with a limit of 0.
      auto found = pendingOfClient_.find(client);
      return found == pendingOfClient_.end() ? std::size_t{0} : found->second.size();
    };
    while (held() > 0 && held() >= options_.maxPendingPerClient) dropOldestPending(client);
    // With a limit of 2000 and entries of 838 bytes, two make 1676; a third would make 2514, so
    // one is dropped first. An empty table ends the loop, whatever the size of the new entry.
    while (!pending_.empty() && pendingBytes_ + entry.bytes > options_.maxPendingBytes) {
      // A full table makes room with a start that is no longer young,
      // whoever holds it; else from an address that holds several, else
      // from the starting address's own; a person's only young sign-in
      // stays.
      if (dropOldestIfOld() || dropFromBusiestClient()) continue;
      // No address holds two or more here, so this replaces the starting address's single sign-in
      // with its new one.
      if (held() > 0) {
        dropOldestPending(client);
      } else {
        authorizationUrl.clear();
        return {};
      }
    }
    // Time and sequence are set under the same lock, so both put the sign-ins in the same order.
    entry.created = now();
    entry.sequence = nextSequence_++;
    auto existing = pending_.find(state);
    if (existing != pending_.end()) dropPending(existing);
    addPending(state, std::move(entry));
  }
  const std::string scopes = config.scopes.empty() ? std::string(kDefaultScopes) : config.scopes;
  // An endpoint may already have a query, which is then continued with "&" instead of a second
  // "?".
  const std::string& endpoint = discovery.authorization_endpoint;
  authorizationUrl = endpoint + (endpoint.find('?') != std::string::npos ? "&" : "?") +
                     "response_type=code&scope=" + formEncode(scopes) +
                     "&client_id=" + formEncode(config.client_id) +
                     "&redirect_uri=" + formEncode(redirectUri) + "&state=" + state +
                     "&nonce=" + nonce + "&code_challenge=" + challenge +
                     "&code_challenge_method=S256";
  return state;
}

// A state works once. Unknown, expired and used ones all return false and leave out untouched.
bool SigninState::takePendingLogin(const std::string& state, PendingLogin& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  purgeExpired();
  auto found = pending_.find(state);
  if (found == pending_.end()) return false;
  out = found->second.login;
  dropPending(found);
  return true;
}

std::string SigninState::holdForConfirmation(ConfirmableSignin signin) {
  const std::string code = store::randomText(32);
  std::lock_guard<std::mutex> lock(mutex_);
  purgeExpired();
  while (!confirmations_.empty() && confirmations_.size() >= options_.maxHeld) {
    // The table is keyed by random codes, so the oldest has to be searched for by time.
    auto oldest = std::min_element(
        confirmations_.begin(), confirmations_.end(),
        [](const auto& a, const auto& b) { return a.second.created < b.second.created; });
    confirmations_.erase(oldest);
  }
  confirmations_[code] = Held{std::move(signin), now()};
  return code;
}

// Moves the confirmation to taken_ instead of forgetting it, so a repeated request with the same
// code can get the first one's result through earlierAnswer. The taker then calls
// answerConfirmation or releaseConfirmation.
bool SigninState::takeConfirmation(const std::string& code, ConfirmableSignin& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  purgeExpired();
  auto found = confirmations_.find(code);
  if (found == confirmations_.end()) return false;
  out = std::move(found->second.signin);
  while (!taken_.empty() && taken_.size() >= options_.maxHeld) {
    taken_.erase(std::min_element(taken_.begin(), taken_.end(), [](const auto& a, const auto& b) {
      return a.second.created < b.second.created;
    }));
  }
  // Keeps the original creation time, which releaseConfirmation needs; found must still be valid
  // here, so the erase follows.
  taken_[code] = Taken{found->second.created, false, {}};
  confirmations_.erase(found);
  return true;
}

void SigninState::answerConfirmation(const std::string& code, ConfirmationAnswer answer) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = taken_.find(code);
    if (found == taken_.end()) return;
    found->second.answered = true;
    found->second.answer = std::move(answer);
  }
  answered_.notify_all();
}

// Makes the code usable again, with its old creation time so that retries don't extend its life.
// Once answered, it can't be released.
void SigninState::releaseConfirmation(const std::string& code, ConfirmableSignin signin) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = taken_.find(code);
    if (found == taken_.end() || found->second.answered) return;
    confirmations_[code] = Held{std::move(signin), found->second.created};
    taken_.erase(found);
  }
  answered_.notify_all();
}

// Returns at once for an answered code or one that isn't taken, and otherwise waits for an answer,
// a release or the timeout. Only an answer gives true.
bool SigninState::earlierAnswer(const std::string& code, ConfirmationAnswer& out,
                                std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  bool found = false;
  // Waiters for different codes share this condition, so each wake-up looks up its own code again.
  answered_.wait_for(lock, wait, [&] {
    auto taken = taken_.find(code);
    found = taken != taken_.end() && taken->second.answered;
    if (found) out = taken->second.answer;
    return found || taken == taken_.end();
  });
  return found;
}

std::string SigninState::createHandoff(const Json::Value& result) {
  const std::string code = store::randomText(32);
  std::lock_guard<std::mutex> lock(mutex_);
  purgeExpired();
  handoffs_[code] = Handoff{result, now()};
  return code;
}

// The entry is erased with the first take, so a second call with the same code returns false.
bool SigninState::takeHandoff(const std::string& code, Json::Value& result) {
  std::lock_guard<std::mutex> lock(mutex_);
  purgeExpired();
  auto found = handoffs_.find(code);
  if (found == handoffs_.end()) return false;
  result = std::move(found->second.result);
  handoffs_.erase(found);
  return true;
}

}  // namespace sso
