// Invite documents (invites/<hash of the code>.json): made by the invite
// route, by an approved access request and by the offline "invite create".
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>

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

}  // namespace server
