#include "records/tokens.h"

#include <sodium.h>

#include <cctype>
#include <ctime>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "server_state.h"
#include "store/text_rules.h"
#include "varn/hash.h"
#include "varn/iso_time.h"

namespace server {

namespace {

constexpr std::int64_t kSsoTokenLifetimeSeconds = 86400;

// Whether a token minted by single sign-on is still within its lifetime.
// False also when its sign-in time cannot be read.
bool ssoTokenFresh(const Json::Value& record, bool* unreadable) {
  std::int64_t validated = 0;
  if (!varn::parseIsoTime(asText(member(record, "sso_validated_at")), validated)) {
    *unreadable = true;
    return false;
  }
  return static_cast<std::int64_t>(std::time(nullptr)) - validated <= kSsoTokenLifetimeSeconds;
}

}  // namespace

bool findTokenRecord(ServerState& state, const std::string& hash, fs::path& path,
                     std::shared_ptr<const Json::Value>& record) {
  return state.tokens.index.find(hash, path, record);
}

std::string randomString(std::size_t length) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string text(length, '0');
  for (char& c : text) c = kAlphabet[randombytes_uniform(62)];
  return text;
}

std::string hashSecret(std::string_view text) { return varn::blake3Hex(text); }

bool isValidTokenName(std::string_view name) {
  if (isValidName(name)) return true;
  constexpr std::string_view kSignIn = "-sso-";
  constexpr std::size_t kSuffix = 6;
  if (name.size() <= kSignIn.size() + kSuffix) return false;
  const std::string_view user = name.substr(0, name.size() - kSignIn.size() - kSuffix);
  const std::string_view tail = name.substr(user.size());
  if (tail.substr(0, kSignIn.size()) != kSignIn) return false;
  for (char c : tail.substr(kSignIn.size())) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return isValidName(user);
}

Json::Value newTokenDocument(const std::string& name, const UserRecord& user,
                             const std::string& token) {
  Json::Value doc(Json::objectValue);
  doc["schema_version"] = 1;
  doc["name"] = name;
  doc["user"] = user.name;
  if (user.id) doc["user_id"] = *user.id;
  doc["token_hash"] = hashSecret(token);
  doc["created_at"] = isoTimeNow();
  return doc;
}

std::string createToken(ServerState& state, const std::string& name, const UserRecord& user) {
  std::string token = randomString(48);
  if (!state.docs.put(state.paths.token(name), newTokenDocument(name, user, token),
                      kSecretFileMode)) {
    return {};
  }
  return token;
}

std::string createToken(ServerState& state, const std::string& name, const std::string& user) {
  Json::Value doc;
  UserRecord record;
  std::string error;
  if (!isValidName(user) || !state.docs.loadObject(state.paths.user(user), doc) ||
      !parseUserRecord(doc, record, error)) {
    return {};
  }
  // The stored document names its user by its file.
  record.name = user;
  return createToken(state, name, record);
}

bool tokenMadeForUser(const Json::Value& token, const UserRecord& user) {
  const Json::Value& bound = member(token, "user_id");
  if (!bound.isNull()) return bound.isString() && user.id && bound.asString() == *user.id;
  // A user with an id was created after tokens were bound to their user, so
  // an unbound token was made before it: for an earlier holder of the name.
  if (user.id) return false;
  const std::string minted = asText(member(token, "created_at"));
  const std::string created = user.createdAt.value_or("");
  if (isIsoTimeText(minted) && isIsoTimeText(created)) return minted >= created;
  return true;
}

