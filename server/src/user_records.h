// User documents (users/<name>.json) and the read helpers that answer, from
// the stored documents alone, who the users are and what anybody may read
// without a token.
#pragma once

#include <json/value.h>

#include <string>
#include <vector>

namespace server {

// Creates users/<name>.json unless it already loads: {"schema_version": 1,
// "name", "role", "groups": [], "channels" (for a publisher, or when the list
// is not empty), "display_name" and "email" (when not empty), "service": true
// (service accounts only), "created_at"}. An existing document is returned
// in user unchanged and nothing is written. False when a new document could
// not be written (user then still holds the document that was meant).
// Callers check the name, role and channel names first.
bool createUser(const std::string& name, const std::string& role,
                const std::vector<std::string>& channels, const std::string& displayName,
                const std::string& email, bool service, Json::Value* user = nullptr);

// Whether some user document has the role "admin" (disabled users included).
bool adminExists();
bool isServiceAccount(const Json::Value& user);
// The recovery account is the user named exactly "admin".
bool isRecoveryAccount(const std::string& name);

// The channels a user receives: its "follows", then the "channels" of each of
// its groups in the order of "groups", each name once.
Json::Value userVisibleChannels(const Json::Value& user);

// Names of the channels whose current build is id, in listing order.
std::vector<std::string> channelsOnBuild(const std::string& id);
bool isBuildDisabled(const std::string& id);
bool isPublicChannel(const std::string& name);
bool isBuildOnPublicChannel(const std::string& id);

// Whether a GET of this path may be served without a token: a public
// channel's pointer, and the manifest and files of a build that a public
// channel currently points at.
bool isAnonymousReadable(const std::string& path);

}  // namespace server
