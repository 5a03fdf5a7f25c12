// The first-run claim of a fresh server with its PIN.
#pragma once

#include "exchange/http_types.h"

namespace server {

struct ServerState;

Response handleClaimStatus(ServerState& state, const Request& request);
Response handleClaim(ServerState& state, const Request& request);

}  // namespace server
