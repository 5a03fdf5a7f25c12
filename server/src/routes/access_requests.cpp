#include "routes/access_requests.h"

#include <cerrno>

#include "records/api_records.h"
#include "records/invite_records.h"
#include "records/tokens.h"
#include "records/user_records.h"
#include "routes/route_support.h"
#include "server_state.h"
#include "store/text_rules.h"

namespace server {

namespace {

constexpr std::size_t kMaxPendingRequests = 50;

// A text member of the request body; any other JSON type counts as empty.
std::string bodyText(const Json::Value& body, const char* key) {
  const Json::Value& value = member(body, key);
  return value.isString() ? value.asString() : std::string();
}

// Non-empty, an at sign that is not the first character, a full stop after
// that first at sign, and no blank.
bool isPlausibleEmail(const std::string& email) {
  if (email.empty() || email.find(' ') != std::string::npos) return false;
  std::size_t at = email.find('@');
  if (at == std::string::npos || at == 0) return false;
  return email.find('.', at + 1) != std::string::npos;
}

}  // namespace

bool findAccessRequest(ServerState& state, const std::string& id, fs::path& path,
                       Json::Value& record) {
  if (!isValidName(id)) return false;
  for (const fs::path& candidate : state.docs.list(state.paths.accessRequests())) {
    Json::Value doc;
    if (!state.docs.loadObject(candidate, doc) || asText(member(doc, "id")) != id) continue;
    path = candidate;
    record = std::move(doc);
    return true;
  }
  return false;
}

Response handleRequestAccess(ServerState& state, const Request& request) {
  Json::Value body;
  if (!request.jsonBody(body) || !body.isObject()) return jsonError(400, "JSON body required");
  const std::string name = bodyText(body, "name");
  const std::string email = sanitizeField(bodyText(body, "email"));
  const std::string message = sanitizeField(bodyText(body, "message"));
  if (!isValidName(name)) return jsonError(400, "missing or invalid name");
  if (isRecoveryAccount(name)) {
    return jsonError(409, recoveryNameText("ask for access under another name"));
  }
  if (!isPlausibleEmail(email)) return jsonError(400, "a valid email address is required");
  const fs::path folder = state.paths.accessRequests();
  makeFolders(folder);
  // The count of pending requests and the write belong together.
  auto store = state.docs.lockStore();
  const fs::path path = folder / (name + ".json");
  if (!fileExists(path) && state.docs.list(folder).size() >= kMaxPendingRequests) {
    return jsonError(429, "too many pending requests - try again later");
  }
  Json::Value doc(Json::objectValue);
  doc["schema_version"] = 1;
  doc["id"] = randomString(8);
  doc["name"] = name;
  doc["email"] = email;
  doc["message"] = message;
  doc["created_at"] = isoTimeNow();
  // A second request under the same name replaces the first.
  if (!state.docs.put(path, doc)) return storeFailure(errno, "could not store request");
  Json::Value accepted(Json::objectValue);
  accepted["accepted"] = true;
  return jsonResponse(accepted, 202);
}

Response handleListAccessRequests(ServerState& state, const Request&) {
  Json::Value items(Json::arrayValue);
  for (const fs::path& path : state.docs.list(state.paths.accessRequests())) {
    Json::Value doc;
    if (!state.docs.loadObject(path, doc)) continue;
    const std::string name = asText(member(doc, "name"));
    const bool userExists = isValidName(name) && fileExists(state.paths.user(name));
    items.append(accessRequestEntry(doc, userExists));
  }
  return jsonResponse(listRecord("requests", std::move(items)));
}

Response handleApproveAccessRequest(ServerState& state, const Request& request) {
  // The request goes and the invite comes in one step.
  auto store = state.docs.lockStore();
  fs::path path;
  Json::Value record;
  if (!findAccessRequest(state, request.param("id"), path, record)) {
    return jsonError(404, "no such request");
  }
  // The invite is for a new user: one that takes the name before it is
  // redeemed is not opened by it.
  NewInvite invite;
  invite.user = asText(member(record, "name"));
  if (!isValidName(invite.user)) return jsonError(404, "no such request");
  // An invite for a name that is taken would sign its holder in as that
  // user: such a request is for the admin to decline, not to approve.
  if (fileExists(state.paths.user(invite.user))) {
    return jsonError(409, "user already exists - decline the request");
  }
  // Nor is a stranger's request the way to the recovery account's name.
  if (isRecoveryAccount(invite.user)) {
    return jsonError(409, "'admin' is the recovery account's name - decline the request");
  }
  if (auto refusal = readInviteQuery(state, request, 14, invite)) return *refusal;
  invite.email = asText(member(record, "email"));
  Json::Value created;
  if (!createInvite(state, invite, created)) return storeFailure(errno, "could not store invite");
  if (state.docs.remove(path) == Removed::kFailed) {
    // The request stays pending, so the invite it would have replaced goes.
    state.docs.remove(state.paths.invites() / (hashSecret(created["code"].asString()) + ".json"));
    return jsonError(500, "could not remove request");
  }
  created["email"] = invite.email;
  return jsonResponse(created);
}

Response handleDeclineAccessRequest(ServerState& state, const Request& request) {
  auto store = state.docs.lockStore();
  fs::path path;
  Json::Value record;
  const std::string id = request.param("id");
  if (!findAccessRequest(state, id, path, record)) return jsonError(404, "no such request");
  if (state.docs.remove(path) == Removed::kFailed) {
    return jsonError(500, "could not decline request");
  }
  Json::Value result(Json::objectValue);
  result["declined"] = id;
  return jsonResponse(result);
}

}  // namespace server
