#include "records/user_records.h"

#include <algorithm>

#include "records/channel_records.h"
#include "records/group_records.h"
#include "server_state.h"
#include "store/text_rules.h"

namespace server {

namespace {

bool readText(const Json::Value& doc, const char* key, std::optional<std::string>& text,
              std::string& error) {
  const Json::Value& value = member(doc, key);
  if (value.isNull()) return true;
  if (!value.isString()) {
    error = std::string("user ") + key + " must be text";
    return false;
  }
  text = value.asString();
  return true;
}

bool readNames(const Json::Value& doc, const char* key,
               std::optional<std::vector<std::string>>& names, std::string& error) {
  const Json::Value& value = member(doc, key);
  if (value.isNull()) return true;
  if (!value.isArray()) {
    error = std::string("user ") + key + " must be a list of names";
    return false;
  }
  names.emplace();
  for (const Json::Value& item : value) {
    if (!item.isString()) {
      error = std::string("user ") + key + " must be a list of names";
      return false;
    }
    names->push_back(item.asString());
  }
  return true;
}

bool readFlag(const Json::Value& doc, const char* key, std::optional<bool>& flag,
              std::string& error) {
  const Json::Value& value = member(doc, key);
  if (value.isNull()) return true;
  if (!value.isBool() && !value.isNumeric()) {
    error = std::string("user ") + key + " must be true or false";
    return false;
  }
  flag = asFlag(value);
  return true;
}

template <typename T, typename Write>
void writeOptional(Json::Value& doc, const char* key, const std::optional<T>& value, Write write) {
  if (value) {
    doc[key] = write(*value);
  } else {
    doc.removeMember(key);
  }
}

Json::Value nameList(const std::vector<std::string>& names) {
  Json::Value list(Json::arrayValue);
  for (const std::string& name : names) list.append(name);
  return list;
}

}  // namespace

bool parseUserRecord(const Json::Value& doc, UserRecord& user, std::string& error) {
  if (!doc.isObject()) {
    error = "user document is not an object";
    return false;
  }
  UserRecord read;
  std::optional<std::string> name, role;
  if (!readText(doc, "name", name, error) || !readText(doc, "role", role, error) ||
      !readNames(doc, "groups", read.groups, error) ||
      !readNames(doc, "channels", read.channels, error) ||
      !readNames(doc, "follows", read.follows, error) ||
      !readFlag(doc, "disabled", read.disabled, error) ||
      !readFlag(doc, "service", read.service, error) || !readFlag(doc, "sso", read.sso, error) ||
      !readText(doc, "display_name", read.displayName, error) ||
      !readText(doc, "email", read.email, error) ||
      !readText(doc, "created_at", read.createdAt, error)) {
    return false;
  }
  read.name = name.value_or("");
  read.role = role.value_or("");
  user = std::move(read);
  return true;
}

void writeUserRecord(const UserRecord& user, Json::Value& doc) {
  if (!doc.isObject()) doc = Json::Value(Json::objectValue);
  auto same = [](const auto& value) { return Json::Value(value); };
  doc["schema_version"] = 1;
  doc["name"] = user.name;
  doc["role"] = user.role;
  writeOptional(doc, "groups", user.groups, nameList);
  writeOptional(doc, "channels", user.channels, nameList);
  writeOptional(doc, "follows", user.follows, nameList);
  writeOptional(doc, "disabled", user.disabled, same);
  writeOptional(doc, "service", user.service, same);
  writeOptional(doc, "sso", user.sso, same);
  writeOptional(doc, "display_name", user.displayName, same);
  writeOptional(doc, "email", user.email, same);
  writeOptional(doc, "created_at", user.createdAt, same);
}

bool addToList(std::optional<std::vector<std::string>>& list, const std::string& text) {
  if (!list) list.emplace();
  if (std::find(list->begin(), list->end(), text) != list->end()) return false;
  list->push_back(text);
  return true;
}

bool removeFromList(std::optional<std::vector<std::string>>& list, const std::string& text) {
  if (!list) return false;
  const auto kept = std::remove(list->begin(), list->end(), text);
  const bool removed = kept != list->end();
  list->erase(kept, list->end());
  return removed;
}

UserRecord newUserRecord(const NewUser& fields) {
  UserRecord user;
  user.name = fields.name;
  user.role = fields.role;
  user.groups.emplace();
  if (fields.role == "publisher" || !fields.channels.empty()) user.channels = fields.channels;
  if (!fields.displayName.empty()) user.displayName = fields.displayName;
  if (!fields.email.empty()) user.email = fields.email;
  if (fields.service) user.service = true;
  user.createdAt = isoTimeNow();
  return user;
}

Json::Value newUserDocument(const NewUser& fields) {
  Json::Value doc(Json::objectValue);
  writeUserRecord(newUserRecord(fields), doc);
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
    UserRecord user;
    std::string error;
    if (state.docs.load(path, doc) && parseUserRecord(doc, user, error) && user.isAdmin()) {
      return true;
    }
  }
  return false;
}

bool isServiceAccount(const UserRecord& user) { return user.isService(); }

bool isRecoveryAccount(const std::string& name) { return name == "admin"; }

Json::Value userVisibleChannels(ServerState& state, const UserRecord& user) {
  Json::Value channels(Json::arrayValue);
  auto add = [&channels](const std::string& channel) {
    if (!jsonArrayContains(channels, channel)) channels.append(channel);
  };
  if (user.follows) {
    for (const std::string& channel : *user.follows) add(channel);
  }
  if (user.groups) {
    for (const std::string& name : *user.groups) {
      if (!isValidName(name)) continue;
      Json::Value doc;
      GroupRecord group;
      std::string error;
      if (!state.docs.load(state.paths.group(name), doc) || !parseGroupRecord(doc, group, error)) {
        continue;
      }
      for (const std::string& channel : group.channels) add(channel);
    }
  }
  return channels;
}

namespace {

// The channel stored at path, when its document reads.
bool loadChannel(ServerState& state, const fs::path& path, ChannelRecord& channel) {
  Json::Value doc;
  std::string error;
  return state.docs.load(path, doc) && parseChannelRecord(doc, channel, error);
}

}  // namespace

std::vector<std::string> channelsOnBuild(ServerState& state, const std::string& id) {
  std::vector<std::string> names;
  for (const fs::path& path : state.docs.list(state.paths.channels())) {
    ChannelRecord channel;
    if (loadChannel(state, path, channel) && channel.currentBuild() == id) {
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
  ChannelRecord channel;
  return loadChannel(state, state.paths.channel(name), channel) && channel.publicChannel();
}

bool isBuildOnPublicChannel(ServerState& state, const std::string& id) {
  if (id.empty()) return false;
  for (const fs::path& path : state.docs.list(state.paths.channels())) {
    ChannelRecord channel;
    if (loadChannel(state, path, channel) && channel.publicChannel() &&
        channel.currentBuild() == id) {
      return true;
    }
  }
  return false;
}

}  // namespace server
