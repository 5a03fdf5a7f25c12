// The single-sign-on routes: the provider settings, the role mapping, and
// the sign-in flow of a client (start, the provider's callback, the handoff
// of the new token to the client).
#pragma once

#include "http/http_types.h"

namespace server {

struct ServerState;

Response handleGetSsoConfig(ServerState& state, const Request& request);
Response handleGetSsoMapping(ServerState& state, const Request& request);
Response handleSetSsoMapping(ServerState& state, const Request& request);
Response handleSetSsoConfig(ServerState& state, const Request& request);
Response handleForgetSsoConfig(ServerState& state, const Request& request);
Response handleSsoConfigTest(ServerState& state, const Request& request);
Response handleSsoStatus(ServerState& state, const Request& request);
Response handleSsoStart(ServerState& state, const Request& request);
Response handleSsoCallback(ServerState& state, const Request& request);
Response handleSsoHandoff(ServerState& state, const Request& request);

}  // namespace server
