// Invites: single-use codes minted for a user name and redeemed by a client
// for a token of its own. The code is kept only as its hash, which names the
// invite document invites/<hash>.json.
#pragma once

#include "exchange/http_types.h"

namespace server {

struct ServerState;

Response handleCreateInvite(ServerState& state, const Request& request);
Response handleListInvites(ServerState& state, const Request& request);
Response handleRevokeInvite(ServerState& state, const Request& request);
Response handleRedeemInvite(ServerState& state, const Request& request);

// A re-issue stores the new invite, then removes the one it replaces. When
// the server stopped between the two, the old invite is removed here, as the
// server starts: an invite that was replaced never opens an account.
void finishInviteReissues(ServerState& state);

}  // namespace server
