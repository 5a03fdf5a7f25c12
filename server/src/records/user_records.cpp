#include "records/user_records.h"

#include "server_state.h"
#include "store/text_rules.h"

namespace server {

Json::Value newUserDocument(const NewUser& user) {
  Json::Value doc(Json::objectValue);
  doc["schema_version"] = 1;
  doc["name"] = user.name;
  doc["role"] = user.role;
  doc["groups"] = Json::Value(Json::arrayValue);
  if (user.role == "publisher" || !user.channels.empty()) {
    Json::Value list(Json::arrayValue);
    for (const std::string& channel : user.channels) list.append(channel);
    doc["channels"] = list;
  }
  if (!user.displayName.empty()) doc["display_name"] = user.displayName;
  if (!user.email.empty()) doc["email"] = user.email;
  if (user.service) doc["service"] = true;
  doc["created_at"] = isoTimeNow();
  return doc;
}

bool createUser(ServerState& state, const NewUser& fields, Json::Value* user) {
  const fs::path path = state.paths.user(fields.name);
  auto lock = state.docs.lockDocument(path);
  Json::Value doc;
  if (state.docs.load(path, doc)) {
    if (user) *user = std::move(doc);
    return true;
  }
  doc = newUserDocument(fields);
  bool stored = state.docs.put(path, doc);
  if (user) *user = std::move(doc);
  return stored;
}

bool adminExists(ServerState& state) {
  for (const fs::path& path : state.docs.list(state.paths.users())) {
    Json::Value doc;
    if (state.docs.load(path, doc) && asText(member(doc, "role")) == "admin") return true;
  }
  return false;
}

bool isServiceAccount(const Json::Value& user) { return asFlag(member(user, "service")); }

bool isRecoveryAccount(const std::string& name) { return name == "admin"; }

Json::Value userVisibleChannels(ServerState& state, const Json::Value& user) {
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
      if (!isValidName(group)) continue;
      Json::Value doc;
      if (!state.docs.load(state.paths.group(group), doc)) continue;
      const Json::Value& granted = member(doc, "channels");
      if (!granted.isArray()) continue;
      for (const Json::Value& channel : granted) {
        if (channel.isArray() || channel.isObject()) continue;
        if (!jsonArrayContains(channels, channel.asString())) channels.append(channel);
      }
    }
  }
  return channels;
}

std::vector<std::string> channelsOnBuild(ServerState& state, const std::string& id) {
  std::vector<std::string> names;
  for (const fs::path& path : state.docs.list(state.paths.channels())) {
    Json::Value doc;
    if (state.docs.load(path, doc) && asText(member(doc, "build")) == id) {
      names.push_back(path.stem().string());
    }
  }
  return names;
}

bool isBuildDisabled(ServerState& state, const std::string& id) {
  Json::Value doc;
  return state.docs.load(state.paths.buildState(id), doc) && asFlag(member(doc, "disabled"));
}

bool isPublicChannel(ServerState& state, const std::string& name) {
  if (!isValidName(name)) return false;
  Json::Value doc;
  return state.docs.load(state.paths.channel(name), doc) && asFlag(member(doc, "public"));
}

bool isBuildOnPublicChannel(ServerState& state, const std::string& id) {
  if (id.empty()) return false;
  for (const fs::path& path : state.docs.list(state.paths.channels())) {
    Json::Value doc;
    if (state.docs.load(path, doc) && asFlag(member(doc, "public")) &&
        asText(member(doc, "build")) == id) {
      return true;
    }
  }
  return false;
}

}  // namespace server
