// Channels: list, read, create, delete, promote, public flag, launch targets.
#pragma once

#include "exchange/http_types.h"

namespace server {

struct ServerState;

Response handleListChannels(ServerState& state, const Request& request);
Response handleCreateChannel(ServerState& state, const Request& request);
Response handleDeleteChannel(ServerState& state, const Request& request);
Response handlePromote(ServerState& state, const Request& request);
Response handleSetChannelPublic(ServerState& state, const Request& request);
Response handleSetLaunchTargets(ServerState& state, const Request& request);
Response handleGetChannel(ServerState& state, const Request& request);

// Finishes, on the store workers, the removals of channels that a server
// stopped half-way: the last groups and followers drop the names, and the
// names can be created again once that is done.
void resumeChannelRemovals(ServerState& state);

}  // namespace server
