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

// Finishes, on the store workers, the removals of groups that a server
// stopped half-way: their last members drop the names, and the names can be
// created again once that is done.
void resumeGroupRemovals(ServerState& state);

}  // namespace server
