// Groups and the channels they give their members.
#pragma once

#include "exchange/http_types.h"

namespace server {

struct ServerState;

Response handleListGroups(ServerState& state, const Request& request);
Response handleCreateGroup(ServerState& state, const Request& request);
Response handleDeleteGroup(ServerState& state, const Request& request);
Response handleAddGroupChannel(ServerState& state, const Request& request);
Response handleRemoveGroupChannel(ServerState& state, const Request& request);

}  // namespace server
