/*
 * Lists, creates and deletes groups and edits the channels each one holds. A group is one JSON
 * document with its channel list, but its members are recorded on the user documents, so listing
 * gathers them from there and deleting has to edit the users too. The two channel routes share one
 * frame that checks, locks, loads, stores and answers, and pass it only the edit. Names are
 * checked before they become part of a path.
 */
#include "group_routes.h"

#include <map>

#include "api_records.h"
#include "route_support.h"
#include "store.h"

namespace server {

namespace {

// The name goes into the path unchanged, so callers must have passed it through isValidName first.
fs::path groupPath(const std::string& name) { return groupsDir() / (name + ".json"); }

// The name and ?channel= checks that the two channel routes share; false
// after answering.
bool checkGroupAndChannel(const Request& request, const Answer& answer, std::string& group,
                          std::string& channel) {
  group = request.param("name");
  if (!isValidName(group)) {
    answer(jsonError(400, "invalid group name"));
    return false;
  }
  channel = request.query("channel");
  if (!isValidName(channel)) {
    answer(jsonError(400, "missing or invalid ?channel= parameter"));
    return false;
  }
  return true;
}

// The frame of the routes that change a group's channels: group and channel
// checked, the group's document locked and loaded; edit changes it and
// returns whether to store it (false after it has answered itself).
template <typename Edit>
void changeGroupChannels(const Request& request, const Answer& answer, Edit edit) {
  std::string group, channel;
  if (!checkGroupAndChannel(request, answer, group, channel)) return;
  const fs::path path = groupPath(group);
  // Held until the function returns, so the load, the edit and the write form one step, and a
  // second change to the same group cannot overwrite this one with an older copy.
  auto lock = lockDocument(path);
  Json::Value doc;
  if (!loadObject(path, doc)) {
    answer(jsonError(404, "group not found"));
    return;
  }
  // On false the edit has already answered, so returning here keeps the request to one answer and
  // leaves the stored document as it was.
  if (!edit(doc, channel)) return;
  if (!writeJsonFile(path, doc)) {
    answer(jsonError(500, "could not update group"));
    return;
  }
  answer(jsonResponse(doc));
}

}  // namespace

void handleListGroups(const Request&, const Answer& answer) {
  // Memberships live on the users: one walk of the users gives the members
  // of every group, each user at most once per group, in listing order.
  std::map<std::string, Json::Value> members;
  const std::shared_ptr<const std::vector<fs::path>> users = listRecordsShared(usersDir());
  for (const fs::path& path : *users) {
    std::shared_ptr<const Json::Value> user = loadJsonShared(path);
    if (!user) continue;
    const Json::Value& groups = member(*user, "groups");
    if (!groups.isArray()) continue;
    std::vector<std::string> seen;
    for (const Json::Value& item : groups) {
      // The library cannot turn an array or object into text and would raise an error, so one odd
      // entry would spoil the whole listing.
      if (item.isArray() || item.isObject()) continue;
      std::string group = item.asString();
      bool repeated = false;
      for (const std::string& s : seen) repeated = repeated || s == group;
      // A user whose groups read ["ops", "ops"] is added to "ops" once; the second entry finds the
      // name in seen.
      if (repeated) continue;
      seen.push_back(group);
      Json::Value& list = members[group];
      if (list.isNull()) list = Json::Value(Json::arrayValue);
      list.append(member(*user, "name"));
    }
  }
  Json::Value items(Json::arrayValue);
  const std::shared_ptr<const std::vector<fs::path>> groups = listRecordsShared(groupsDir());
  for (const fs::path& path : *groups) {
    std::shared_ptr<const Json::Value> group = loadJsonShared(path);
    if (!group) continue;
    // Matched by the name inside the record, not by the file name. Memberships naming a group
    // without a record are never looked up here, so they do not appear in the answer.
    auto found = members.find(asText(member(*group, "name")));
    // A group without members gets an empty array instead of null, so the list has one shape for
    // readers.
    items.append(groupListEntry(
        *group, found == members.end() ? Json::Value(Json::arrayValue) : found->second));
  }
  answer(jsonResponse(listRecord("groups", std::move(items))));
}

void handleCreateGroup(const Request& request, const Answer& answer) {
  const std::string name = request.param("name");
  if (!isValidName(name)) {
    answer(jsonError(400, "invalid group name"));
    return;
  }
  const fs::path path = groupPath(name);
  // Taken before the existence check and kept through the write, so of two requests creating the
  // same name the later one finds the file and gets the 409.
  auto lock = lockDocument(path);
  if (fileExists(path)) {
    answer(jsonError(409, "group already exists"));
    return;
  }
  Json::Value doc(Json::objectValue);
  doc["schema_version"] = 1;
  doc["name"] = name;
  doc["channels"] = Json::Value(Json::arrayValue);
  doc["created_at"] = isoTimeNow();
  if (!writeJsonFile(path, doc)) {
    answer(jsonError(500, "could not create group"));
    return;
  }
  answer(jsonResponse(doc));
}

void handleDeleteGroup(const Request& request, const Answer& answer) {
  const std::string name = request.param("name");
  if (!isValidName(name)) {
    answer(jsonError(400, "invalid group name"));
    return;
  }
  const fs::path path = groupPath(name);
  auto store = lockStore();
  if (!fileExists(path)) {
    answer(jsonError(404, "group not found"));
    return;
  }
  int removedFrom = 0;
  // Users are edited before the group's file is removed. If the work stops midway, the group still
  // exists, and the delete can be repeated instead of ending in the 404 above.
  for (const fs::path& userPath : listRecords(usersDir())) {
    bool listed = false;
    updateJsonFile(userPath, [&](Json::Value& user) {
      // The type test has to come first, because the library allows access by member name only on
      // an object or null.
      if (!user.isObject() || !jsonArrayContains(user["groups"], name)) return false;
      user["groups"] = jsonArrayWithout(user["groups"], name);
      listed = true;
      return true;
    });
    if (listed) ++removedFrom;
  }
  if (!removeFile(path)) {
    answer(jsonError(500, "could not delete group"));
    return;
  }
  Json::Value result(Json::objectValue);
  result["deleted"] = name;
  result["removed_from_users"] = removedFrom;
  answer(jsonResponse(result));
}

void handleAddGroupChannel(const Request& request, const Answer& answer) {
  changeGroupChannels(request, answer, [&](Json::Value& doc, const std::string& channel) {
    if (!fileExists(channelPath(channel))) {
      answer(jsonError(404, "channel does not exist - create it first"));
      return false;
    }
    if (jsonArrayContains(doc["channels"], channel)) {
      // Adding a channel that is already listed counts as success: the unchanged document is the
      // answer, and false spares a needless write.
      answer(jsonResponse(doc));
      return false;
    }
    // The library appends only to an array or null, so a value of another type is replaced by an
    // empty list first.
    if (!doc["channels"].isArray()) doc["channels"] = Json::Value(Json::arrayValue);
    doc["channels"].append(channel);
    return true;
  });
}

void handleRemoveGroupChannel(const Request& request, const Answer& answer) {
  changeGroupChannels(request, answer, [](Json::Value& doc, const std::string& channel) {
    // Unlike adding, this does not ask whether the channel's record exists, so a name left behind
    // by a vanished channel can still be taken off the list.
    doc["channels"] = jsonArrayWithout(doc["channels"], channel);
    return true;
  });
}

}  // namespace server
