#include "routes/user_routes.h"

#include <cerrno>
#include <map>
#include <optional>

#include "records/api_records.h"
#include "records/channel_records.h"
#include "records/group_records.h"
#include "records/invite_records.h"
#include "records/tokens.h"
#include "records/user_records.h"
#include "routes/route_support.h"
#include "server_state.h"
#include "store/text_rules.h"

namespace server {

namespace {

std::string recoveryAccountError(const std::string& action) {
  return "'admin' is the recovery account and cannot be " + action +
         " - it is how you get back in if every other sign-in is lost";
}

// Admins among the users; with activeOnly, disabled admins are left out.
int countAdmins(ServerState& state, bool activeOnly) {
  int count = 0;
  for (const fs::path& path : state.docs.list(state.paths.users())) {
    Json::Value doc;
    UserRecord user;
    std::string error;
    if (!state.docs.load(path, doc) || !parseUserRecord(doc, user, error)) continue;
    if (!user.isAdmin() || (activeOnly && user.isDisabled())) continue;
    ++count;
  }
  return count;
}

// A publisher's allow-list from ?channels=: every comma-separated piece a
// valid name of an existing channel, duplicates kept, each with the identity
// of the channel it names now. Empty text gives an empty list without any
// check.
std::optional<Response> parseAllowList(ServerState& state, const std::string& text,
                                       std::vector<std::string>& channels,
                                       std::map<std::string, std::string>& identities) {
  channels.clear();
  identities.clear();
  if (text.empty()) return std::nullopt;
  for (const std::string& piece : splitCommas(text)) {
    if (!isValidName(piece)) return jsonError(400, "invalid channel name in ?channels=");
    std::string identity, problem;
    switch (allowListEntryFor(state, piece, identity, problem)) {
      case RecordRead::kRead:
        break;
      case RecordRead::kAbsent:
        return jsonError(404, "channel '" + piece + "' does not exist");
      case RecordRead::kUnreadable:
        return jsonError(500, problem);
    }
    channels.push_back(piece);
    identities[piece] = identity;
  }
  return std::nullopt;
}

// The user named in the path, read before a route acts on it: 404 when there
// is none, 500 naming the file when its document does not read (it is never
// taken for a missing user).
std::optional<Response> existingUser(ServerState& state, const std::string& name,
                                     UserRecord& user) {
  std::string problem;
  switch (readUser(state, name, user, problem)) {
    case UserRead::kAbsent:
      return jsonError(404, "user not found");
    case UserRead::kUnreadable:
      return jsonError(500, problem);
    case UserRead::kRead:
      break;
  }
  return std::nullopt;
}

// Removes the token documents that name the user (in "user", or, for a
// token of the older form without it, as the token's own name). Counts the
// documents found; false when one of them could not be removed.
bool removeTokensOf(ServerState& state, const std::string& name, int& found) {
  found = 0;
  bool gone = true;
  for (const fs::path& tokenPath : state.docs.list(state.paths.tokens())) {
    Json::Value token;
    if (!state.docs.load(tokenPath, token)) continue;
    std::string holder = asText(member(token, "user"));
    if (holder.empty()) holder = asText(member(token, "name"));
    if (holder != name) continue;
    ++found;
    gone = state.docs.remove(tokenPath) != Removed::kFailed && gone;
  }
  return gone;
}

// The one way the user routes change a user: the stored user, with its
// version, is the answer; a request that names the version it read
// (If-Match) changes nothing when the user changed since.
template <typename EditUser>
Response changeUser(ServerState& state, const Request& request, const std::string& name,
                    EditUser edit) {
  const DocumentChange change{state.paths.user(name), "user not found", "could not update user",
                              "user '" + name + "'", ifMatch(request)};
  return changeRecordAndAnswer(state.docs, change, parseUserRecord, writeUserRecord, edit);
}

// The frame of the routes that change a user named in the path by a name
// from the query (?group= or ?channel=); edit returns a refusal, or nothing
// to store the user.
template <typename EditUser>
Response changeUserByQuery(ServerState& state, const Request& request, const char* item,
                           EditUser edit) {
  const std::string name = request.param("name");
  if (!isValidName(name)) return jsonError(400, "invalid user name");
  const std::string value = request.query(item);
  if (!isValidName(value)) {
    return jsonError(400, std::string("missing or invalid ?") + item + "= parameter");
  }
  return changeUser(state, request, name, [&](UserRecord& user) { return edit(user, value); });
}

}  // namespace

Response handleListUsers(ServerState& state, const Request&) {
  Json::Value items(Json::arrayValue);
  // A user whose document cannot be read is still a user: it is listed
  // apart, with its file and why, never left out without a word.
  Json::Value unreadable(Json::arrayValue);
  for (const fs::path& path : state.docs.recordEntries(state.paths.users())) {
    const StoredDocument stored = state.docs.read(path);
    UserRecord user;
    std::string error;
    if (stored.state == StoredDocument::State::kAbsent) continue;
    if (stored.state == StoredDocument::State::kRead && parseUserRecord(*stored.doc, user, error)) {
      Json::Value entry = userListEntry(user);
      entry["etag"] = stored.version;
      items.append(std::move(entry));
      continue;
    }
    Json::Value entry(Json::objectValue);
    entry["name"] = path.stem().string();
    entry["file"] = state.docs.documentName(path);
    entry["error"] = stored.state == StoredDocument::State::kUnreadable
                         ? stored.problem
                         : state.docs.unreadableText(path, error);
    unreadable.append(std::move(entry));
  }
  Json::Value list = listRecord("users", std::move(items));
  if (!unreadable.empty()) list["unreadable"] = std::move(unreadable);
  return jsonResponse(list);
}

Response handleCreateUser(ServerState& state, const Request& request) {
  NewUser fields;
  fields.name = request.param("name");
  if (!isValidName(fields.name)) return jsonError(400, "invalid user name");
  fields.role = request.query("role");
  if (fields.role.empty()) fields.role = "member";
  if (fields.role != "admin" && fields.role != "member" && fields.role != "publisher") {
    return jsonError(400, "role must be admin, member or publisher");
  }
  if (takesRecoveryName(fields.name, fields.role)) {
    return jsonError(409, recoveryNameText("a user of that name can only be an admin"));
  }
  const std::string channelsText = request.query("channels");
  if (!channelsText.empty() && fields.role != "publisher") {
    return jsonError(400, "?channels= only applies to role publisher");
  }
  // A channel's deletion begins under the store lock: the new publisher is
  // stored before it (and dropped from the channel by it), or finds the
  // channel gone.
  auto store = state.docs.lockStore();
  if (auto refusal =
          parseAllowList(state, channelsText, fields.channels, fields.channelIdentities)) {
    return *refusal;
  }

  const fs::path path = state.paths.user(fields.name);
  if (fileExists(path)) {
    return existingAnswer(state.docs, path, "user already exists", isUserDocument);
  }
  fields.displayName = sanitizeField(request.query("display_name"));
  fields.email = sanitizeField(request.query("email"));
  const std::string serviceText = request.query("service");
  fields.service = serviceText == "1" || serviceText == "true";
  if (fields.service && fields.role != "publisher") {
    return jsonError(400, "service accounts always have role publisher");
  }
  return createAndAnswer(state.docs, path, newUserDocument(fields), isUserDocument,
                         "user already exists", "could not create user");
}

Response handleDeleteUser(ServerState& state, const Request& request) {
  // Several documents change together, and the admin count must not change
  // under the check: the whole deletion holds the store lock.
  auto store = state.docs.lockStore();
  const std::string name = request.param("name");
  if (!isValidName(name)) return jsonError(400, "invalid user name");
  const fs::path path = state.paths.user(name);
  // The user is the version the request names until it is gone.
  auto lock = state.docs.lockDocument(path);
  UserRecord user;
  if (auto refusal = existingUser(state, name, user)) return *refusal;
  if (const VersionCheck expected = ifMatch(request);
      expected.active() && !expected.accepts(state.docs.read(path).version)) {
    return outdatedAnswer("user '" + name + "'");
  }
  if (isRecoveryAccount(name) && user.isAdmin()) {
    return jsonError(409, recoveryAccountError("deleted"));
  }
  if (user.isAdmin() && countAdmins(state, false) < 2) {
    return jsonError(409, "cannot delete the last admin");
  }
  // An invite that cannot be read may name the user and would bring the name
  // back: the user stays until it can be read.
  if (std::string problem =
          firstUnreadableRecord(state.docs, state.paths.invites(), parseInviteGroups);
      !problem.empty()) {
    return jsonError(500, problem);
  }
  // What depends on the user goes first, the user last: a deletion that stops
  // half-way leaves the user, which can be deleted again.
  int tokensRemoved = 0;
  if (!removeTokensOf(state, name, tokensRemoved)) {
    return jsonError(500, "could not delete the user's tokens");
  }
  // An invite that names the user would bring the name back as a new member
  // with the old invite's groups; it goes with the user.
  bool invitesGone = true;
  for (const fs::path& invitePath : state.docs.list(state.paths.invites())) {
    Json::Value invite;
    if (!state.docs.load(invitePath, invite) || asText(member(invite, "user")) != name) continue;
    invitesGone = state.docs.remove(invitePath) != Removed::kFailed && invitesGone;
  }
  if (!invitesGone) return jsonError(500, "could not revoke the user's invites");
  if (state.docs.remove(path) == Removed::kFailed) return jsonError(500, "could not delete user");
  Json::Value result(Json::objectValue);
  result["deleted"] = name;
  result["tokens_removed"] = tokensRemoved;
  return jsonResponse(result);
}

Response handleAddUserGroup(ServerState& state, const Request& request) {
  // A group's deletion holds the store lock from its first change to the
  // removal of its document: an addition either lands before it (and is
  // dropped by it) or finds the group gone.
  auto store = state.docs.lockStore();
  return changeUserByQuery(
      state, request, "group",
      [&](UserRecord& user, const std::string& group) -> std::optional<Response> {
        if (auto missing = namedRecord(state.docs, state.paths.group(group), parseGroupRecord,
                                       "group does not exist - create it first")) {
          return missing;
        }
        addToList(user.groups, group);
        return std::nullopt;
      });
}

Response handleRemoveUserGroup(ServerState& state, const Request& request) {
  return changeUserByQuery(
      state, request, "group",
      [](UserRecord& user, const std::string& group) -> std::optional<Response> {
        if (!user.groups) user.groups.emplace();
        removeFromList(user.groups, group);
        return std::nullopt;
      });
}

Response handleFollowChannel(ServerState& state, const Request& request) {
  // A channel's deletion holds the store lock from its first change to the
  // removal of its document: a follow either lands before it (and is dropped
  // by it) or finds the channel gone.
  auto store = state.docs.lockStore();
  return changeUserByQuery(
      state, request, "channel",
      [&](UserRecord& user, const std::string& channel) -> std::optional<Response> {
        if (auto missing = namedRecord(state.docs, state.paths.channel(channel), parseChannelRecord,
                                       "channel does not exist - create it first")) {
          return missing;
        }
        addToList(user.follows, channel);
        return std::nullopt;
      });
}

Response handleUnfollowChannel(ServerState& state, const Request& request) {
  return changeUserByQuery(
      state, request, "channel",
      [](UserRecord& user, const std::string& channel) -> std::optional<Response> {
        if (!user.follows) user.follows.emplace();
        removeFromList(user.follows, channel);
        return std::nullopt;
      });
}

Response handleSetUserDisabled(ServerState& state, const Request& request) {
  const std::string name = request.param("name");
  if (!isValidName(name)) return jsonError(400, "invalid user name");
  const bool disabled = request.query("value") != "false";
  // The count of active admins must not change under the check, and no
  // token is minted for the user meanwhile.
  auto store = state.docs.lockStore();
  Response answer =
      changeUser(state, request, name, [&](UserRecord& user) -> std::optional<Response> {
        if (disabled && isRecoveryAccount(name) && user.isAdmin()) {
          return jsonError(409, recoveryAccountError("disabled"));
        }
        // Disabling the last admin who can still sign in would lock everybody
        // out of the administration, just as deleting it would.
        if (disabled && user.isAdmin() && !user.isDisabled() && countAdmins(state, true) < 2) {
          return jsonError(409, "cannot disable the last active admin");
        }
        user.disabled = disabled;
        // Disabling ends every token of the user for good: tokens are bound to
        // the user's id, which is drawn anew here, so that enabling the user
        // again revives none of them (a lost laptop's token stays dead).
        if (disabled) user.id = newUserId();
        return std::nullopt;
      });
  // The documents of the tokens that died go too; one that stays behind
  // authenticates nobody.
  int removed = 0;
  if (disabled && answer.status == 200) removeTokensOf(state, name, removed);
  return answer;
}

Response handleMintServiceToken(ServerState& state, const Request& request) {
  const std::string name = request.param("name");
  if (!isValidName(name)) return jsonError(400, "invalid user name");
  // Token names are one namespace for the whole server, and a user's
  // deletion takes its tokens under the same lock: the user is read under it,
  // so that no token outlives its user.
  auto store = state.docs.lockStore();
  // A stored document that does not read is no user to mint for.
  UserRecord user;
  if (auto refusal = existingUser(state, name, user)) return *refusal;
  if (!isServiceAccount(user)) {
    return jsonError(400,
                     "tokens can only be minted for service accounts - people redeem an invite");
  }
  const std::string tokenName = request.query("name");
  if (!isValidName(tokenName)) return jsonError(400, "missing or invalid ?name= (token name)");
  if (fileExists(state.paths.token(tokenName))) return jsonError(409, "token name already exists");
  user.name = name;
  const std::string token = createToken(state, tokenName, user);
  if (token.empty()) return storeFailure(errno, "could not store token");
  Json::Value result(Json::objectValue);
  result["schema_version"] = 1;
  result["user"] = name;
  result["name"] = tokenName;
  result["token"] = token;
  return jsonResponse(result);
}

Response handleSetUserRole(ServerState& state, const Request& request) {
  const std::string name = request.param("name");
  if (!isValidName(name)) return jsonError(400, "invalid user name");
  const std::string role = request.query("value");
  if (role != "admin" && role != "member" && role != "publisher") {
    return jsonError(400, "?value= must be admin, member or publisher");
  }
  const bool channelsGiven = request.hasQuery("channels");
  const std::string channelsText = request.query("channels");
  if (!channelsText.empty() && role != "publisher") {
    return jsonError(400, "?channels= only applies to role publisher");
  }
  // The admin count must not change under the check.
  auto store = state.docs.lockStore();
  return changeUser(state, request, name, [&](UserRecord& user) -> std::optional<Response> {
    if (isServiceAccount(user) && role != "publisher") {
      return jsonError(400, "service accounts always have role publisher");
    }
    if (isRecoveryAccount(name) && user.isAdmin() && role != "admin") {
      return jsonError(409, recoveryAccountError("demoted"));
    }
    if (user.isAdmin() && role != "admin" && countAdmins(state, false) < 2) {
      return jsonError(409, "cannot demote the last admin");
    }
    std::vector<std::string> channels;
    std::map<std::string, std::string> identities;
    if (role == "publisher") {
      if (auto refusal = parseAllowList(state, channelsText, channels, identities)) {
        return refusal;
      }
    }
    user.role = role;
    if (role == "publisher") {
      if (channelsGiven || !user.channels) {
        user.channels = channels;
        user.channelIdentities = identities;
      }
    } else {
      user.channels.reset();
      user.channelIdentities.clear();
    }
    return std::nullopt;
  });
}

Response handleSetUserProfile(ServerState& state, const Request& request) {
  const std::string name = request.param("name");
  if (!isValidName(name)) return jsonError(400, "invalid user name");
  return changeUser(state, request, name, [&](UserRecord& user) -> std::optional<Response> {
    if (request.hasQuery("display_name")) {
      user.displayName = sanitizeField(request.query("display_name"));
    }
    if (request.hasQuery("email")) user.email = sanitizeField(request.query("email"));
    return std::nullopt;
  });
}

}  // namespace server
