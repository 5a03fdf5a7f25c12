// Presigned sync descriptors of Varn channels for signed-in clients. The
// descriptor needs the channel's manifest from the bucket, so the route
// waits on the network: it answers from a thread of the server's network
// pool.
#pragma once

#include "exchange/http_types.h"

namespace server {

struct ServerState;

void handleVarnSync(ServerState& state, const Request& request, const Answer& answer);

}  // namespace server
