// Group documents (groups/<name>.json): {"schema_version": 1, "name",
// "channels": [channel names], "created_at", and "sso_managed" when sign-in
// set it}. Memberships are kept on the users, not here.
#pragma once

#include <json/value.h>

#include <optional>
#include <string>
#include <vector>

namespace server {

struct GroupRecord {
  std::string name;
  std::vector<std::string> channels;  // in the stored order, each once
  std::string createdAt;
  std::optional<bool> ssoManaged;  // absent until sign-in marks the group
};

// Reads a stored group; false with the reason when doc is not an object or
// "channels" is neither absent nor a list of names.
bool parseGroupRecord(const Json::Value& doc, GroupRecord& group, std::string& error);

// Writes the record's members into doc (an object), with schema_version 1;
// members the record does not know are kept.
void writeGroupRecord(const GroupRecord& group, Json::Value& doc);

}  // namespace server
