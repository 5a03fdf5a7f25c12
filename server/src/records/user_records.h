// User documents (users/<name>.json) and the reads that answer, from the
// stored documents alone, who the users are and what anybody may read
// without a token.
#pragma once

#include <json/value.h>

#include <string>
#include <vector>

namespace server {

struct ServerState;

// The new user document: {"schema_version": 1, "name", "role", "groups": [],
// "channels" (for a publisher, or when the list is not empty),
// "display_name" and "email" (when not empty), "service": true (service
// accounts only), "created_at"}.
struct NewUser {
  std::string name;
  std::string role = "member";
  std::vector<std::string> channels;
  std::string displayName;
  std::string email;
  bool service = false;
};
Json::Value newUserDocument(const NewUser& user);

// Creates users/<name>.json unless it already exists. An existing document
// is returned in user unchanged and nothing is written. False when a new
// document could not be written (user then still holds the document that
// was meant). Callers check the name, role and channel names first.
bool createUser(ServerState& state, const NewUser& fields, Json::Value* user = nullptr);

// Whether some user document has the role "admin" (disabled users included).
bool adminExists(ServerState& state);
bool isServiceAccount(const Json::Value& user);
// The recovery account is the user named exactly "admin".
bool isRecoveryAccount(const std::string& name);

// The channels a user receives: its "follows", then the "channels" of each of
// its groups in the order of "groups", each name once.
Json::Value userVisibleChannels(ServerState& state, const Json::Value& user);

// Names of the channels whose current build is id, in listing order.
std::vector<std::string> channelsOnBuild(ServerState& state, const std::string& id);
bool isBuildDisabled(ServerState& state, const std::string& id);
// Whether a channel is public, and whether a build is the current build of a
// public channel: what may be read without a token.
bool isPublicChannel(ServerState& state, const std::string& name);
bool isBuildOnPublicChannel(ServerState& state, const std::string& id);

}  // namespace server
