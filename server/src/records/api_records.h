// The JSON records that the API answers, built from the stored documents.
// Fields copied from a record are written as stored; a field the document
// lacks is then null.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

#include "records/channel_records.h"
#include "records/group_records.h"
#include "records/user_records.h"

namespace server {

// {"schema_version": 1, key: items}: ChannelList, BuildList, UserList,
// GroupList, InviteList ("invites") and AccessRequestList ("requests").
Json::Value listRecord(const char* key, Json::Value items);

// Me: name, role and groups copied from the user document, and the channels
// the user receives (userVisibleChannels).
Json::Value meRecord(const UserRecord& user, Json::Value channels);

// One entry of the user listing; every field is present.
Json::Value userListEntry(const UserRecord& user);

// One entry of the group listing, from the group's record, with the names of
// its members.
Json::Value groupListEntry(const GroupRecord& group, const Json::Value& members);

// ChannelInfo of a channel; manifest is the current build's
// manifest when it could be read, else null.
Json::Value channelInfo(const std::string& name, const ChannelRecord& channel,
                        const Json::Value* manifest);

// BuildSummary of a finalised build.
Json::Value buildSummary(const std::string& id, const Json::Value& manifest, bool disabled,
                         const std::vector<std::string>& channels);

// InviteInfo of an invite document (never the code); now in seconds since 1970.
Json::Value inviteInfo(const Json::Value& invite, std::int64_t now);

// AccessRequest of a request document.
Json::Value accessRequestEntry(const Json::Value& request, bool userExists);

// Redeemed: a new token handed to a client, with the user it belongs to and
// the channels that user receives.
Json::Value redeemedRecord(const std::string& token, const std::string& tokenName,
                           const UserRecord& user, Json::Value channels);

// {"name": "quillbeckd", "version": ..., "schema_version": 1}
Json::Value versionRecord();

}  // namespace server
