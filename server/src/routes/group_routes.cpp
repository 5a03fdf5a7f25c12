#include "routes/group_routes.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>

#include "records/api_records.h"
#include "records/channel_records.h"
#include "records/group_records.h"
#include "records/invite_records.h"
#include "records/user_records.h"
#include "routes/route_support.h"
#include "server_state.h"
#include "store/text_rules.h"

namespace server {

namespace {

// The frame of the routes that change a group's channels: group and
// ?channel= checked, the group's record changed under its document's lock
// by edit, which returns a refusal or nothing to store the group.
template <typename EditGroup>
Response changeGroupChannels(ServerState& state, const Request& request, EditGroup edit) {
  const std::string name = request.param("name");
  if (!isValidName(name)) return jsonError(400, "invalid group name");
  const std::string channel = request.query("channel");
  if (!isValidName(channel)) return jsonError(400, "missing or invalid ?channel= parameter");
  return changeRecordAndAnswer(state.docs, state.paths.group(name), "group not found",
                               "could not update group", parseGroupRecord, writeGroupRecord,
                               [&](GroupRecord& group) { return edit(group.channels, channel); });
}

}  // namespace

Response handleListGroups(ServerState& state, const Request&) {
  // Memberships live on the users: one walk of the users gives the members
  // of every group, each user at most once per group, in listing order.
  std::map<std::string, Json::Value> members;
  const std::shared_ptr<const std::vector<fs::path>> users =
      state.docs.listShared(state.paths.users());
  for (const fs::path& path : *users) {
    std::shared_ptr<const Json::Value> doc = state.docs.loadShared(path);
    UserRecord user;
    std::string error;
    if (!doc || !parseUserRecord(*doc, user, error) || !user.groups) continue;
    std::vector<std::string> seen;
    for (const std::string& group : *user.groups) {
      if (std::find(seen.begin(), seen.end(), group) != seen.end()) continue;
      seen.push_back(group);
      Json::Value& list = members[group];
      if (list.isNull()) list = Json::Value(Json::arrayValue);
      list.append(user.name);
    }
  }
  Json::Value items(Json::arrayValue);
  const std::shared_ptr<const std::vector<fs::path>> groups =
      state.docs.listShared(state.paths.groups());
  for (const fs::path& path : *groups) {
    const StoredDocument stored = state.docs.read(path);
    GroupRecord group;
    std::string error;
    if (!stored.doc || !parseGroupRecord(*stored.doc, group, error)) continue;
    auto found = members.find(group.name);
    Json::Value entry = groupListEntry(
        group, found == members.end() ? Json::Value(Json::arrayValue) : found->second);
    // The version a deletion of the group may name in If-Match.
    entry["etag"] = stored.version;
    items.append(std::move(entry));
  }
  return jsonResponse(listRecord("groups", std::move(items)));
}

Response handleCreateGroup(ServerState& state, const Request& request) {
  const std::string name = request.param("name");
  if (!isValidName(name)) return jsonError(400, "invalid group name");
  GroupRecord group;
  group.name = name;
  group.createdAt = isoTimeNow();
  Json::Value doc;
  writeGroupRecord(group, doc);
  // While an earlier group of this name is being removed, its members are
  // still dropping the name: a new group would lose the members given to it.
  // Removals begin under the store lock.
  auto store = state.docs.lockStore();
  if (removalUnderWay(state.paths.groups(), name)) {
    return jsonError(409, "group '" + name + "' is still being deleted");
  }
  return createAndAnswer(state.docs, state.paths.group(name), doc, isGroupDocument,
                         "group already exists",
                         "could not create group");
}

namespace {

// The rest of a group's removal once its document is gone: pending invites
// and members drop the name, then the removal mark goes. The count of
// members changed; or, when a member or an invite could not be read (or
// written), that problem: it may still hold the name, so the mark stays
// and the name is refused until a removal ends whole (the next deletion, or
// the next start).
struct GroupRemoval {
  int removedFrom = 0;
  std::string problem;
};
GroupRemoval finishGroupRemoval(ServerState& state, const std::string& name) {
  GroupRemoval removal;
  const Dropped invites = dropFromRecords(
      state.docs, state.paths.invites(), parseInviteGroups, writeInviteGroups,
      [&](InviteGroups& invite) {
        const auto before = invite.groups.size();
        std::erase(invite.groups, name);
        return invite.groups.size() != before;
      },
      kSecretFileMode);
  const Dropped users =
      dropFromRecords(state.docs, state.paths.users(), parseUserRecord, writeUserRecord,
                      [&](UserRecord& user) { return removeFromList(user.groups, name); });
  removal.removedFrom = users.changed;
  removal.problem = users.problem.empty() ? invites.problem : users.problem;
  if (removal.problem.empty() && !removeFile(removalMark(state.paths.groups(), name))) {
    removal.problem = "could not delete group";
  }
  return removal;
}

// The first record that may hold a group's name and cannot be read.
std::string unreadableGroupHolder(ServerState& state) {
  std::string problem = firstUnreadableRecord(state.docs, state.paths.users(), parseUserRecord);
  if (problem.empty()) {
    problem = firstUnreadableRecord(state.docs, state.paths.invites(), parseInviteGroups);
  }
  return problem;
}

}  // namespace

Response handleDeleteGroup(ServerState& state, const Request& request) {
  const std::string name = request.param("name");
  if (!isValidName(name)) return jsonError(400, "invalid group name");
  // A member that cannot be read may hold the name: the group stays until
  // it can be read, so that a later group of the name never inherits it.
  if (std::string problem = unreadableGroupHolder(state); !problem.empty()) {
    return jsonError(500, problem);
  }
  // Once the group is gone its members are changed one by one, without the
  // store lock.
  RecordRemoval removal{state.paths.groups(),     name,
                        "group not found",        "could not delete group",
                        "group '" + name + "'",   ifMatch(request),
                        readsAs(parseGroupRecord)};
  if (auto refusal = beginRemoval(state.docs, removal)) return *refusal;
  const GroupRemoval removed = finishGroupRemoval(state, name);
  if (!removed.problem.empty()) return jsonError(500, removed.problem);
  Json::Value result(Json::objectValue);
  result["deleted"] = name;
  result["removed_from_users"] = removed.removedFrom;
  return jsonResponse(result);
}

void resumeGroupRemovals(ServerState& state) {
  for (const std::string& name : marksIn(state.paths.groups())) {
    state.storeWork.run([&state, name] {
      // A record that cannot be read keeps the removal waiting: told once,
      // here; the next deletion of the name finishes it.
      const GroupRemoval removal = finishGroupRemoval(state, name);
      if (!removal.problem.empty()) {
        std::fprintf(stderr, "quillbeckd: the deletion of group '%s' waits: %s\n", name.c_str(),
                     removal.problem.c_str());
      }
    });
  }
}

Response handleAddGroupChannel(ServerState& state, const Request& request) {
  // Serialised with the channel's deletion, as a follow is.
  auto store = state.docs.lockStore();
  return changeGroupChannels(
      state, request,
      [&](std::vector<std::string>& channels,
          const std::string& channel) -> std::optional<Response> {
        if (auto missing = namedRecord(state.docs, state.paths.channel(channel), parseChannelRecord,
                                       "channel does not exist - create it first")) {
          return missing;
        }
        if (std::find(channels.begin(), channels.end(), channel) == channels.end()) {
          channels.push_back(channel);
        }
        return std::nullopt;
      });
}

Response handleRemoveGroupChannel(ServerState& state, const Request& request) {
  return changeGroupChannels(
      state, request,
      [](std::vector<std::string>& channels,
         const std::string& channel) -> std::optional<Response> {
        channels.erase(std::remove(channels.begin(), channels.end(), channel), channels.end());
        return std::nullopt;
      });
}

}  // namespace server
