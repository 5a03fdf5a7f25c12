// The build storage settings of the server: read, set, forget and test the
// bucket that Varn channels use.
#pragma once

#include "http/http_types.h"

namespace server {

struct ServerState;

Response handleGetStorage(ServerState& state, const Request& request);
Response handleSetStorage(ServerState& state, const Request& request);
Response handleForgetStorage(ServerState& state, const Request& request);
Response handleTestStorage(ServerState& state, const Request& request);

}  // namespace server
