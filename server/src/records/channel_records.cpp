/*
 * Turns channel documents into ChannelRecord values and back. Parsing fills a local record and
 * moves it out once every member has passed, so a failure leaves the caller's record as it was.
 * Writing updates a document in place. The accessors and channelIdentity supply fallbacks without
 * storing them, so an absent member stays absent through a read and a write.
 */
#include "records/channel_records.h"

#include "records/record_members.h"
#include "records/tokens.h"

namespace server {

namespace {

bool readLaunchTargets(const Json::Value& doc, std::optional<std::vector<LaunchTarget>>& targets,
                       std::string& error) {
  const Json::Value& value = member(doc, "launch_targets");
  if (value.isNull()) return true;
  // The reason is set up front so that every early return below carries it; success clears it
  // again.
  error = "channel launch_targets must be a list of launch targets";
  if (!value.isArray()) return false;
  // From here the list counts as set even if it stays empty, so a stored [] is written back as []
  // and not removed. A later bad item leaves it half filled, which parseChannelRecord drops with
  // its local record.
  targets.emplace();
  for (const Json::Value& item : value) {
    if (!item.isObject()) return false;
    // On a const value, operator[] gives null for a missing key, and null fails the type tests, so
    // all four members are required.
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

}  // namespace

const std::string& ChannelRecord::engineName() const {
  // The default is static because the method returns a reference, which would dangle with a plain
  // local.
  static const std::string kDefault = "wendle";
  return engine ? *engine : kDefault;
}

const std::string& ChannelRecord::currentBuild() const {
  static const std::string kNone;
  return build ? *build : kNone;
}

std::string channelIdentity(const ChannelRecord& channel) {
  // The prefixes keep an id and a time of the same text apart. The id wins when both are present.
  if (channel.creationId) return "creation_id:" + *channel.creationId;
  return "created_at:" + channel.createdAt.value_or("");
}

std::string newChannelId() { return randomString(16); }

bool parseChannelRecord(const Json::Value& doc, ChannelRecord& channel, std::string& error) {
  if (!doc.isObject()) {
    error = "channel document is not an object";
    return false;
  }
  ChannelRecord read;
  // The chain stops at the first member that fails, so error names that one.
  if (!readOptionalText(doc, "channel", "creation_id", read.creationId, error) ||
      !readOptionalText(doc, "channel", "engine", read.engine, error) ||
      !readOptionalText(doc, "channel", "build", read.build, error) ||
      !readOptionalText(doc, "channel", "created_at", read.createdAt, error) ||
      !readOptionalText(doc, "channel", "promoted_at", read.promotedAt, error) ||
      !readLaunchTargets(doc, read.launchTargets, error)) {
    return false;
  }
  if (!readOptionalFlag(doc, "channel", "public", read.isPublic, error)) return false;
  channel = std::move(read);
  return true;
}

// Shared by writeChannelRecord and channelInfo: a change of shape here alters both the stored
// document and the API answer.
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
  // Setting a key on an array or text would throw, so such a doc is replaced by an empty object,
  // losing what it held.
  if (!doc.isObject()) doc = Json::Value(Json::objectValue);
  doc["schema_version"] = 1;
  writeOptional(doc, "creation_id", channel.creationId);
  writeOptional(doc, "engine", channel.engine);
  writeOptional(doc, "build", channel.build);
  writeOptional(doc, "created_at", channel.createdAt);
  writeOptional(doc, "promoted_at", channel.promotedAt);
  writeOptional(doc, "public", channel.isPublic);
  if (channel.launchTargets) {
    doc["launch_targets"] = launchTargetList(*channel.launchTargets);
  } else {
    doc.removeMember("launch_targets");
  }
}

}  // namespace server
