#include "sso/signin_state.h"

#include <openssl/sha.h>

#include <algorithm>

#include "sso/json_text.h"
#include "sso/store_adapter.h"

namespace sso {

std::string codeChallenge(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64UrlEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

SigninState::SigninState(SigninStateOptions options) : options_(std::move(options)) {}

SigninState::TimePoint SigninState::now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

void SigninState::purgeExpired() {
  const TimePoint t = now();
  for (auto it = pending_.begin(); it != pending_.end();) {
    auto next = std::next(it);
    if (t - it->second.created > options_.pendingLifetime) dropPending(it);
    it = next;
  }
  std::erase_if(handoffs_, [&](const auto& entry) {
    return t - entry.second.created > options_.handoffLifetime;
  });
  std::erase_if(confirmations_, [&](const auto& entry) {
    return t - entry.second.created > options_.confirmationLifetime;
  });
  std::erase_if(taken_, [&](const auto& entry) {
    return t - entry.second.created > options_.confirmationLifetime;
  });
}

void SigninState::dropPending(std::map<std::string, Pending>::iterator entry) {
  auto count = pendingPerClient_.find(entry->second.client);
  if (count != pendingPerClient_.end() && --count->second == 0) pendingPerClient_.erase(count);
  pendingOrder_.erase(entry->second.sequence);
  pending_.erase(entry);
}

void SigninState::dropOldestPending(const std::string& client) {
  for (const auto& [sequence, state] : pendingOrder_) {
    auto entry = pending_.find(state);
    if (entry->second.client != client) continue;
    dropPending(entry);
    return;
  }
}

bool SigninState::dropOldestIfOld() {
  if (pendingOrder_.empty()) return false;
  auto oldest = pending_.find(pendingOrder_.begin()->second);
  if (now() - oldest->second.created <= options_.pendingYoung) return false;
  dropPending(oldest);
  return true;
}

bool SigninState::dropFromBusiestClient() {
  std::size_t most = 0;
  for (const auto& [client, count] : pendingPerClient_) most = std::max(most, count);
  if (most < 2) return false;
  // Of the addresses that hold the most, the one whose oldest is the oldest.
  for (const auto& [sequence, state] : pendingOrder_) {
    auto entry = pending_.find(state);
    if (pendingPerClient_.at(entry->second.client) != most) continue;
    dropPending(entry);
    return true;
  }
  return false;
}

std::string SigninState::beginLogin(const Discovery& discovery, const Config& config,
                                    const std::string& redirectUri, int port,
                                    const std::string& clientState, const std::string& client,
                                    std::string& authorizationUrl) {
  Pending entry;
  entry.client = client;
  const std::string state = store::randomText(32);
  entry.login.verifier = store::randomText(64);
  entry.login.nonce = store::randomText(32);
  entry.login.port = port;
  entry.login.clientState = clientState;
  const std::string nonce = entry.login.nonce;
  const std::string challenge = codeChallenge(entry.login.verifier);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    purgeExpired();
    // One address that floods starts pushes out only its own oldest; a
    // flood from many addresses pushes out the oldest of the address that
    // holds the most, and never a person's only pending sign-in.
    while (pendingPerClient_.count(client) &&
           pendingPerClient_[client] >= options_.maxPendingPerClient) {
      dropOldestPending(client);
    }
    while (pending_.size() > options_.maxPending) {
      // A full table makes room with a start that is no longer young,
      // whoever holds it; else from an address that holds several, else
      // from the starting address's own; a person's only young sign-in
      // stays.
      if (dropOldestIfOld() || dropFromBusiestClient()) continue;
      if (pendingPerClient_.count(client)) {
        dropOldestPending(client);
      } else {
        authorizationUrl.clear();
        return {};
      }
    }
    entry.created = now();
    entry.sequence = nextSequence_++;
    auto existing = pending_.find(state);
    if (existing != pending_.end()) dropPending(existing);
    pendingOrder_[entry.sequence] = state;
    ++pendingPerClient_[client];
    pending_[state] = std::move(entry);
  }
  const std::string scopes = config.scopes.empty() ? std::string(kDefaultScopes) : config.scopes;
  const std::string& endpoint = discovery.authorization_endpoint;
  authorizationUrl = endpoint + (endpoint.find('?') != std::string::npos ? "&" : "?") +
                     "response_type=code&scope=" + formEncode(scopes) +
                     "&client_id=" + formEncode(config.client_id) +
                     "&redirect_uri=" + formEncode(redirectUri) + "&state=" + state +
                     "&nonce=" + nonce + "&code_challenge=" + challenge +
                     "&code_challenge_method=S256";
  return state;
}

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
  while (!confirmations_.empty() && confirmations_.size() >= options_.maxPending) {
    auto oldest = std::min_element(
        confirmations_.begin(), confirmations_.end(),
        [](const auto& a, const auto& b) { return a.second.created < b.second.created; });
    confirmations_.erase(oldest);
  }
  confirmations_[code] = Held{std::move(signin), now()};
  return code;
}

bool SigninState::takeConfirmation(const std::string& code, ConfirmableSignin& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  purgeExpired();
  auto found = confirmations_.find(code);
  if (found == confirmations_.end()) return false;
  out = std::move(found->second.signin);
  while (!taken_.empty() && taken_.size() >= options_.maxPending) {
    taken_.erase(std::min_element(taken_.begin(), taken_.end(), [](const auto& a, const auto& b) {
      return a.second.created < b.second.created;
    }));
  }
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

bool SigninState::earlierAnswer(const std::string& code, ConfirmationAnswer& out,
                                std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  bool found = false;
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
