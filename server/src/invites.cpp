#include "invites.h"

#include <ctime>

#include "route_table.h"
#include "store.h"
#include "tokens.h"

namespace server {

bool createInvite(const std::string& user, const Json::Value& groups, std::int64_t validitySeconds,
                  const std::string& displayName, const std::string& email, Json::Value& result) {
  const std::string code = randomString(24);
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
  created["groups"] = doc["groups"];
  created["expires_at"] = formatIsoTime(expires);
  result = std::move(created);
  return true;
}

// The invite routes arrive with the next part of the server and answer 501
// until then; minting above is already used by the offline subcommand.
void handleCreateInvite(const Request&, const Answer& answer) { answer(notImplemented()); }
void handleListInvites(const Request&, const Answer& answer) { answer(notImplemented()); }
void handleRevokeInvite(const Request&, const Answer& answer) { answer(notImplemented()); }
void handleRedeemInvite(const Request&, const Answer& answer) { answer(notImplemented()); }

}  // namespace server
