#include "records/channel_records.h"

#include "store/text_rules.h"

namespace server {

namespace {

bool readText(const Json::Value& doc, const char* key, std::optional<std::string>& text,
              std::string& error) {
  const Json::Value& value = member(doc, key);
  if (value.isNull()) return true;
  if (!value.isString()) {
    error = std::string("channel ") + key + " must be text";
    return false;
  }
  text = value.asString();
  return true;
}

bool readLaunchTargets(const Json::Value& doc, std::optional<std::vector<LaunchTarget>>& targets,
                       std::string& error) {
  const Json::Value& value = member(doc, "launch_targets");
  if (value.isNull()) return true;
  error = "channel launch_targets must be a list of launch targets";
  if (!value.isArray()) return false;
  targets.emplace();
  for (const Json::Value& item : value) {
    if (!item.isObject()) return false;
    const Json::Value& label = item["label"];
    const Json::Value& exe = item["exe"];
    const Json::Value& args = item["args"];
    const Json::Value& primary = item["primary"];
    if (!label.isString() || !exe.isString() || !args.isString() || !primary.isBool()) {
      return false;
    }
    targets->push_back({label.asString(), exe.asString(), args.asString(), primary.asBool()});
  }
  error.clear();
  return true;
}

void writeText(Json::Value& doc, const char* key, const std::optional<std::string>& text) {
  if (text) {
    doc[key] = *text;
  } else {
    doc.removeMember(key);
  }
}

}  // namespace

const std::string& ChannelRecord::engineName() const {
  static const std::string kDefault = "wendle";
  return engine ? *engine : kDefault;
}

const std::string& ChannelRecord::currentBuild() const {
  static const std::string kNone;
  return build ? *build : kNone;
}

bool parseChannelRecord(const Json::Value& doc, ChannelRecord& channel, std::string& error) {
  if (!doc.isObject()) {
    error = "channel document is not an object";
    return false;
  }
  ChannelRecord read;
  if (!readText(doc, "engine", read.engine, error) || !readText(doc, "build", read.build, error) ||
      !readText(doc, "created_at", read.createdAt, error) ||
      !readText(doc, "promoted_at", read.promotedAt, error) ||
      !readLaunchTargets(doc, read.launchTargets, error)) {
    return false;
  }
  const Json::Value& flag = member(doc, "public");
  if (!flag.isNull()) {
    if (!flag.isBool() && !flag.isNumeric()) {
      error = "channel public must be true or false";
      return false;
    }
    read.isPublic = asFlag(flag);
  }
  channel = std::move(read);
  return true;
}

Json::Value launchTargetList(const std::vector<LaunchTarget>& targets) {
  Json::Value list(Json::arrayValue);
  for (const LaunchTarget& target : targets) {
    Json::Value item(Json::objectValue);
    item["label"] = target.label;
    item["exe"] = target.exe;
    item["args"] = target.args;
    item["primary"] = target.primary;
    list.append(std::move(item));
  }
  return list;
}

void writeChannelRecord(const ChannelRecord& channel, Json::Value& doc) {
  if (!doc.isObject()) doc = Json::Value(Json::objectValue);
  doc["schema_version"] = 1;
  writeText(doc, "engine", channel.engine);
  writeText(doc, "build", channel.build);
  writeText(doc, "created_at", channel.createdAt);
  writeText(doc, "promoted_at", channel.promotedAt);
  if (channel.isPublic) {
    doc["public"] = *channel.isPublic;
  } else {
    doc.removeMember("public");
  }
  if (channel.launchTargets) {
    doc["launch_targets"] = launchTargetList(*channel.launchTargets);
  } else {
    doc.removeMember("launch_targets");
  }
}

}  // namespace server
