// GET /api/me: who the caller's token belongs to and which channels that
// user receives.
#pragma once

#include "exchange/http_types.h"

namespace server {

struct ServerState;

Response handleGetMe(ServerState& state, const Request& request);

}  // namespace server
