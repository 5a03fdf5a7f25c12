#include "tokens.h"

#include <sodium.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "folder_watch.h"
#include "store.h"
#include "varn/hash.h"

namespace server {

namespace {

constexpr std::int64_t kSsoTokenLifetimeSeconds = 86400;

// Whether a token minted by single sign-on is still within its lifetime.
// False also when its sign-in time cannot be read.
bool ssoTokenFresh(const Json::Value& record, bool* unreadable) {
  std::string validatedAt = asText(member(record, "sso_validated_at"));
  int year, month, day, hour, minute, second;
  if (std::sscanf(validatedAt.c_str(), "%d-%d-%dT%d:%d:%d", &year, &month, &day, &hour, &minute,
                  &second) != 6) {
    *unreadable = true;
    return false;
  }
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  std::time_t validated = ::timegm(&parts);
  if (validated == static_cast<std::time_t>(-1)) return false;
  return std::time(nullptr) - validated <= kSsoTokenLifetimeSeconds;
}

// Token hashes to the files that hold them, built from one listing of the
// tokens folder and rebuilt when the listing changes. It only speeds up the
// lookup of known tokens; a token it does not know is looked for in every
// document.
struct TokenIndex {
  std::mutex mutex;
  std::shared_ptr<const std::vector<fs::path>> listing;
  std::unordered_map<std::string, fs::path> files;
};

TokenIndex& tokenIndex() {
  static TokenIndex index;
  return index;
}

// Finds the token document whose "token_hash" is hash; the first one in the
// folder's listing order when several have it.
bool findTokenRecord(const std::string& hash, fs::path& path,
                     std::shared_ptr<const Json::Value>& record) {
  std::shared_ptr<const std::vector<fs::path>> listing = listRecordsShared(tokensDir());
  TokenIndex& index = tokenIndex();
  fs::path indexed;
  {
    std::lock_guard<std::mutex> lock(index.mutex);
    if (index.listing == listing) {
      auto it = index.files.find(hash);
      if (it != index.files.end()) indexed = it->second;
    }
  }
  if (!indexed.empty()) {
    std::shared_ptr<const Json::Value> doc = loadJsonShared(indexed);
    if (doc && asText(member(*doc, "token_hash")) == hash) {
      path = std::move(indexed);
      record = std::move(doc);
      return true;
    }
  }
  std::unordered_map<std::string, fs::path> files;
  bool found = false;
  for (const fs::path& candidate : *listing) {
    std::shared_ptr<const Json::Value> doc = loadJsonShared(candidate);
    if (!doc) continue;
    std::string candidateHash = asText(member(*doc, "token_hash"));
    files.emplace(candidateHash, candidate);
    if (!found && candidateHash == hash) {
      path = candidate;
      record = doc;
      found = true;
    }
  }
  std::lock_guard<std::mutex> lock(index.mutex);
  index.listing = listing;
  index.files = std::move(files);
  return found;
}

// Users that tokens resolved to, kept while nothing changes in the tokens
// and users folders: every authenticated request would otherwise read both
// folders' documents again. Tokens that resolve to nobody are not kept, and
// neither are sign-in tokens, whose lifetime runs out by the clock.
struct ResolvedTokens {
  std::mutex mutex;
  std::string dataDir;
  std::uint64_t generation = 0;
  std::unordered_map<std::string, std::shared_ptr<const Json::Value>> users;  // by token hash
};

ResolvedTokens& resolvedTokens() {
  static ResolvedTokens* resolved = new ResolvedTokens;  // lives as long as the process
  return *resolved;
}

FolderWatch& tokenWatch() {
  static FolderWatch* watch = new FolderWatch;
  return *watch;
}

std::shared_ptr<const Json::Value> resolveToken(const std::string& hash, bool* cacheable);

}  // namespace

std::string randomString(std::size_t length) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string text(length, '0');
  for (char& c : text) c = kAlphabet[randombytes_uniform(62)];
  return text;
}

std::string hashSecret(std::string_view text) { return varn::blake3Hex(text); }

