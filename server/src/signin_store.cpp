/*
 * Carries out what the sign-in module asks of the data directory through the server's document
 * store, and translates the store's outcomes into the module's own enums. Edits run inside
 * changeDocument, where the caller's callback decides whether the document is stored. runChange
 * moves a whole change to the store workers, bounds its wait for locks and answers from there. The
 * object keeps nothing but the reference to the server state, which is why its methods are const
 * although several of them change files.
 */
#include "signin_store.h"

#include <chrono>
#include <exception>
#include <optional>

#include "exchange/http_types.h"
#include "http/rate_limiter.h"
#include "records/tokens.h"
#include "records/user_records.h"
#include "routes/route_support.h"
#include "server_state.h"
#include "sso/config.h"
#include "store/documents.h"
#include "store/text_rules.h"

namespace server {

const std::filesystem::path& SigninStore::dataDir() const { return state_.paths.root(); }

// An absent file is no problem to report: the settings then stay as they were constructed, and
// problem is filled only for a file that could not be read.
SigninStore::Settings SigninStore::readSettings() const {
  const StoredDocument stored = state_.docs.read(sso::configPath(state_.paths.root()));
  Settings settings;
  switch (stored.state) {
    case StoredDocument::State::kAbsent:
      break;
    case StoredDocument::State::kUnreadable:
      settings.state = Settings::State::unreadable;
      settings.problem = stored.problem;
      break;
    case StoredDocument::State::kRead:
      settings.state = Settings::State::read;
      settings.document = *stored.doc;
      settings.version = stored.version;
      break;
  }
  return settings;
}

// The edit returns true to have the document stored and false to leave the file alone, which comes
// back as unchanged. The version that ifMatch takes from the request is handed over as the
// expected one, and the store's kOutdated comes back as outdated.
SigninStore::SettingsChange SigninStore::changeSettings(
    const Request& request, bool make, const std::function<bool(Json::Value&)>& edit) const {
  ChangeOptions options;
  // The document holds the client secret.
  options.mode = kSecretFileMode;
  options.make = make;
  options.expected = ifMatch(request);
  options.format = sso::settingsText;
  const ChangeResult result = state_.docs.changeDocument(
      sso::configPath(state_.paths.root()),
      [&](Json::Value& doc) { return edit(doc) ? Edit::kStore : Edit::kKeep; }, options);
  using Outcome = SettingsChange::Outcome;
  SettingsChange change;
  // These three are copied whatever happened, so they mean something only together with the
  // outcome set below.
  change.version = result.version;
  change.problem = result.problem;
  change.error = result.error;
  switch (result.outcome) {
    case Changed::kStored:
      change.outcome = Outcome::saved;
      break;
    case Changed::kKept:
      change.outcome = Outcome::unchanged;
      break;
    case Changed::kMissing:
      change.outcome = Outcome::missing;
      break;
    case Changed::kUnreadable:
      change.outcome = Outcome::unreadable;
      break;
    case Changed::kOutdated:
      change.outcome = Outcome::outdated;
      break;
    case Changed::kFailed:
      change.outcome = Outcome::failed;
      break;
  }
  return change;
}

SigninStore::SettingsChange SigninStore::removeSettings(const Request& request) const {
  using Outcome = SettingsChange::Outcome;
  SettingsChange change;
  switch (
      state_.docs.remove(sso::configPath(state_.paths.root()), ifMatch(request), change.problem)) {
    case Removed::kRemoved:
      change.outcome = Outcome::saved;
      break;
    case Removed::kMissing:
      change.outcome = Outcome::missing;
      break;
    case Removed::kOutdated:
      change.outcome = Outcome::outdated;
      break;
    case Removed::kUnreadable:
      change.outcome = Outcome::unreadable;
      break;
    case Removed::kFailed:
      change.outcome = Outcome::failed;
      break;
  }
  return change;
}

// The deadline is taken before the job is queued, so waiting for a free worker and waiting for the
// lock draw on one allowance: with a lockWait of 10 seconds and 4 spent in the queue, 6 are left
// for the lock.
void SigninStore::runChange(std::function<Response()> change, Answer answer) const {
  const auto deadline = std::chrono::steady_clock::now() + state_.settings.lockWait;
  // The job captures the server state and not this object, so the state must outlive every queued
  // job.
  ServerState& state = state_;
  state.storeWork.run([&state, deadline, change = std::move(change), answer = std::move(answer)] {
    // The reply is made inside the try block and sent after it, so an exception thrown while
    // answering is not turned into a second answer, and the lock wait scope has ended by then.
    std::optional<Response> reply;
    try {
      LockWaitScope wait(LockWaitScope::Rule::kUntil, deadline);
      reply = change();
    } catch (const LockBusy&) {
      // A wait that ran out is told apart from other failures: the client gets 503 with a time to
      // retry, not the 500 below.
      reply = storeBusy(state);
    } catch (const std::exception&) {
      reply = jsonError(500, "could not handle the request");
    }
    answer(std::move(*reply));
  });
}

std::string SigninStore::clientKey(const Request& request) const {
  // The qualified name is needed, as a plain clientKey would find this method again and recurse.
  return server::clientKey(request);
}

bool SigninStore::isAdminToken(const std::string& token) const {
  if (token.empty()) return false;
  const std::shared_ptr<const UserRecord> user = authenticateTokenShared(state_, token);
  return user && user->isAdmin();
}

// Reads the user records one by one until one holds both the issuer and the subject, so the cost
// grows with the number of users. An unreadable record does not stop the search, because the
// wanted user may come later. If nobody matches, though, the result is unreadable and not none:
// the record that could not be read might be this very user, and none would tell the caller that
// the person is new.
SigninStore::Lookup SigninStore::findSsoUser(const std::string& issuer, const std::string& subject,
                                             std::string& name, Json::Value& user,
                                             std::string& problem) const {
  std::string unreadable;
  for (const fs::path& path : state_.docs.recordEntries(state_.paths.users())) {
    const StoredDocument stored = state_.docs.read(path);
    // A record can be removed between the listing and this read; that is no problem to report.
    if (stored.state == StoredDocument::State::kAbsent) continue;
    if (stored.state == StoredDocument::State::kUnreadable || !stored.doc->isObject()) {
      // Only the first problem is kept, as the caller gets a single text.
      if (unreadable.empty()) {
        unreadable = stored.state == StoredDocument::State::kUnreadable
                         ? stored.problem
                         : state_.docs.unreadableText(path, "it is not a JSON object");
      }
      continue;
    }
    const Json::Value& doc = *stored.doc;
    const Json::Value& storedSubject = member(doc, "sso_subject");
    const Json::Value& storedIssuer = member(doc, "sso_issuer");
    // The type is checked first because asString turns numbers into text: a stored number 42 must
    // not match the subject "42".
    if (!storedSubject.isString() || storedSubject.asString() != subject) continue;
    if (!storedIssuer.isString() || storedIssuer.asString() != issuer) continue;
    // The subject's own document must read as a user to be signed in.
    UserRecord record;
    std::string reason;
    if (!parseUserRecord(doc, record, reason)) {
      // The match ends the search even though the record cannot be used, since the identity
      // belongs to this user and no later record may take its place.
      problem = state_.docs.unreadableText(path, reason);
      return Lookup::unreadable;
    }
    // A user's name is its file name without the extension, not a field of the document.
    name = path.stem().string();
    user = doc;
    return Lookup::found;
  }
  if (unreadable.empty()) return Lookup::none;
  problem = unreadable;
  return Lookup::unreadable;
}

bool SigninStore::userExists(const std::string& name) const {
  return fileExists(state_.paths.user(name));
}

SigninStore::CreateResult SigninStore::createUserExclusive(const std::string& name,
                                                           const Json::Value& record) const {
  // Every new user gets the id that its tokens are bound to, and the one
  // that tells it from any other user of its name.
  Json::Value stored = record;
  // Ids that the caller already put into the record are kept; missing ones are drawn by separate
  // calls.
  if (!stored.isMember("id")) stored["id"] = newUserId();
  if (!stored.isMember("creation_id")) stored["creation_id"] = newUserId();
  switch (state_.docs.create(state_.paths.user(name), stored)) {
    case Created::kCreated:
      return CreateResult::created;
    case Created::kExists:
      return CreateResult::nameTaken;
    case Created::kFailed:
      break;
  }
  return CreateResult::failed;
}

// problem is written only for an unreadable document. An outdated one is reported as failed, since
// this interface has no outcome of its own for it.
SigninStore::UpdateResult SigninStore::updateUser(const std::string& name,
                                                  const std::function<bool(Json::Value&)>& change,
                                                  std::string& problem) const {
  const ChangeResult changed = state_.docs.changeDocument(
      state_.paths.user(name),
      [&](Json::Value& doc) { return change(doc) ? Edit::kStore : Edit::kKeep; }, ChangeOptions{});
  switch (changed.outcome) {
    case Changed::kStored:
      return UpdateResult::saved;
    case Changed::kKept:
      return UpdateResult::unchanged;
    case Changed::kMissing:
      return UpdateResult::missing;
    case Changed::kUnreadable:
      problem = changed.problem;
      return UpdateResult::unreadable;
    case Changed::kOutdated:
    case Changed::kFailed:
      break;
  }
  return UpdateResult::failed;
}

// The module can hold the lock without knowing its type: a shared_ptr<void> remembers how to
// destroy the DocumentLock, which happens when the last copy goes.
std::shared_ptr<void> SigninStore::holdStoreLock() const {
  return std::make_shared<DocumentLock>(state_.docs.lockStore());
}

// The name is checked before it becomes part of a path.
bool SigninStore::groupExists(const std::string& name) const {
  return isValidName(name) && fileExists(state_.paths.group(name));
}

void SigninStore::markManagedGroups(const std::set<std::string>& targets) const {
  for (const fs::path& path : state_.docs.list(state_.paths.groups())) {
    // A failed rewrite leaves that group's flag as it was.
    state_.docs.change(path, [&](Json::Value& doc) {
      const bool managed = targets.count(asText(member(doc, "name"))) > 0;
      // A missing flag reads as false, so a group that is no target and never had the field is not
      // rewritten.
      if (asFlag(member(doc, "sso_managed")) == managed) return Edit::kKeep;
      doc["sso_managed"] = managed;
      return Edit::kStore;
    });
  }
}

// An empty result stands for each kind of failure alike: no such user, an unreadable or disabled
// one, or a token file that could not be written.
std::string SigninStore::createSsoToken(const std::string& tokenName,
                                        const std::string& userName) const {
  // The token is bound to the user as it is stored now; there is no token
  // for a user that is gone, or that was disabled since the sign-in looked.
  Json::Value stored;
  UserRecord user;
  std::string error;
  if (!state_.docs.loadObject(state_.paths.user(userName), stored) ||
      !parseUserRecord(stored, user, error) || user.isDisabled()) {
    return {};
  }
  // The name comes from the argument because the parsed document does not supply it; it is the
  // file name.
  user.name = userName;
  const std::string token = randomString(48);
  Json::Value doc = newTokenDocument(tokenName, user, token);
  doc["sso"] = true;
  // The sign-in itself counts as the first validation, so both times start out equal.
  doc["sso_validated_at"] = doc["created_at"];
  const fs::path path = state_.paths.token(tokenName);
  if (!state_.docs.put(path, doc, kSecretFileMode)) {
    // Clears away what a failed put may have left, since the token's text is not handed out.
    state_.docs.remove(path);
    return {};
  }
  return token;
}

Json::Value SigninStore::userVisibleChannels(const Json::Value& user) const {
  UserRecord record;
  std::string error;
  // A user document that does not parse sees no channels: the result is an empty array, not null.
  if (!parseUserRecord(user, record, error)) return Json::Value(Json::arrayValue);
  return server::userVisibleChannels(state_, record);
}

}  // namespace server
