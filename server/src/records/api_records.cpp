/*
 * Most of these builders start from an empty object, fill it field by field and return it by
 * value; they keep no state and leave their inputs unchanged. Data comes either from parsed
 * records, whose optional members become null, a default or a missing key, or from raw documents
 * read through member(). The small list helpers decide which form an absent list takes. Records
 * that stand as a whole answer carry schema_version, while list entries leave it to listRecord,
 * which wraps the finished array.
 */
#include "records/api_records.h"

#include "daemon_options.h"
#include "records/user_records.h"
#include "store/text_rules.h"

namespace server {

namespace {

// Anything but an array, null included, becomes [], so the field can be iterated without a type
// check. The elements are not checked.
Json::Value arrayOrEmpty(const Json::Value& value) {
  return value.isArray() ? value : Json::Value(Json::arrayValue);
}

// The value starts as an arrayValue because a default Json::Value would stay null when an empty
// vector appends nothing.
Json::Value textArray(const std::vector<std::string>& items) {
  Json::Value array(Json::arrayValue);
  for (const std::string& item : items) array.append(item);
  return array;
}

// A list member as the document holds it: null when absent.
Json::Value storedList(const std::optional<std::vector<std::string>>& items) {
  return items ? textArray(*items) : Json::Value();
}

// Here an absent list and an empty one both give [], whereas storedList gives null for the first
// and [] for the second.
Json::Value listOrEmpty(const std::optional<std::vector<std::string>>& items) {
  return items ? textArray(*items) : Json::Value(Json::arrayValue);
}

}  // namespace

// items is taken by value and moved in, so a caller that moves its array avoids a copy. key is
// written last: a key of "schema_version" would replace the 1.
Json::Value listRecord(const char* key, Json::Value items) {
  Json::Value record(Json::objectValue);
  record["schema_version"] = 1;
  record[key] = std::move(items);
  return record;
}

Json::Value meRecord(const UserRecord& user, Json::Value channels) {
  Json::Value me(Json::objectValue);
  me["schema_version"] = 1;
  me["name"] = user.name;
  me["role"] = user.role;
  me["groups"] = storedList(user.groups);
  me["channels"] = std::move(channels);
  return me;
}

Json::Value userListEntry(const UserRecord& user) {
  Json::Value entry(Json::objectValue);
  entry["name"] = user.name;
  entry["role"] = user.role;
  // Null groups mean that the user document has no list, which differs from an empty one; channels
  // and follows below drop that difference.
  entry["groups"] = storedList(user.groups);
  entry["channels"] = listOrEmpty(user.channels);
  entry["follows"] = listOrEmpty(user.follows);
  entry["disabled"] = user.isDisabled();
  entry["service"] = user.isService();
  entry["sso"] = user.sso.value_or(false);
  entry["recovery"] = isRecoveryAccount(user);
  entry["display_name"] = user.displayName.value_or("");
  entry["email"] = user.email.value_or("");
  return entry;
}

// The caller gathers members, since GroupRecord holds no memberships.
Json::Value groupListEntry(const GroupRecord& group, const Json::Value& members) {
  Json::Value entry(Json::objectValue);
  entry["name"] = group.name;
  Json::Value channels(Json::arrayValue);
  for (const std::string& channel : group.channels) channels.append(channel);
  entry["channels"] = std::move(channels);
  entry["members"] = arrayOrEmpty(members);
  entry["sso_managed"] = group.ssoManaged.value_or(false);
  return entry;
}

Json::Value channelInfo(const std::string& name, const ChannelRecord& channel,
                        const Json::Value* manifest) {
  Json::Value info(Json::objectValue);
  info["channel"] = name;
  info["engine"] = channel.engineName();
  // An absent build is null, but a stored empty text stays "", so both can mean that nothing is
  // promoted.
  info["build"] = channel.build ? Json::Value(*channel.build) : Json::Value();
  info["promoted_at"] = channel.promotedAt.value_or("");
  info["public"] = channel.publicChannel();
  if (channel.launchTargets) info["launch_targets"] = launchTargetList(*channel.launchTargets);
  // With a null pointer or a manifest that is not an object, the three keys are left out
  // altogether; an object that lacks one of them gives that key as null.
  if (manifest && manifest->isObject()) {
    info["file_count"] = member(*manifest, "file_count");
    info["total_size"] = member(*manifest, "total_size");
    info["build_created_at"] = member(*manifest, "created_at");
  }
  return info;
}

// Unlike channelInfo, this takes the manifest by reference and writes its three fields
// unconditionally.
Json::Value buildSummary(const std::string& id, const Json::Value& manifest, bool disabled,
                         const std::vector<std::string>& channels) {
  Json::Value summary(Json::objectValue);
  summary["build"] = id;
  summary["created_at"] = member(manifest, "created_at");
  summary["file_count"] = member(manifest, "file_count");
  summary["total_size"] = member(manifest, "total_size");
  summary["disabled"] = disabled;
  summary["channels"] = textArray(channels);
  return summary;
}

Json::Value inviteInfo(const Json::Value& invite, std::int64_t now) {
  const Json::Value& epoch = member(invite, "expires_epoch");
  // The type is tested first because asInt64 throws on text. A missing or unusable epoch counts as
  // 0, so such an invite shows as expired at any present time.
  std::int64_t expires = epoch.isInt64() ? epoch.asInt64() : 0;
  Json::Value info(Json::objectValue);
  info["id"] = member(invite, "id");
  info["user"] = member(invite, "user");
  info["groups"] = member(invite, "groups");
  info["created_at"] = member(invite, "created_at");
  info["expires_at"] = formatIsoTime(expires);
  // The comparison is strict: with expires 1000, the invite is still open at now 1000 and expired
  // at 1001.
  info["expired"] = expires < now;
  // The isObject test comes first because isMember fails on a value such as an array or text. An
  // absent email or display_name leaves its key out instead of giving null.
  if (invite.isObject() && invite.isMember("email")) info["email"] = invite["email"];
  if (invite.isObject() && invite.isMember("display_name")) {
    info["display_name"] = invite["display_name"];
  }
  return info;
}

Json::Value accessRequestEntry(const Json::Value& request, bool userExists) {
  Json::Value entry(Json::objectValue);
  entry["id"] = member(request, "id");
  entry["name"] = member(request, "name");
  entry["email"] = member(request, "email");
  const Json::Value& message = member(request, "message");
  // Only null turns into ""; a message of another type passes through as stored.
  entry["message"] = message.isNull() ? Json::Value("") : message;
  entry["created_at"] = member(request, "created_at");
  entry["user_exists"] = userExists;
  return entry;
}

// The record holds the token itself, so the whole returned value has to be handled as a secret.
Json::Value redeemedRecord(const std::string& token, const std::string& tokenName,
                           const UserRecord& user, Json::Value channels) {
  Json::Value record(Json::objectValue);
  record["schema_version"] = 1;
  record["token"] = token;
  record["token_name"] = tokenName;
  record["user"] = user.name;
  record["role"] = user.role;
  record["groups"] = storedList(user.groups);
  record["channels"] = std::move(channels);
  return record;
}

Json::Value versionRecord() {
  Json::Value record(Json::objectValue);
  record["name"] = "quillbeckd";
  record["version"] = kVersion;
  record["schema_version"] = 1;
  return record;
}

}  // namespace server