namespace {

// The full lookup: the token document with this hash, and its user.
std::shared_ptr<const UserRecord> resolveToken(ServerState& state, const std::string& hash,
                                               bool* cacheable) {
  *cacheable = true;

  fs::path recordPath;
  std::shared_ptr<const Json::Value> found;
  if (!findTokenRecord(state, hash, recordPath, found)) return nullptr;
  const Json::Value& record = *found;

  // A token of the older form names its user by its own name. It only ever
  // authenticates a user that exists; it never brings one into being.
  std::string userName = asText(member(record, "user"));
  const bool olderForm = userName.empty();
  if (olderForm) userName = asText(member(record, "name"));
  if (!isValidName(userName)) return nullptr;
  std::shared_ptr<const Json::Value> doc = state.docs.loadShared(state.paths.user(userName));
  auto user = std::make_shared<UserRecord>();
  std::string error;
  if (!doc || !parseUserRecord(*doc, *user, error)) return nullptr;
  // A token left over from an earlier holder of the name is nobody's.
  if (!tokenMadeForUser(record, *user)) return nullptr;

  if (olderForm) {
    // A lookup never waits for a lock: while the document is busy the
    // rewrite is left for a later lookup.
    auto lock = state.docs.tryLockDocument(recordPath);
    if (lock.owns_lock()) {
      state.docs.change(
          recordPath,
          [&](Json::Value& doc) {
            if (asText(member(doc, "token_hash")) != hash) return Edit::kKeep;
            if (!asText(member(doc, "user")).empty()) return Edit::kKeep;
            doc["user"] = userName;
            return Edit::kStore;
          },
          kSecretFileMode);
    }
  }
  if (user->isDisabled()) return nullptr;

  if (asFlag(member(record, "sso"))) {
    *cacheable = false;
    bool unreadable = false;
    if (!ssoTokenFresh(record, &unreadable)) {
      // Removed when its lock is free at once; refused either way.
      if (!unreadable) {
        auto lock = state.docs.tryLockDocument(recordPath);
        if (lock.owns_lock()) state.docs.remove(recordPath);
      }
      return nullptr;
    }
  }
  return user;
}

}  // namespace

std::shared_ptr<const UserRecord> authenticateTokenShared(ServerState& state,
                                                          const std::string& token) {
  if (token.empty()) return nullptr;
  const std::string hash = hashSecret(token);
  TokenCache& cache = state.tokens;
  const std::uint64_t generation = cache.watch.generation();
  {
    std::lock_guard<std::mutex> lock(cache.resolvedMutex);
    if (cache.generation == generation) {
      auto it = cache.users.find(hash);
      if (it != cache.users.end()) return it->second;
    }
  }
  // The folders are watched before they are read, so a change made during
  // the lookup shows as a newer generation and the result is not reused.
  // Watches set up in this generation are still in place (losing one counts
  // as a change).
  bool watched = cache.watchedGeneration.load() == generation;
  if (!watched) {
    watched = cache.watch.watch(state.paths.root()) &&
              cache.watch.watchIfPresent(state.paths.tokens()) &&
              cache.watch.watchIfPresent(state.paths.users());
    if (watched) cache.watchedGeneration.store(generation);
  }
  bool cacheable = false;
  std::shared_ptr<const UserRecord> user = resolveToken(state, hash, &cacheable);
  if (user && cacheable && watched) {
    std::lock_guard<std::mutex> lock(cache.resolvedMutex);
    if (cache.generation < generation) {
      cache.users.clear();
      cache.generation = generation;
    }
    if (cache.generation == generation) cache.users[hash] = user;
  }
  return user;
}

Json::Value authenticateToken(ServerState& state, const std::string& token) {
  std::shared_ptr<const UserRecord> user = authenticateTokenShared(state, token);
  if (!user) return Json::Value();
  Json::Value doc(Json::objectValue);
  writeUserRecord(*user, doc);
  return doc;
}

std::shared_ptr<const UserRecord> requestUser(ServerState& state, const Request& request) {
  if (request.hasRememberedUser()) return request.rememberedUser();
  std::shared_ptr<const UserRecord> user = authenticateTokenShared(state, request.bearerToken());
  request.rememberUser(user);
  return user;
}

bool anyTokenExists(const ServerState& state) {
  std::error_code ec;
  fs::directory_iterator it(state.paths.tokens(), ec);
  if (ec) return false;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    std::error_code typeError;
    if (it->is_regular_file(typeError) && it->path().extension() == ".json") return true;
  }
  return false;
}

}  // namespace server
