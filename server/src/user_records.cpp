/*
 * Stores new user documents and answers questions about users, channels and builds by reading the
 * store's documents. createUser is the one function here that writes; the others load what they
 * need on each call and keep nothing between calls. Documents that do not load are passed over, so
 * a damaged one counts as if it were absent. isAnonymousReadable ties the channel checks together:
 * it takes the name or id out of a request path and hands it to isPublicChannel or
 * isBuildOnPublicChannel.
 */
#include "user_records.h"

#include "store.h"

namespace server {

bool createUser(const std::string& name, const std::string& role,
                const std::vector<std::string>& channels, const std::string& displayName,
                const std::string& email, bool service, Json::Value* user) {
  const fs::path path = usersDir() / (name + ".json");
  // Held from the load to the write, so that two creations of one name cannot both find no
  // document and overwrite each other.
  auto lock = lockDocument(path);
  Json::Value doc;
  if (loadJsonFile(path, doc)) {
    if (user) *user = std::move(doc);
    return true;
  }
  doc = Json::Value(Json::objectValue);
  doc["schema_version"] = 1;
  doc["name"] = name;
  doc["role"] = role;
  doc["groups"] = Json::Value(Json::arrayValue);
  // A publisher gets the member even when the list is empty: role "publisher" with no channels
  // stores "channels": [], while a "member" with none has no such member.
  if (role == "publisher" || !channels.empty()) {
    Json::Value list(Json::arrayValue);
    for (const std::string& channel : channels) list.append(channel);
    doc["channels"] = list;
  }
  if (!displayName.empty()) doc["display_name"] = displayName;
  if (!email.empty()) doc["email"] = email;
  if (service) doc["service"] = true;
  doc["created_at"] = isoTimeNow();
  bool stored = writeJsonFile(path, doc);
  if (user) *user = std::move(doc);
  return stored;
}

bool adminExists() {
  for (const fs::path& path : listRecords(usersDir())) {
    Json::Value doc;
    if (loadJsonFile(path, doc) && asText(member(doc, "role")) == "admin") return true;
  }
  return false;
}

bool isServiceAccount(const Json::Value& user) { return asFlag(member(user, "service")); }

bool isRecoveryAccount(const std::string& name) { return name == "admin"; }

// Follows ["a", "b"] and one group granting ["b", "c"] give ["a", "b", "c"]: each name is checked
// against the result so far before it is added.
Json::Value userVisibleChannels(const Json::Value& user) {
  Json::Value channels(Json::arrayValue);
  const Json::Value& follows = member(user, "follows");
  if (follows.isArray()) {
    for (const Json::Value& item : follows) {
      if (item.isString() && !jsonArrayContains(channels, item.asString())) channels.append(item);
    }
  }
  const Json::Value& groups = member(user, "groups");
  if (groups.isArray()) {
    for (const Json::Value& item : groups) {
      std::string group = asText(item);
      // The group name becomes part of a file path below, so an invalid one is skipped before the
      // path is built.
      if (!isValidName(group)) continue;
      Json::Value doc;
      if (!loadJsonFile(groupsDir() / (group + ".json"), doc)) continue;
      const Json::Value& granted = member(doc, "channels");
      if (!granted.isArray()) continue;
      for (const Json::Value& channel : granted) {
        // asString cannot convert arrays or objects and would throw on them.
        if (channel.isArray() || channel.isObject()) continue;
        if (!jsonArrayContains(channels, channel.asString())) channels.append(channel);
      }
    }
  }
  return channels;
}

std::vector<std::string> channelsOnBuild(const std::string& id) {
  std::vector<std::string> names;
  for (const fs::path& path : listRecords(channelsDir())) {
    Json::Value doc;
    if (loadJsonFile(path, doc) && asText(member(doc, "build")) == id) {
      // The name is the file's stem, not a member of the document: beta.json gives "beta".
      names.push_back(path.stem().string());
    }
  }
  return names;
}

bool isBuildDisabled(const std::string& id) {
  Json::Value state;
  // A build without a state document counts as enabled.
  return loadJsonFile(buildStatePath(id), state) && asFlag(member(state, "disabled"));
}

bool isPublicChannel(const std::string& name) {
  if (!isValidName(name)) return false;
  Json::Value doc;
  return loadJsonFile(channelPath(name), doc) && asFlag(member(doc, "public"));
}

bool isBuildOnPublicChannel(const std::string& id) {
  // An empty id would otherwise equal the empty text read from a public channel that has no build.
  if (id.empty()) return false;
  for (const fs::path& path : listRecords(channelsDir())) {
    Json::Value doc;
    if (loadJsonFile(path, doc) && asFlag(member(doc, "public")) &&
        asText(member(doc, "build")) == id) {
      return true;
    }
  }
  return false;
}

bool isAnonymousReadable(const std::string& path) {
  std::string segment;
  if (matchSegmentRoute(path, "/api/channels/", "", &segment)) return isPublicChannel(segment);
  // Both shapes of build path leave the build id in segment, so one check serves the manifest and
  // the files. A path that matches none of the routes falls through to false and needs a token.
  if (matchSegmentRoute(path, "/api/builds/", "/files", &segment) ||
      matchSegmentRoute(path, "/api/builds/", "", &segment)) {
    return isBuildOnPublicChannel(segment);
  }
  return false;
}

}  // namespace server
