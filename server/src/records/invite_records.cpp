/*
 * Creates invites and decides whom a stored one may admit. createInvite writes the document that
 * inviteFor later interprets: either a fixed user identity or a mark for a new user. inviteRefusal
 * and describeInviteTarget both go through inviteFor and opensHolder, so the refusal and the
 * description shown rest on the same decision. The two group functions read and replace just the
 * groups of a stored invite.
 */
#include "records/invite_records.h"

#include <ctime>

#include "records/record_members.h"
#include "records/tokens.h"
#include "records/user_records.h"
#include "server_state.h"
#include "store/text_rules.h"

namespace server {

bool createInvite(ServerState& state, const NewInvite& invite, Json::Value& result) {
  // The code itself goes only into result; the document is filed under its hash, so a lost code
  // cannot be read back from the store.
  const std::string code = randomString(24);
  const std::string id = randomString(8);
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  // With the default validity of 604800 seconds, an invite made at 1000000 expires at 1604800.
  const std::int64_t expires = now + invite.validitySeconds;

  Json::Value doc(Json::objectValue);
  doc["schema_version"] = 1;
  doc["id"] = id;
  doc["user"] = invite.user;
  doc["groups"] = invite.groups.isArray() ? invite.groups : Json::Value(Json::arrayValue);
  doc["expires_epoch"] = static_cast<Json::Int64>(expires);
  doc["created_at"] = formatIsoTime(now);
  // Just one of the two members is written, and inviteFor relies on them to tell the cases apart.
  if (invite.forUser) {
    doc["user_identity"] = *invite.forUser;
  } else {
    doc["new_user"] = true;
  }
  if (!invite.displayName.empty()) doc["display_name"] = invite.displayName;
  if (!invite.email.empty()) doc["email"] = invite.email;
  if (!invite.replaces.empty()) doc["replaces"] = invite.replaces;
  // Any outcome but kCreated returns before result is touched, so no code is handed out for an
  // invite that was not stored.
  if (state.docs.create(state.paths.invites() / (hashSecret(code) + ".json"), doc,
                        kSecretFileMode) != Created::kCreated) {
    return false;
  }

  Json::Value created(Json::objectValue);
  created["schema_version"] = 1;
  created["id"] = id;
  created["code"] = code;
  created["user"] = invite.user;
  // Taken from doc so that the answer shows the groups as stored, with [] in place of a value that
  // was not an array.
  created["groups"] = doc["groups"];
  created["expires_at"] = formatIsoTime(expires);
  created["new_user"] = !invite.forUser;
  if (invite.forUser && !invite.userRole.empty()) created["user_role"] = invite.userRole;
  result = std::move(created);
  return true;
}

InviteFor inviteFor(const Json::Value& invite, const UserRecord* holder) {
  InviteFor target;
  const Json::Value& identity = member(invite, "user_identity");
  // A stored identity is tested before new_user because a redeemed invite for a new user can hold
  // both, and must then stay bound to the user it made.
  if (identity.isString()) {
    target.newUser = false;
    target.identity = identity.asString();
    return target;
  }
  // The untouched target means a new user with an empty identity.
  if (asFlag(member(invite, "new_user")) || !holder) return target;
  // An invite from before invites said whom they were for.
  const std::string made = asText(member(invite, "created_at"));
  const std::string created = holder->createdAt.value_or("");
  // Comparing text gives time order only when both are in the ISO form. Without the checks, an
  // absent creation time, here "", would sort before any other and pass as older.
  if (isIsoTimeText(made) && isIsoTimeText(created) && created < made) {
    target.newUser = false;
    target.identity = userIdentity(*holder);
  }
  return target;
}

namespace {

// Whether the invite opens holder, the user of its name now.
bool opensHolder(const InviteFor& target, const UserRecord& holder) {
  return !target.newUser && userIdentity(holder) == target.identity;
}

}  // namespace

// A holder is accepted only if the invite opens that very user. With no holder, an invite for a
// new user is accepted and one bound to an identity is refused, as its user is gone.
std::optional<std::string> inviteRefusal(const Json::Value& invite, const UserRecord* holder) {
  const std::string name = asText(member(invite, "user"));
  const InviteFor target = inviteFor(invite, holder);
  if (holder) {
    if (opensHolder(target, *holder)) return std::nullopt;
    // Whoever holds the name now is somebody else: the person asks for an
    // invite under a name of their own, never for one of this name.
    return "'" + name +
           "' was created after this invite was made and belongs to someone else - ask for an "
           "invite under another name";
  }
  if (target.newUser) return std::nullopt;
  return "'" + name + "' was deleted after this invite was made - ask for a new invite";
}

std::string nameTakenText(const std::string& name, const UserRecord& holder) {
  return "'" + name + "' is the name of an existing user (" + holder.role +
         ") - choose another name for the new user";
}

void describeInviteTarget(const Json::Value& invite, const UserRecord* holder, Json::Value& info) {
  const InviteFor target = inviteFor(invite, holder);
  // Testing holder first keeps the dereference away from null.
  const bool opens = holder && opensHolder(target, *holder);
  info["new_user"] = target.newUser;
  if (opens) info["user_role"] = holder->role;
  // True just when inviteRefusal would refuse because of a holder. For a deleted user both
  // new_user and name_taken are false, yet the invite is still refused.
  info["name_taken"] = holder && !opens;
}

bool parseInviteGroups(const Json::Value& doc, InviteGroups& invite, std::string& error) {
  // Cleared first, so a failure or a missing member never leaves groups from an earlier call.
  invite.groups.clear();
  if (!doc.isObject()) {
    error = "invite is not an object";
    return false;
  }
  const Json::Value& groups = member(doc, "groups");
  if (groups.isNull()) return true;
  if (!groups.isArray()) {
    error = "invite groups are not an array";
    return false;
  }
  for (const Json::Value& group : groups) {
    // For ["a", 5, "b"] the result is a and b, and writing it back drops the 5 from the document.
    if (group.isString()) invite.groups.push_back(group.asString());
  }
  return true;
}

// doc is not checked here, so pass one that parseInviteGroups accepted.
void writeInviteGroups(const InviteGroups& invite, Json::Value& doc) {
  Json::Value groups(Json::arrayValue);
  for (const std::string& group : invite.groups) groups.append(group);
  doc["groups"] = std::move(groups);
}

}  // namespace server