std::string createToken(const std::string& name, const std::string& user) {
  std::string token = randomString(48);
  Json::Value doc(Json::objectValue);
  doc["schema_version"] = 1;
  doc["name"] = name;
  doc["user"] = user;
  doc["token_hash"] = hashSecret(token);
  doc["created_at"] = isoTimeNow();
  if (!writeJsonFile(tokensDir() / (name + ".json"), doc, kSecretFileMode)) return {};
  return token;
}

Json::Value authenticateToken(const std::string& token) {
  std::shared_ptr<const Json::Value> user = authenticateTokenShared(token);
  return user ? *user : Json::Value();
}

namespace {

// The full lookup: the token document with this hash, and its user.
std::shared_ptr<const Json::Value> resolveToken(const std::string& hash, bool* cacheable) {
  *cacheable = true;

  fs::path recordPath;
  std::shared_ptr<const Json::Value> found;
  if (!findTokenRecord(hash, recordPath, found)) return nullptr;
  const Json::Value& record = *found;

  std::string userName = asText(member(record, "user"));
  if (userName.empty()) {
    // A token of the older form names its user by its own name. It only ever
    // authenticates a user that exists; it never brings one into being.
    userName = asText(member(record, "name"));
    if (!isValidName(userName)) return nullptr;
    if (!loadJsonShared(usersDir() / (userName + ".json"))) return nullptr;
    updateJsonFile(
        recordPath,
        [&](Json::Value& doc) {
          if (asText(member(doc, "token_hash")) != hash) return false;
          if (!asText(member(doc, "user")).empty()) return false;
          doc["user"] = userName;
          return true;
        },
        kSecretFileMode);
  }

  if (!isValidName(userName)) return nullptr;
  std::shared_ptr<const Json::Value> user = loadJsonShared(usersDir() / (userName + ".json"));
  if (!user || !user->isObject() || asFlag(member(*user, "disabled"))) return nullptr;

  if (asFlag(member(record, "sso"))) {
    *cacheable = false;
    bool unreadable = false;
    if (!ssoTokenFresh(record, &unreadable)) {
      if (!unreadable) {
        std::error_code ec;
        fs::remove(recordPath, ec);
      }
      return nullptr;
    }
  }
  return user;
}

}  // namespace

std::shared_ptr<const Json::Value> authenticateTokenShared(const std::string& token) {
  if (token.empty()) return nullptr;
  const std::string hash = hashSecret(token);
  const std::string dir = dataDir().string();
  FolderWatch& watch = tokenWatch();
  const std::uint64_t generation = watch.generation();
  ResolvedTokens& resolved = resolvedTokens();
  {
    std::lock_guard<std::mutex> lock(resolved.mutex);
    if (resolved.dataDir == dir && resolved.generation == generation) {
      auto it = resolved.users.find(hash);
      if (it != resolved.users.end()) return it->second;
    }
  }
  // The folders are watched before they are read, so a change made during
  // the lookup shows as a newer generation and the result is not reused.
  const bool watched = watch.watch(dataDir()) && watch.watchIfPresent(tokensDir()) &&
                       watch.watchIfPresent(usersDir());
  bool cacheable = false;
  std::shared_ptr<const Json::Value> user = resolveToken(hash, &cacheable);
  if (user && cacheable && watched) {
    std::lock_guard<std::mutex> lock(resolved.mutex);
    if (resolved.dataDir != dir || resolved.generation < generation) {
      resolved.users.clear();
      resolved.dataDir = dir;
      resolved.generation = generation;
    }
    if (resolved.generation == generation) resolved.users[hash] = user;
  }
  return user;
}

std::shared_ptr<const Json::Value> requestUser(const Request& request) {
  if (request.hasRememberedUser()) return request.rememberedUser();
  std::shared_ptr<const Json::Value> user = authenticateTokenShared(request.bearerToken());
  request.rememberUser(user);
  return user;
}

bool anyTokenExists() {
  std::error_code ec;
  fs::directory_iterator it(tokensDir(), ec);
  if (ec) return false;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    std::error_code typeError;
    if (it->is_regular_file(typeError) && it->path().extension() == ".json") return true;
  }
  return false;
}

}  // namespace server
