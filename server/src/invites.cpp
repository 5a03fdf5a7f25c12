/*
 * Stores invites as documents named by the hash of their code and exchanges a presented code for a
 * token. createInvite writes the document and hands back the clear code; the create handler
 * validates the query before calling it. Redemption hashes the code to find the document directly,
 * creates or updates the user, stores a token and then deletes the invite, so a spent code finds
 * nothing. Listing and revoking work without the code and scan the folder instead.
 */
#include "invites.h"

#include <ctime>

#include "api_records.h"
#include "request_guard.h"
#include "route_support.h"
#include "store.h"
#include "tokens.h"
#include "user_records.h"

namespace server {

bool createInvite(const std::string& user, const Json::Value& groups, std::int64_t validitySeconds,
                  const std::string& displayName, const std::string& email, Json::Value& result) {
  const std::string code = randomString(24);
  // Drawn separately from the code: handleRevokeInvite matches on it, and knowing it does not help
  // to redeem.
  const std::string id = randomString(8);
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  const std::int64_t expires = now + validitySeconds;

  Json::Value doc(Json::objectValue);
  doc["schema_version"] = 1;
  doc["id"] = id;
  doc["user"] = user;
  doc["groups"] = groups.isArray() ? groups : Json::Value(Json::arrayValue);
  doc["expires_epoch"] = static_cast<Json::Int64>(expires);
  doc["created_at"] = formatIsoTime(now);
  if (!displayName.empty()) doc["display_name"] = displayName;
  if (!email.empty()) doc["email"] = email;
  if (!writeJsonFile(invitesDir() / (hashSecret(code) + ".json"), doc, kSecretFileMode)) {
    return false;
  }

  Json::Value created(Json::objectValue);
  created["schema_version"] = 1;
  created["id"] = id;
  created["code"] = code;
  created["user"] = user;
  // Copied from doc, so a groups argument that was no array is reported as the empty list that was
  // stored.
  created["groups"] = doc["groups"];
  created["expires_at"] = formatIsoTime(expires);
  result = std::move(created);
  return true;
}

void handleCreateInvite(const Request& request, const Answer& answer) {
  const std::string user = request.query("user");
  if (!isValidName(user)) {
    answer(jsonError(400, "missing or invalid ?user= parameter"));
    return;
  }
  Json::Value existing;
  // A name without a user document passes, because redemption creates the user. handleRedeemInvite
  // repeats this check on the user as it is then.
  if (loadObject(usersDir() / (user + ".json"), existing) && isServiceAccount(existing)) {
    answer(jsonError(400, "service accounts cannot be invited - they use tokens"));
    return;
  }
  Json::Value groups;
  Response failure;
  if (!parseGroupList(request.query("groups"), groups, failure)) {
    answer(std::move(failure));
    return;
  }
  std::int32_t days = 0;
  if (!parseInviteDays(request, 7, days, failure)) {
    answer(std::move(failure));
    return;
  }
  const std::string displayName = sanitizeField(request.query("display_name"));
  const std::string email = sanitizeField(request.query("email"));
  Json::Value created;
  // Widened before multiplying: 7 days give 604800 seconds, but 32 bits would overflow from 24856
  // days on.
  if (!createInvite(user, groups, static_cast<std::int64_t>(days) * 86400, displayName, email,
                    created)) {
    answer(jsonError(500, "could not store invite"));
    return;
  }
  answer(jsonResponse(created));
}

void handleListInvites(const Request& request, const Answer& answer) {
  if (!isAdminRequest(request)) {
    answer(adminRoleRequired());
    return;
  }
  // Read once, so that all entries are judged against the same moment.
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  Json::Value items(Json::arrayValue);
  for (const fs::path& path : listRecords(invitesDir())) {
    Json::Value invite;
    if (loadObject(path, invite)) items.append(inviteInfo(invite, now));
  }
  answer(jsonResponse(listRecord("invites", std::move(items))));
}

void handleRevokeInvite(const Request& request, const Answer& answer) {
  const std::string id = request.param("id");
  if (!isValidName(id)) {
    answer(jsonError(400, "invalid invite id"));
    return;
  }
  for (const fs::path& path : listRecords(invitesDir())) {
    // Taken before loading and held through the removal. Redemption locks the same path, so
    // whichever of the two comes second finds no document.
    auto lock = lockDocument(path);
    Json::Value invite;
    if (!loadObject(path, invite) || asText(member(invite, "id")) != id) continue;
    if (!removeFile(path)) {
      answer(jsonError(500, "could not revoke invite"));
      return;
    }
    Json::Value result(Json::objectValue);
    result["revoked"] = id;
    answer(jsonResponse(result));
    return;
  }
  answer(jsonError(404, "no such invite"));
}

void handleRedeemInvite(const Request& request, const Answer& answer) {
  const std::string code = request.query("code");
  if (code.empty() || code.size() > 128) {
    answer(jsonError(400, "missing or invalid ?code= parameter"));
    return;
  }
  // The invite, the user and the token change together, and one code must
  // never be redeemed twice: the whole redemption holds the store lock.
  auto store = lockStore();
  const fs::path path = invitesDir() / (hashSecret(code) + ".json");
  // Needed besides the store lock, because handleRevokeInvite takes only the document's lock.
  auto inviteLock = lockDocument(path);
  Json::Value invite;
  if (!loadObject(path, invite)) {
    answer(jsonError(404, "invalid or already used invite"));
    return;
  }
  const Json::Value& epoch = member(invite, "expires_epoch");
  // A missing or non-integer expiry becomes 0, long past, so such an invite is deleted as expired.
  // The comparison is strict: a code still redeems during its expiry second.
  const std::int64_t expires = epoch.isInt64() ? epoch.asInt64() : 0;
  if (expires < static_cast<std::int64_t>(std::time(nullptr))) {
    removeFile(path);
    answer(jsonError(404, "invite expired"));
    return;
  }
  const std::string userName = asText(member(invite, "user"));
  if (!isValidName(userName)) {
    answer(jsonError(404, "invalid or already used invite"));
    return;
  }
  const fs::path userFile = usersDir() / (userName + ".json");
  Json::Value user;
  // The name may already belong to a user, so the checks below look at the document handed back in
  // user, not at the invite.
  if (!createUser(userName, "member", {}, asText(member(invite, "display_name")),
                  asText(member(invite, "email")), false, &user)) {
    answer(jsonError(500, "could not update user"));
    return;
  }
  // Service accounts get their tokens from an admin, never from an invite.
  if (isServiceAccount(user)) {
    answer(jsonError(400, "service accounts cannot be invited - they use tokens"));
    return;
  }
  if (asFlag(member(user, "disabled"))) {
    answer(jsonError(403, "this user is disabled - ask the admin to re-enable the account first"));
    return;
  }
  bool joined = false;
  const Json::Value& groups = member(invite, "groups");
  if (groups.isArray()) {
    for (const Json::Value& group : groups) {
      // JsonCpp's asString throws on arrays and objects; numbers and booleans are converted to
      // text.
      if (group.isArray() || group.isObject()) continue;
      // Looked up in user as it grows, so a group listed twice in the invite is added once.
      if (jsonArrayContains(member(user, "groups"), group.asString())) continue;
      if (!user["groups"].isArray()) user["groups"] = Json::Value(Json::arrayValue);
      user["groups"].append(group.asString());
      joined = true;
    }
  }
  // Written only when a group was added. If a later step fails, the groups stay but so does the
  // invite, and a retry with the same code finds them present and goes on to the token.
  if (joined && !writeJsonFile(userFile, user)) {
    answer(jsonError(500, "could not update user"));
    return;
  }

  // The code is spent only once its token is stored, and the token is handed
  // out only once the code is spent.
  std::string tokenName;
  const std::string token = mintMachineToken(userName, request.query("machine"), tokenName);
  if (token.empty()) {
    answer(jsonError(500, "could not create token"));
    return;
  }
  if (!removeFile(path)) {
    // The invite could not be deleted and may be redeemed again, so the token just stored is taken
    // back instead of being left without an owner who knows it.
    removeFile(tokensDir() / (tokenName + ".json"));
    answer(jsonError(500, "could not spend invite"));
    return;
  }
  answer(jsonResponse(redeemedRecord(token, tokenName, user)));
}

}  // namespace server
