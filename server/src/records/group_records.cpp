/*
 * Converts group documents to GroupRecord and back, with the same rule as for channels: a failed
 * parse leaves the caller's group untouched, and a write changes the given document in place.
 */
#include "records/group_records.h"

#include "store/text_rules.h"

namespace server {

bool parseGroupRecord(const Json::Value& doc, GroupRecord& group, std::string& error) {
  if (!doc.isObject()) {
    error = "group document is not an object";
    return false;
  }
  GroupRecord read;
  read.name = asText(member(doc, "name"));
  read.createdAt = asText(member(doc, "created_at"));
  const Json::Value& channels = member(doc, "channels");
  if (!channels.isNull() && !channels.isArray()) {
    error = "group channels must be a list of names";
    return false;
  }
  // Iterating null runs no rounds, so absent channels give an empty list. One entry that is not
  // text fails the whole group, whereas parseInviteGroups skips such entries.
  for (const Json::Value& channel : channels) {
    if (!channel.isString()) {
      error = "group channels must be a list of names";
      return false;
    }
    read.channels.push_back(channel.asString());
  }
  const Json::Value& managed = member(doc, "sso_managed");
  // Left unset when absent, so that writeGroupRecord removes the member instead of storing false.
  if (!managed.isNull()) read.ssoManaged = asFlag(managed);
  group = std::move(read);
  return true;
}

void writeGroupRecord(const GroupRecord& group, Json::Value& doc) {
  if (!doc.isObject()) doc = Json::Value(Json::objectValue);
  doc["schema_version"] = 1;
  doc["name"] = group.name;
  // Built afresh, so channels dropped from the record also leave the document, and no channels
  // give [].
  Json::Value channels(Json::arrayValue);
  for (const std::string& channel : group.channels) channels.append(channel);
  doc["channels"] = std::move(channels);
  doc["created_at"] = group.createdAt;
  if (group.ssoManaged) {
    doc["sso_managed"] = *group.ssoManaged;
  } else {
    doc.removeMember("sso_managed");
  }
}

}  // namespace server
