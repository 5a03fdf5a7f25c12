#include "routes/invites.h"

#include <cerrno>
#include <ctime>
#include <set>
#include <utility>
#include <vector>

#include "records/api_records.h"
#include "records/invite_records.h"
#include "records/tokens.h"
#include "records/user_records.h"
#include "routes/route_support.h"
#include "server_state.h"
#include "store/text_rules.h"

namespace server {

namespace {

// The outstanding invite of that public id, with its document's lock held
// from its reading on, so that nobody spends or revokes it meanwhile; an
// empty lock when none has the id.
DocumentLock findInvite(ServerState& state, const std::string& id, fs::path& path,
                        Json::Value& invite) {
  for (const fs::path& candidate : state.docs.list(state.paths.invites())) {
    DocumentLock lock = state.docs.lockDocument(candidate);
    Json::Value doc;
    if (!state.docs.loadObject(candidate, doc) || asText(member(doc, "id")) != id) continue;
    path = candidate;
    invite = std::move(doc);
    return lock;
  }
  return DocumentLock();
}

// The user that holds the name now: kRead fills user.
UserRead holderOf(ServerState& state, const std::string& name, UserRecord& user,
                  std::optional<Response>& refusal) {
  std::string problem;
  const UserRead read = readUser(state, name, user, problem);
  if (read == UserRead::kUnreadable) refusal = jsonError(500, problem);
  return read;
}

}  // namespace

Response handleCreateInvite(ServerState& state, const Request& request) {
  NewInvite invite;
  invite.user = request.query("user");
  // The recovery account's name opens no new member: an invite may open it
  // only once the admin of that name is there.
  if (takesRecoveryName(invite.user, "member") && !fileExists(state.paths.user(invite.user))) {
    return jsonError(409, recoveryNameText("invite the person under another name"));
  }
  if (!isValidName(invite.user)) return jsonError(400, "missing or invalid ?user= parameter");
  const std::string newUserText = request.query("new_user");
  bool onlyNewUser = newUserText == "1" || newUserText == "true";
  const std::string replaces = request.query("replaces");
  if (!replaces.empty() && !isValidName(replaces)) return jsonError(400, "invalid ?replaces= id");
  invite.displayName = sanitizeField(request.query("display_name"));
  invite.email = sanitizeField(request.query("email"));
  // Whom the invite is for is decided, the groups are checked and the
  // invite stored under the store lock, where a group's removal begins and
  // a redemption runs: an invite naming a group is stored before the
  // removal that takes the name out of it, or not at all, and the invite it
  // replaces is either redeemed before or never.
  auto store = state.docs.lockStore();
  // An invite for a user whose document does not read could never be
  // redeemed: the admin is told which file to fix or remove instead.
  std::optional<Response> refusal;
  UserRecord existing;
  const UserRead read = holderOf(state, invite.user, existing, refusal);
  if (refusal) return *refusal;
  const UserRecord* holder = read == UserRead::kRead ? &existing : nullptr;
  if (holder && isServiceAccount(*holder)) {
    return jsonError(400, "service accounts cannot be invited - they use tokens");
  }

  // A re-issue opens what the invite it replaces opens: the same existing
  // user, known by identity, or a new user (under its name or another).
  fs::path replacedPath;
  DocumentLock replacedLock;
  if (!replaces.empty()) {
    Json::Value replaced;
    replacedLock = findInvite(state, replaces, replacedPath, replaced);
    if (!replacedLock.owns_lock()) {
      return jsonError(404, "no such invite - it was redeemed or revoked meanwhile");
    }
    invite.replaces = replaces;
    const std::string replacedUser = asText(member(replaced, "user"));
    UserRecord replacedHolder;
    const UserRead replacedRead = replacedUser == invite.user ? read
                                  : isValidName(replacedUser)
                                      ? holderOf(state, replacedUser, replacedHolder, refusal)
                                      : UserRead::kAbsent;
    if (refusal) return *refusal;
    const UserRecord* was = replacedUser == invite.user       ? holder
                            : replacedRead == UserRead::kRead ? &replacedHolder
                                                              : nullptr;
    const InviteFor target = inviteFor(replaced, was);
    if (target.newUser) {
      onlyNewUser = true;
    } else if (replacedUser != invite.user) {
      return jsonError(400, "an invite for the existing user '" + replacedUser +
                                "' is re-issued under that name only");
    } else if (!holder) {
      return jsonError(409, "'" + invite.user +
                                "' was deleted after the invite was made - create an invite for "
                                "a new user instead");
    } else if (userIdentity(*holder) != target.identity) {
      return jsonError(409, "'" + invite.user + "' now belongs to another user (" + holder->role +
                                ") than the one the invite was for - create an invite under "
                                "another name");
    } else {
      invite.forUser = target.identity;
      invite.userRole = holder->role;
    }
  }
  if (onlyNewUser && holder) return jsonError(409, nameTakenText(invite.user, *holder));
  // The invite is for this user, or for a new one: never for whoever takes
  // the name later.
  if (holder && !invite.forUser) {
    invite.forUser = userIdentity(*holder);
    invite.userRole = holder->role;
  }
  if (auto bad = readInviteQuery(state, request, 7, invite)) return *bad;
  Json::Value created;
  if (!createInvite(state, invite, created)) return storeFailure(errno, "could not store invite");
  if (replacedLock.owns_lock()) {
    if (state.docs.remove(replacedPath) == Removed::kFailed) {
      // The old invite stays, so the new one goes: never both.
      state.docs.remove(state.paths.invites() / (hashSecret(created["code"].asString()) + ".json"));
      return jsonError(500, "could not revoke the invite it replaces");
    }
  }
  return jsonResponse(created);
}

void finishInviteReissues(ServerState& state) {
  auto store = state.docs.lockStore();
  std::set<std::string> replaced;
  std::vector<std::pair<fs::path, std::string>> invites;  // each one's path and id
  for (const fs::path& path : state.docs.list(state.paths.invites())) {
    Json::Value invite;
    if (!state.docs.loadObject(path, invite)) continue;
    const Json::Value& replaces = member(invite, "replaces");
    if (replaces.isString()) replaced.insert(replaces.asString());
    invites.emplace_back(path, asText(member(invite, "id")));
  }
  for (const auto& [path, id] : invites) {
    if (replaced.count(id) != 0) state.docs.remove(path);
  }
}

Response handleListInvites(ServerState& state, const Request&) {
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  Json::Value items(Json::arrayValue);
  for (const fs::path& path : state.docs.list(state.paths.invites())) {
    Json::Value invite;
    if (!state.docs.loadObject(path, invite)) continue;
    Json::Value info = inviteInfo(invite, now);
    // What it opens, as the users are now; a holder whose document does not
    // read is shown as no user.
    const std::string name = asText(member(invite, "user"));
    UserRecord holder;
    std::string problem;
    const bool held =
        isValidName(name) && readUser(state, name, holder, problem) == UserRead::kRead;
    describeInviteTarget(invite, held ? &holder : nullptr, info);
    items.append(std::move(info));
  }
  return jsonResponse(listRecord("invites", std::move(items)));
}

Response handleRevokeInvite(ServerState& state, const Request& request) {
  const std::string id = request.param("id");
  if (!isValidName(id)) return jsonError(400, "invalid invite id");
  fs::path path;
  Json::Value invite;
  const DocumentLock lock = findInvite(state, id, path, invite);
  if (!lock.owns_lock()) return jsonError(404, "no such invite");
  if (state.docs.remove(path) == Removed::kFailed) {
    return jsonError(500, "could not revoke invite");
  }
  Json::Value result(Json::objectValue);
  result["revoked"] = id;
  return jsonResponse(result);
}

Response handleRedeemInvite(ServerState& state, const Request& request) {
  const std::string code = request.query("code");
  if (code.empty() || code.size() > 128) {
    return jsonError(400, "missing or invalid ?code= parameter");
  }
  // The invite, the user and the token change together, and one code must
  // never be redeemed twice: the whole redemption holds the store lock.
  auto store = state.docs.lockStore();
  const fs::path path = state.paths.invites() / (hashSecret(code) + ".json");
  // A revocation waits until the redemption is over.
  auto inviteLock = state.docs.lockDocument(path);
  Json::Value invite;
  if (!state.docs.loadObject(path, invite)) return jsonError(404, "invalid or already used invite");
  const Json::Value& epoch = member(invite, "expires_epoch");
  const std::int64_t expires = epoch.isInt64() ? epoch.asInt64() : 0;
  if (expires < static_cast<std::int64_t>(std::time(nullptr))) {
    state.docs.remove(path);
    return jsonError(404, "invite expired");
  }
  const std::string userName = asText(member(invite, "user"));
  if (!isValidName(userName)) return jsonError(404, "invalid or already used invite");

  // The user comes into being, or takes the invite's groups, in one change
  // of its document under that document's lock.
  NewUser fields;
  fields.name = userName;
  fields.displayName = asText(member(invite, "display_name"));
  fields.email = asText(member(invite, "email"));
  std::optional<Response> refusal;
  UserRecord user;
  auto redeem = [&](Json::Value& doc) {
    bool fresh = false;
    std::string error;
    if (!doc.isObject()) {
      user = newUserRecord(fields);
      fresh = true;
    } else if (!parseUserRecord(doc, user, error)) {
      refusal = jsonError(500, "could not update user");
      return Edit::kKeep;
    }
    // An invite stored before the recovery account's name was kept for it
    // makes no member of that name.
    if (fresh && takesRecoveryName(userName, "member")) {
      refusal = jsonError(409, recoveryNameText("ask for an invite under another name"));
      return Edit::kKeep;
    }
    // Service accounts get their tokens from an admin, never from an invite.
    if (isServiceAccount(user)) {
      refusal = jsonError(400, "service accounts cannot be invited - they use tokens");
      return Edit::kKeep;
    }
    // The invite opens only the user it was made for, or makes a new one;
    // the holder of the name is read under its document's lock, so a user
    // created meanwhile is seen here.
    if (auto wrongUser = inviteRefusal(invite, fresh ? nullptr : &user)) {
      refusal = jsonError(409, *wrongUser);
      return Edit::kKeep;
    }
    // The user this invite makes is the one it is for from now on: a retry
    // after a later step failed joins it, and nobody else's.
    if (fresh) {
      invite["user_identity"] = userIdentity(user);
      if (!state.docs.put(path, invite, kSecretFileMode)) {
        refusal = storeFailure(errno, "could not update invite");
        return Edit::kKeep;
      }
    }
    if (user.isDisabled()) {
      refusal =
          jsonError(403, "this user is disabled - ask the admin to re-enable the account first");
      return Edit::kKeep;
    }
    // Only groups that exist now are joined: a name the invite kept from a
    // group removed since (an invite stored by an earlier server) is not a
    // membership of a later group of that name. Groups come and go under the
    // store lock, which the redemption holds.
    bool joined = false;
    InviteGroups named;
    std::string groupsError;
    parseInviteGroups(invite, named, groupsError);
    for (const std::string& group : named.groups) {
      if (!isValidName(group) || !fileExists(state.paths.group(group))) continue;
      joined = addToList(user.groups, group) || joined;
    }
    if (!fresh && !joined) return Edit::kKeep;
    writeUserRecord(user, doc);
    return Edit::kStore;
  };
  // A user document that is there but cannot be read is never taken for a
  // missing one: the redemption stops, and the document stays as it is.
  ChangeOptions options;
  options.make = true;
  const ChangeResult changed =
      state.docs.changeDocument(state.paths.user(userName), redeem, options);
  if (refusal) return *refusal;
  if (changed.outcome == Changed::kUnreadable) return jsonError(500, changed.problem);
  if (changed.outcome == Changed::kFailed)
    return storeFailure(changed.error, "could not update user");

  // The code is spent only once its token is stored, and the token is handed
  // out only once the code is spent.
  std::string tokenName;
  user.name = userName;
  const std::string token = mintMachineToken(state, user, request.query("machine"), tokenName);
  if (token.empty()) return storeFailure(errno, "could not create token");
  if (state.docs.remove(path) == Removed::kFailed) {
    state.docs.remove(state.paths.token(tokenName));
    return jsonError(500, "could not spend invite");
  }
  return jsonResponse(redeemedRecord(token, tokenName, user, userVisibleChannels(state, user)));
}

}  // namespace server
