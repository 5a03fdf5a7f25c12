#include "records/invite_records.h"

#include <ctime>

#include "records/record_members.h"
#include "records/tokens.h"
#include "records/user_records.h"
#include "server_state.h"
#include "store/text_rules.h"

namespace server {

bool createInvite(ServerState& state, const NewInvite& invite, Json::Value& result) {
  const std::string code = randomString(24);
  const std::string id = randomString(8);
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  const std::int64_t expires = now + invite.validitySeconds;

  Json::Value doc(Json::objectValue);
  doc["schema_version"] = 1;
  doc["id"] = id;
  doc["user"] = invite.user;
  doc["groups"] = invite.groups.isArray() ? invite.groups : Json::Value(Json::arrayValue);
  doc["expires_epoch"] = static_cast<Json::Int64>(expires);
  doc["created_at"] = formatIsoTime(now);
  if (invite.forUser) {
    doc["user_identity"] = *invite.forUser;
  } else {
    doc["new_user"] = true;
  }
  if (!invite.displayName.empty()) doc["display_name"] = invite.displayName;
  if (!invite.email.empty()) doc["email"] = invite.email;
  if (state.docs.create(state.paths.invites() / (hashSecret(code) + ".json"), doc,
                        kSecretFileMode) != Created::kCreated) {
    return false;
  }

  Json::Value created(Json::objectValue);
  created["schema_version"] = 1;
  created["id"] = id;
  created["code"] = code;
  created["user"] = invite.user;
  created["groups"] = doc["groups"];
  created["expires_at"] = formatIsoTime(expires);
  result = std::move(created);
  return true;
}

std::optional<std::string> inviteRefusal(const Json::Value& invite, const UserRecord* holder) {
  const std::string name = asText(member(invite, "user"));
  const Json::Value& identity = member(invite, "user_identity");
  const bool bound = identity.isString();
  const bool forNewUser = asFlag(member(invite, "new_user"));
  // The user it was made for, or the new user it made.
  if (holder && bound && userIdentity(*holder) == identity.asString()) return std::nullopt;
  if (!holder) {
    if (forNewUser || !bound) return std::nullopt;
    return "'" + name + "' was deleted after this invite was made - ask for a new invite";
  }
  const std::string later =
      "'" + name + "' was created after this invite was made - ask for a new invite";
  if (forNewUser || bound) return later;
  // An invite from before invites said whom they were for.
  const std::string made = asText(member(invite, "created_at"));
  const std::string created = holder->createdAt.value_or("");
  if (!isIsoTimeText(made) || !isIsoTimeText(created) || !(created < made)) return later;
  return std::nullopt;
}

bool parseInviteGroups(const Json::Value& doc, InviteGroups& invite, std::string& error) {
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
    if (group.isString()) invite.groups.push_back(group.asString());
  }
  return true;
}

void writeInviteGroups(const InviteGroups& invite, Json::Value& doc) {
  Json::Value groups(Json::arrayValue);
  for (const std::string& group : invite.groups) groups.append(group);
  doc["groups"] = std::move(groups);
}

}  // namespace server
