// Invite documents (invites/<hash of the code>.json): made by the invite
// route, by an approved access request and by the offline "invite create".
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

namespace server {

struct ServerState;

struct NewInvite {
  std::string user;
  Json::Value groups{Json::arrayValue};  // names of existing groups
  std::int64_t validitySeconds = 7 * 86400;
  std::string displayName;  // stored when not empty
  std::string email;        // stored when not empty
};

// Stores a new invite with a fresh code and id, valid from now for the
// given time, and puts its InviteCreated record (with the code, shown only
// this once) in result. False when the document could not be written.
bool createInvite(ServerState& state, const NewInvite& invite, Json::Value& result);

// The groups a stored invite gives: what a group's removal takes out of a
// pending invite. The rest of the document is kept as it is.
struct InviteGroups {
  std::vector<std::string> groups;  // names; entries that are not text are dropped
};

// Reads the "groups" array of an invite document (missing: none). False for
// a document that is not an object or whose "groups" is not an array.
bool parseInviteGroups(const Json::Value& doc, InviteGroups& invite, std::string& error);
// Puts the groups back into the invite document.
void writeInviteGroups(const InviteGroups& invite, Json::Value& doc);

}  // namespace server
