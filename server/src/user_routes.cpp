/*
 * Handles the requests that list, create, change and delete users and mint service-account tokens.
 * A changing handler checks the request, takes a lock, loads the user into a local copy, edits it
 * and writes it back, mostly through storeUser, which also answers. Changes to one user hold that
 * user's document lock; those that depend on the number of admins or on token names hold the store
 * lock. The bool helpers that receive answer have already answered when they return false, so the
 * caller must return without answering again. The membership and follow handlers supply only an
 * edit to changeUserByQuery, which does the rest.
 */
#include "user_routes.h"

#include "api_records.h"
#include "route_support.h"
#include "store.h"
#include "tokens.h"
#include "user_records.h"

namespace server {

namespace {

// The name goes into the path as it is, so callers check it with isValidName first.
fs::path userPath(const std::string& name) { return usersDir() / (name + ".json"); }

// The action is a past participle that completes the sentence, such as "deleted", "disabled" or
// "demoted".
std::string recoveryAccountError(const std::string& action) {
  return "'admin' is the recovery account and cannot be " + action +
         " - it is how you get back in if every other sign-in is lost";
}

// Admins among the users; with activeOnly, disabled admins are left out.
int countAdmins(bool activeOnly) {
  int count = 0;
  for (const fs::path& path : listRecords(usersDir())) {
    Json::Value user;
    // A document that does not load is not counted as an admin, which errs towards refusing to
    // remove the last one.
    if (!loadJsonFile(path, user) || asText(member(user, "role")) != "admin") continue;
    if (activeOnly && asFlag(member(user, "disabled"))) continue;
    ++count;
  }
  return count;
}

// A publisher's allow-list from ?channels=: every comma-separated piece a
// valid name of an existing channel, duplicates kept. Empty text gives an
// empty list without any check.
bool parseAllowList(const std::string& text, std::vector<std::string>& channels,
                    const Answer& answer) {
  // After a failure the list may hold the pieces before the bad one: "a,b" with no channel b
  // leaves "a" in it. Callers drop the list when the result is false.
  channels.clear();
  if (text.empty()) return true;
  for (const std::string& piece : splitCommas(text)) {
    if (!isValidName(piece)) {
      answer(jsonError(400, "invalid channel name in ?channels="));
      return false;
    }
    if (!fileExists(channelPath(piece))) {
      answer(jsonError(404, "channel '" + piece + "' does not exist"));
      return false;
    }
    channels.push_back(piece);
  }
  return true;
}

// Starting from an array value makes an empty list come out as [] and not as null.
Json::Value textArray(const std::vector<std::string>& items) {
  Json::Value array(Json::arrayValue);
  for (const std::string& item : items) array.append(item);
  return array;
}

// The user named in the path, checked and loaded under its document lock;
// false after answering.
bool loadNamedUser(const Request& request, const Answer& answer, std::string& name,
                   Json::Value& user) {
  // No lock is taken in here. A caller that writes the document back must already hold one, or a
  // change made between its load and its write would be lost.
  name = request.param("name");
  if (!isValidName(name)) {
    answer(jsonError(400, "invalid user name"));
    return false;
  }
  if (!loadObject(userPath(name), user)) {
    answer(jsonError(404, "user not found"));
    return false;
  }
  return true;
}

// Expects the lock under which the user was loaded to be still held. Sends the one answer of the
// request: the stored document, or a 500 when the write fails.
void storeUser(const std::string& name, const Json::Value& user, const Answer& answer) {
  if (!writeJsonFile(userPath(name), user)) {
    answer(jsonError(500, "could not update user"));
    return;
  }
  answer(jsonResponse(user));
}

// The ?group= or ?channel= item of the membership and follow routes.
bool nameQuery(const Request& request, const char* item, const Answer& answer, std::string& value) {
  value = request.query(item);
  if (!isValidName(value)) {
    answer(jsonError(400, std::string("missing or invalid ?") + item + "= parameter"));
    return false;
  }
  return true;
}

// The frame of the routes that change a user named in the path by a name
// from the query: both names checked, the user's document locked and loaded;
// edit changes the user and returns whether to store it (false after it has
// answered itself).
template <typename Edit>
void changeUserByQuery(const Request& request, const Answer& answer, const char* item,
                       Edit edit) {
  const std::string name = request.param("name");
  if (!isValidName(name)) {
    answer(jsonError(400, "invalid user name"));
    return;
  }
  std::string value;
  // Checked before the lock and the load, so a bad parameter gives 400 even when the user does not
  // exist.
  if (!nameQuery(request, item, answer, value)) return;
  // The lock needs the name before loadNamedUser runs, which is why the name is read above and
  // then once more into loaded. It stays held through the edit and the store.
  auto lock = lockDocument(userPath(name));
  std::string loaded;
  Json::Value user;
  if (!loadNamedUser(request, answer, loaded, user)) return;
  if (edit(user, value)) storeUser(name, user, answer);
}

}  // namespace

void handleListUsers(const Request&, const Answer& answer) {
  Json::Value items(Json::arrayValue);
  // Holding the shared pointer keeps the listing alive while the loop walks it.
  const std::shared_ptr<const std::vector<fs::path>> users = listRecordsShared(usersDir());
  for (const fs::path& path : *users) {
    std::shared_ptr<const Json::Value> user = loadJsonShared(path);
    if (user) items.append(userListEntry(*user));
  }
  answer(jsonResponse(listRecord("users", std::move(items))));
}

// Checks what it can from the query first, then takes the document lock for the test that the name
// is free and for the creation itself.
void handleCreateUser(const Request& request, const Answer& answer) {
  const std::string name = request.param("name");
  if (!isValidName(name)) {
    answer(jsonError(400, "invalid user name"));
    return;
  }
  std::string role = request.query("role");
  if (role.empty()) role = "member";
  if (role != "admin" && role != "member" && role != "publisher") {
    answer(jsonError(400, "role must be admin, member or publisher"));
    return;
  }
  const std::string channelsText = request.query("channels");
  // The allow-list belongs to publishers, so ?role=member&channels=beta is refused here and not
  // silently ignored.
  if (!channelsText.empty() && role != "publisher") {
    answer(jsonError(400, "?channels= only applies to role publisher"));
    return;
  }
  std::vector<std::string> channels;
  if (!parseAllowList(channelsText, channels, answer)) return;

  const fs::path path = userPath(name);
  // createUser locks the same path again while this lock is held, so the code relies on a lock
  // that its own thread can take twice.
  auto lock = lockDocument(path);
  // Tests for the file, not for a document that loads: createUser would write over a file it
  // cannot load, and this check stops that.
  if (fileExists(path)) {
    answer(jsonError(409, "user already exists"));
    return;
  }
  const std::string displayName = sanitizeField(request.query("display_name"));
  const std::string email = sanitizeField(request.query("email"));
  const std::string serviceText = request.query("service");
  // Other values, "yes" and "0" among them, count as not asked for and raise no error.
  const bool service = serviceText == "1" || serviceText == "true";
  if (service && role != "publisher") {
    answer(jsonError(400, "service accounts always have role publisher"));
    return;
  }
  Json::Value user;
  if (!createUser(name, role, channels, displayName, email, service, &user)) {
    answer(jsonError(500, "could not create user"));
    return;
  }
  answer(jsonResponse(user));
}

void handleDeleteUser(const Request& request, const Answer& answer) {
  // Several documents change together, and the admin count must not change
  // under the check: the whole deletion holds the store lock.
  auto store = lockStore();
  std::string name;
  Json::Value user;
  if (!loadNamedUser(request, answer, name, user)) return;
  if (isRecoveryAccount(name)) {
    answer(jsonError(409, recoveryAccountError("deleted")));
    return;
  }
  // The count includes the user being deleted and disabled admins: with two admins it is 2 and the
  // deletion goes on, with one it is 1 and is refused.
  if (asText(member(user, "role")) == "admin" && countAdmins(false) < 2) {
    answer(jsonError(409, "cannot delete the last admin"));
    return;
  }
  // The user document goes first. If that fails, tokens and invites are still untouched; once it
  // is gone, a token left behind that names this user resolves to nobody, because resolveToken has
  // to load the user.
  if (!removeFile(userPath(name))) {
    answer(jsonError(500, "could not delete user"));
    return;
  }
  int tokensRemoved = 0;
  bool tokensGone = true;
  for (const fs::path& path : listRecords(tokensDir())) {
    Json::Value token;
    if (!loadJsonFile(path, token) || !member(token, "user").isString() ||
        token["user"].asString() != name) {
      continue;
    }
    // Counts the matches, even one whose removal fails. The number is sent only when tokensGone is
    // still true, and then it equals the tokens removed.
    ++tokensRemoved;
    // removeFile stands on the left of && so that it still runs after an earlier failure; the
    // other way round, one failure would leave the remaining tokens in place.
    tokensGone = removeFile(path) && tokensGone;
  }
  // An invite that names the user would bring the name back as a new member
  // with the old invite's groups; it goes with the user.
  bool invitesGone = true;
  for (const fs::path& path : listRecords(invitesDir())) {
    Json::Value invite;
    if (!loadJsonFile(path, invite) || asText(member(invite, "user")) != name) continue;
    invitesGone = removeFile(path) && invitesGone;
  }
  if (!tokensGone) {
    answer(jsonError(500, "could not delete the user's tokens"));
    return;
  }
  if (!invitesGone) {
    answer(jsonError(500, "could not revoke the user's invites"));
    return;
  }
  Json::Value result(Json::objectValue);
  result["deleted"] = name;
  result["tokens_removed"] = tokensRemoved;
  answer(jsonResponse(result));
}

void handleAddUserGroup(const Request& request, const Answer& answer) {
  changeUserByQuery(request, answer, "group", [&](Json::Value& user, const std::string& group) {
    if (!fileExists(groupsDir() / (group + ".json"))) {
      answer(jsonError(404, "group does not exist - create it first"));
      return false;
    }
    // Adding a group twice is not an error: the unchanged user is the answer, and false keeps
    // changeUserByQuery from storing and answering again.
    if (jsonArrayContains(user["groups"], group)) {
      answer(jsonResponse(user));
      return false;
    }
    // The [] operator creates a missing member as null, so anything that is not an array is
    // replaced by an empty one before the append.
    if (!user["groups"].isArray()) user["groups"] = Json::Value(Json::arrayValue);
    user["groups"].append(group);
    return true;
  });
}

void handleRemoveUserGroup(const Request& request, const Answer& answer) {
  changeUserByQuery(request, answer, "group", [](Json::Value& user, const std::string& group) {
    // The group need not exist, so a membership in a deleted group can still be taken away. When
    // the user is not in the group, the document is stored again and answered all the same.
    user["groups"] = jsonArrayWithout(user["groups"], group);
    return true;
  });
}

void handleFollowChannel(const Request& request, const Answer& answer) {
  changeUserByQuery(request, answer, "channel", [&](Json::Value& user, const std::string& channel) {
    if (!fileExists(channelPath(channel))) {
      answer(jsonError(404, "channel does not exist - create it first"));
      return false;
    }
    // Runs before the duplicate check, so the answer for an unchanged user and the append below
    // both see an array.
    if (!user["follows"].isArray()) user["follows"] = Json::Value(Json::arrayValue);
    if (jsonArrayContains(user["follows"], channel)) {
      answer(jsonResponse(user));
      return false;
    }
    user["follows"].append(channel);
    return true;
  });
}

void handleUnfollowChannel(const Request& request, const Answer& answer) {
  changeUserByQuery(request, answer, "channel", [](Json::Value& user, const std::string& channel) {
    // As with groups, neither the channel's existence nor the follow itself is checked, so a
    // follow of a deleted channel can be removed.
    user["follows"] = jsonArrayWithout(user["follows"], channel);
    return true;
  });
}

void handleSetUserDisabled(const Request& request, const Answer& answer) {
  // The count of active admins must not change under the check.
  auto store = lockStore();
  std::string name;
  Json::Value user;
  if (!loadNamedUser(request, answer, name, user)) return;
  // Only the exact text "false" enables the user; a missing value, or "0", disables.
  const bool disabled = request.query("value") != "false";
  if (disabled && isRecoveryAccount(name)) {
    answer(jsonError(409, recoveryAccountError("disabled")));
    return;
  }
  // Disabling the last admin who can still sign in would lock everybody out
  // of the administration, just as deleting it would.
  if (disabled && asText(member(user, "role")) == "admin" && !asFlag(member(user, "disabled")) &&
      countAdmins(true) < 2) {
    // The count includes this user, so 1 means no other active admin is left. With A active and B
    // disabled, disabling A is refused, while disabling B again passes because B is not active to
    // begin with.
    answer(jsonError(409, "cannot disable the last active admin"));
    return;
  }
  user["disabled"] = disabled;
  storeUser(name, user, answer);
}

void handleMintServiceToken(const Request& request, const Answer& answer) {
  std::string name;
  Json::Value user;
  if (!loadNamedUser(request, answer, name, user)) return;
  if (!isServiceAccount(user)) {
    answer(
        jsonError(400, "tokens can only be minted for service accounts - people redeem an invite"));
    return;
  }
  const std::string tokenName = request.query("name");
  if (!isValidName(tokenName)) {
    answer(jsonError(400, "missing or invalid ?name= (token name)"));
    return;
  }
  // Token names are one namespace for the whole server.
  auto store = lockStore();
  // createToken replaces a token of the same name, so this test is what protects an existing one.
  // The store lock covers both the test and the creation.
  if (fileExists(tokensDir() / (tokenName + ".json"))) {
    answer(jsonError(409, "token name already exists"));
    return;
  }
  const std::string token = createToken(tokenName, name);
  // Empty text is how createToken reports that the document was not written.
  if (token.empty()) {
    answer(jsonError(500, "could not store token"));
    return;
  }
  Json::Value result(Json::objectValue);
  result["schema_version"] = 1;
  result["user"] = name;
  result["name"] = tokenName;
  // The stored document holds only the hash, so the plain token cannot be read back after this
  // answer.
  result["token"] = token;
  answer(jsonResponse(result));
}

void handleSetUserRole(const Request& request, const Answer& answer) {
  const std::string name = request.param("name");
  if (!isValidName(name)) {
    answer(jsonError(400, "invalid user name"));
    return;
  }
  const std::string role = request.query("value");
  if (role != "admin" && role != "member" && role != "publisher") {
    answer(jsonError(400, "?value= must be admin, member or publisher"));
    return;
  }
  // Tells an absent parameter from an empty one, which query alone returns as the same empty text:
  // "?channels=" empties a publisher's allow-list, while leaving it out keeps the present list.
  const bool channelsGiven = request.hasQuery("channels");
  const std::string channelsText = request.query("channels");
  if (!channelsText.empty() && role != "publisher") {
    answer(jsonError(400, "?channels= only applies to role publisher"));
    return;
  }
  // The admin count must not change under the check.
  auto store = lockStore();
  std::string loaded;
  Json::Value user;
  if (!loadNamedUser(request, answer, loaded, user)) return;
  if (isServiceAccount(user) && role != "publisher") {
    answer(jsonError(400, "service accounts always have role publisher"));
    return;
  }
  if (isRecoveryAccount(name) && role != "admin") {
    answer(jsonError(409, recoveryAccountError("demoted")));
    return;
  }
  // Disabled admins count here, as they do for deletion; the check in handleSetUserDisabled counts
  // active ones only.
  if (asText(member(user, "role")) == "admin" && role != "admin" && countAdmins(false) < 2) {
    answer(jsonError(409, "cannot demote the last admin"));
    return;
  }
  std::vector<std::string> channels;
  // For other roles the text is known to be empty by now, so there is nothing to parse.
  if (role == "publisher" && !parseAllowList(channelsText, channels, answer)) return;

  user["role"] = role;
  if (role == "publisher") {
    if (channelsGiven) {
      user["channels"] = textArray(channels);
    } else if (!user["channels"].isArray()) {
      // A member who becomes a publisher without ?channels= gets an empty list, the same form that
      // createUser stores.
      user["channels"] = Json::Value(Json::arrayValue);
    }
  } else {
    // The list is dropped with the role, so a publisher who is made a member and later a publisher
    // again starts from an empty list unless ?channels= is given.
    user.removeMember("channels");
  }
  storeUser(name, user, answer);
}

void handleSetUserProfile(const Request& request, const Answer& answer) {
  const std::string name = request.param("name");
  if (!isValidName(name)) {
    answer(jsonError(400, "invalid user name"));
    return;
  }
  // Taken before the load, so that a group or follow change made at the same time is not
  // overwritten with an older copy of the document.
  auto lock = lockDocument(userPath(name));
  std::string loaded;
  Json::Value user;
  if (!loadNamedUser(request, answer, loaded, user)) return;
  for (const char* field : {"display_name", "email"}) {
    // A field missing from the query keeps its value, while an empty one is still written:
    // "?email=" overwrites the address, where createUser would leave the member out.
    if (request.hasQuery(field)) user[field] = sanitizeField(request.query(field));
  }
  storeUser(name, user, answer);
}

}  // namespace server
