// The single-sign-on routes: the provider settings, the role mapping, and
// the sign-in flow of a client (start, the provider's callback, the handoff
// of the new token to the client). Each may wait on the identity provider,
// so each answers through the callback, from the network pool when it waits.
#pragma once

#include "exchange/http_types.h"

namespace server {

struct ServerState;

void handleGetSsoConfig(ServerState& state, const Request& request, const Answer& answer);
void handleGetSsoMapping(ServerState& state, const Request& request, const Answer& answer);
void handleSetSsoMapping(ServerState& state, const Request& request, const Answer& answer);
void handleSetSsoConfig(ServerState& state, const Request& request, const Answer& answer);
void handleForgetSsoConfig(ServerState& state, const Request& request, const Answer& answer);
void handleSsoConfigTest(ServerState& state, const Request& request, const Answer& answer);
void handleSsoStatus(ServerState& state, const Request& request, const Answer& answer);
void handleSsoStart(ServerState& state, const Request& request, const Answer& answer);
void handleSsoCallback(ServerState& state, const Request& request, const Answer& answer);
void handleSsoHandoff(ServerState& state, const Request& request, const Answer& answer);

}  // namespace server
