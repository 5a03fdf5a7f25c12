// The sign-in module's view of the server core. Every read-change-write of a
// user, group or token document goes through the core's document store.
#include "sso/store_adapter.h"

#include "blocking_pool.h"
#include "exchange/http_types.h"
#include "http/rate_limiter.h"
#include "records/tokens.h"
#include "records/user_records.h"
#include "routes/route_support.h"
#include "server_state.h"
#include "store/documents.h"
#include "store/text_rules.h"

namespace sso {

const std::filesystem::path& CoreStore::dataDir() const { return state_->paths.root(); }

ProviderWorkers::ProviderWorkers() : pool_(std::make_unique<server::BlockingPool>()) {}

// Defined here, where blocking_pool.h is included, because destroying the unique_ptr needs the
// complete pool type.
ProviderWorkers::~ProviderWorkers() = default;

std::size_t ProviderWorkers::capacity() { return server::BlockingPool::kMaxThreads; }

// The runner holds a plain pointer to the pool, so it must not be called after this object is
// gone.
Runner ProviderWorkers::runner() {
  server::BlockingPool* pool = pool_.get();
  return [pool](std::function<void()> job) { pool->run(std::move(job)); };
}

std::string CoreStore::clientKey(const server::Request& request) const {
  return server::clientKey(request);
}

// A token that leads to no user gives a null pointer, which counts as not an admin.
bool CoreStore::isAdminToken(const std::string& token) const {
  if (token.empty()) return false;
  const std::shared_ptr<const server::UserRecord> user =
      server::authenticateTokenShared(*state_, token);
  return user && user->isAdmin();
}

// Reads through the user documents until one matches. Issuer and subject must both match, since a
// subject is unique only within its issuer. Without a match, name and user stay as they were.
bool CoreStore::findSsoUser(const std::string& issuer, const std::string& subject,
                            std::string& name, Json::Value& user) const {
  for (const fs::path& path : state_->docs.list(state_->paths.users())) {
    const std::shared_ptr<const Json::Value> doc = state_->docs.loadShared(path);
    if (!doc || !doc->isObject()) continue;
    const Json::Value& storedSubject = server::member(*doc, "sso_subject");
    const Json::Value& storedIssuer = server::member(*doc, "sso_issuer");
    if (!storedSubject.isString() || storedSubject.asString() != subject) continue;
    if (!storedIssuer.isString() || storedIssuer.asString() != issuer) continue;
    // The user's name is that of the file without its extension, not a field of the document.
    name = path.stem().string();
    user = *doc;
    return true;
  }
  return false;
}

bool CoreStore::userExists(const std::string& name) const {
  return server::fileExists(state_->paths.user(name));
}

// The store's create reports a taken name itself, so the result doesn't depend on an earlier
// userExists, which another request could have made stale.
CoreStore::CreateResult CoreStore::createUserExclusive(const std::string& name,
                                                       const Json::Value& record) const {
  // Every new user gets the id that its tokens are bound to.
  Json::Value stored = record;
  // An id already in the record is kept.
  if (!stored.isMember("id")) stored["id"] = server::newUserId();
  switch (state_->docs.create(state_->paths.user(name), stored)) {
    case server::Created::kCreated:
      return CreateResult::created;
    case server::Created::kExists:
      return CreateResult::nameTaken;
    case server::Created::kFailed:
      break;
  }
  return CreateResult::failed;
}

// The callback edits the document in place and returns whether to store it. Returning false gives
// unchanged, which is not an error, while missing means there was no document to edit.
CoreStore::UpdateResult CoreStore::updateUser(
    const std::string& name, const std::function<bool(Json::Value&)>& change) const {
  const server::Changed changed = state_->docs.change(
      state_->paths.user(name),
      [&](Json::Value& doc) { return change(doc) ? server::Edit::kStore : server::Edit::kKeep; });
  switch (changed) {
    case server::Changed::kStored:
      return UpdateResult::saved;
    case server::Changed::kKept:
      return UpdateResult::unchanged;
    case server::Changed::kMissing:
      return UpdateResult::missing;
    case server::Changed::kFailed:
      break;
  }
  return UpdateResult::failed;
}

// The name is checked before a path is built from it, so an invalid one never reaches the file
// system.
bool CoreStore::groupExists(const std::string& name) const {
  return server::isValidName(name) && server::fileExists(state_->paths.group(name));
}

// Works in both directions: groups named in targets get the flag and the others lose it. An empty
// set therefore clears it everywhere.
void CoreStore::markManagedGroups(const std::set<std::string>& targets) const {
  for (const fs::path& path : state_->docs.list(state_->paths.groups())) {
    // A failed rewrite leaves that group's flag as it was.
    state_->docs.change(path, [&](Json::Value& doc) {
      // Compares the name inside the document, not the file name.
      const bool managed = targets.count(server::asText(server::member(doc, "name"))) > 0;
      // A flag that is already right is not written again, so repeated calls with the same targets
      // cause no rewrites.
      if (server::asFlag(server::member(doc, "sso_managed")) == managed) return server::Edit::kKeep;
      doc["sso_managed"] = managed;
      return server::Edit::kStore;
    });
  }
}

// Returns the token text, or an empty text if the user can't be loaded or parsed or the token
// can't be stored.
std::string CoreStore::createSsoToken(const std::string& tokenName,
                                      const std::string& userName) const {
  // The token is bound to the user as it is stored now; there is no token
  // for a user that is gone.
  Json::Value stored;
  server::UserRecord user;
  std::string error;
  if (!state_->docs.loadObject(state_->paths.user(userName), stored) ||
      !server::parseUserRecord(stored, user, error)) {
    return {};
  }
  // The name comes from the argument that also chose the document, and must be set before the
  // token document is made from this record.
  user.name = userName;
  const std::string token = server::randomString(48);
  Json::Value doc = server::newTokenDocument(tokenName, user, token);
  doc["sso"] = true;
  // A new token counts as validated at the moment it was created.
  doc["sso_validated_at"] = doc["created_at"];
  const fs::path path = state_->paths.token(tokenName);
  // After a failed write the path is cleared, so that no document stays behind for a token the
  // caller never received.
  if (!state_->docs.put(path, doc, server::kSecretFileMode)) {
    state_->docs.remove(path);
    return {};
  }
  return token;
}

// A record that can't be parsed gives an empty array rather than null, so the result can still be
// used as a list.
Json::Value CoreStore::userVisibleChannels(const Json::Value& user) const {
  server::UserRecord record;
  std::string error;
  if (!server::parseUserRecord(user, record, error)) return Json::Value(Json::arrayValue);
  return server::userVisibleChannels(*state_, record);
}

}  // namespace sso

namespace sso::store {

// tooDeep is set on each call, so after a false result it separates text nested too deeply from
// other failures.
bool readJson(std::string_view text, Json::Value& out, bool& tooDeep) {
  const server::JsonRead read = server::readJson(text, out);
  tooDeep = read == server::JsonRead::kTooDeep;
  return read == server::JsonRead::kRead;
}

// States, verifiers, nonces and one-time codes of the sign-in come from here, so they are only as
// hard to guess as the output of server::randomString.
std::string randomText(std::size_t length) { return server::randomString(length); }

std::string isoTimeNow() { return server::isoTimeNow(); }

bool isValidName(const std::string& name) { return server::isValidName(name); }

std::optional<std::int32_t> leadingInt32(const std::string& text) {
  return server::leadingInt32(text);
}

}  // namespace sso::store
