/*
 * Passes each single-sign-on route on to the SigninService that the server state owns, with the
 * request and the answer callback unchanged. Nothing is checked or answered here, so permission
 * checks and replies are up to the service. The handlers use state.signin without testing it,
 * because the state's constructor makes it before a handler can be given the state.
 */
#include "sso/signin_routes.h"

#include "server_state.h"
#include "sso/routes.h"

namespace server {

// The service's method has the same name; going through state.signin reaches it and not this
// function.
void handleGetSsoConfig(ServerState& state, const Request& request, const Answer& answer) {
  state.signin->handleGetSsoConfig(request, answer);
}
void handleGetSsoMapping(ServerState& state, const Request& request, const Answer& answer) {
  state.signin->handleGetSsoMapping(request, answer);
}
void handleSetSsoMapping(ServerState& state, const Request& request, const Answer& answer) {
  state.signin->handleSetSsoMapping(request, answer);
}
void handleSetSsoConfig(ServerState& state, const Request& request, const Answer& answer) {
  state.signin->handleSetSsoConfig(request, answer);
}
void handleForgetSsoConfig(ServerState& state, const Request& request, const Answer& answer) {
  state.signin->handleForgetSsoConfig(request, answer);
}
void handleSsoConfigTest(ServerState& state, const Request& request, const Answer& answer) {
  state.signin->handleSsoConfigTest(request, answer);
}
void handleSsoStatus(ServerState& state, const Request& request, const Answer& answer) {
  state.signin->handleSsoStatus(request, answer);
}
void handleSsoStart(ServerState& state, const Request& request, const Answer& answer) {
  state.signin->handleSsoStart(request, answer);
}
void handleSsoCallback(ServerState& state, const Request& request, const Answer& answer) {
  state.signin->handleSsoCallback(request, answer);
}
void handleSsoHandoff(ServerState& state, const Request& request, const Answer& answer) {
  state.signin->handleSsoHandoff(request, answer);
}

}  // namespace server
