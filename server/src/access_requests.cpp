#include "access_requests.h"

#include "api_records.h"
#include "invites.h"
#include "request_guard.h"
#include "route_support.h"
#include "store.h"
#include "tokens.h"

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

bool findAccessRequest(const std::string& id, fs::path& path, Json::Value& record) {
  if (!isValidName(id)) return false;
  for (const fs::path& candidate : listRecords(accessRequestsDir())) {
    Json::Value doc;
    if (!loadObject(candidate, doc) || asText(member(doc, "id")) != id) continue;
    path = candidate;
    record = std::move(doc);
    return true;
  }
  return false;
}

void handleRequestAccess(const Request& request, const Answer& answer) {
  Json::Value body;
  if (!request.jsonBody(body) || !body.isObject()) {
    answer(jsonError(400, "JSON body required"));
    return;
  }
  const std::string name = bodyText(body, "name");
  const std::string email = sanitizeField(bodyText(body, "email"));
  const std::string message = sanitizeField(bodyText(body, "message"));
  if (!isValidName(name)) {
    answer(jsonError(400, "missing or invalid name"));
    return;
  }
  if (!isPlausibleEmail(email)) {
    answer(jsonError(400, "a valid email address is required"));
    return;
  }
  makeFolders(accessRequestsDir());
  // The count of pending requests and the write belong together.
  auto store = lockStore();
  const fs::path path = accessRequestsDir() / (name + ".json");
  if (!fileExists(path) && listRecords(accessRequestsDir()).size() >= kMaxPendingRequests) {
    answer(jsonError(429, "too many pending requests - try again later"));
    return;
  }
  Json::Value doc(Json::objectValue);
  doc["schema_version"] = 1;
  doc["id"] = randomString(8);
  doc["name"] = name;
  doc["email"] = email;
  doc["message"] = message;
  doc["created_at"] = isoTimeNow();
  if (!writeJsonFile(path, doc)) {
    answer(jsonError(500, "could not store request"));
    return;
  }
  Json::Value accepted(Json::objectValue);
  accepted["accepted"] = true;
  answer(jsonResponse(accepted, 202));
}

void handleListAccessRequests(const Request& request, const Answer& answer) {
  if (!isAdminRequest(request)) {
    answer(adminRoleRequired());
    return;
  }
  Json::Value items(Json::arrayValue);
  for (const fs::path& path : listRecords(accessRequestsDir())) {
    Json::Value doc;
    if (!loadObject(path, doc)) continue;
    const std::string name = asText(member(doc, "name"));
    const bool userExists = isValidName(name) && fileExists(usersDir() / (name + ".json"));
    items.append(accessRequestEntry(doc, userExists));
  }
  answer(jsonResponse(listRecord("requests", std::move(items))));
}

void handleApproveAccessRequest(const Request& request, const Answer& answer) {
  // The request goes and the invite comes in one step.
  auto store = lockStore();
  fs::path path;
  Json::Value record;
  if (!findAccessRequest(request.param("id"), path, record)) {
    answer(jsonError(404, "no such request"));
    return;
  }
  const std::string name = asText(member(record, "name"));
  if (!isValidName(name)) {
    answer(jsonError(404, "no such request"));
    return;
  }
  // An invite for a name that is taken would sign its holder in as that
  // user: such a request is for the admin to decline, not to approve.
  if (fileExists(usersDir() / (name + ".json"))) {
    answer(jsonError(409, "user already exists - decline the request"));
    return;
  }
  Json::Value groups;
  Response failure;
  if (!parseGroupList(request.query("groups"), groups, failure)) {
    answer(std::move(failure));
    return;
  }
  std::int32_t days = 0;
  if (!parseInviteDays(request, 14, days, failure)) {
    answer(std::move(failure));
    return;
  }
  const std::string email = asText(member(record, "email"));
  Json::Value created;
  if (!createInvite(name, groups, static_cast<std::int64_t>(days) * 86400, "", email, created)) {
    answer(jsonError(500, "could not store invite"));
    return;
  }
  if (!removeFile(path)) {
    // The request stays pending, so the invite it would have replaced goes.
    removeFile(invitesDir() / (hashSecret(created["code"].asString()) + ".json"));
    answer(jsonError(500, "could not remove request"));
    return;
  }
  created["email"] = email;
  answer(jsonResponse(created));
}

void handleDeclineAccessRequest(const Request& request, const Answer& answer) {
  auto store = lockStore();
  fs::path path;
  Json::Value record;
  const std::string id = request.param("id");
  if (!findAccessRequest(id, path, record)) {
    answer(jsonError(404, "no such request"));
    return;
  }
  if (!removeFile(path)) {
    answer(jsonError(500, "could not decline request"));
    return;
  }
  Json::Value result(Json::objectValue);
  result["declined"] = id;
  answer(jsonResponse(result));
}

}  // namespace server
