#include "sso/signin_routes.h"

#include "server_state.h"
#include "sso/store_adapter.h"

namespace server {

namespace {

void serve(ServerState& state, sso::SigninHandler handler, const Request& request,
           const Answer& answer) {
  sso::serveSigninRoute(*state.signin, handler, request, answer);
}

}  // namespace

void handleGetSsoConfig(ServerState& state, const Request& request, const Answer& answer) {
  serve(state, &sso::SigninService::handleGetSsoConfig, request, answer);
}
void handleGetSsoMapping(ServerState& state, const Request& request, const Answer& answer) {
  serve(state, &sso::SigninService::handleGetSsoMapping, request, answer);
}
void handleSetSsoMapping(ServerState& state, const Request& request, const Answer& answer) {
  serve(state, &sso::SigninService::handleSetSsoMapping, request, answer);
}
void handleSetSsoConfig(ServerState& state, const Request& request, const Answer& answer) {
  serve(state, &sso::SigninService::handleSetSsoConfig, request, answer);
}
void handleForgetSsoConfig(ServerState& state, const Request& request, const Answer& answer) {
  serve(state, &sso::SigninService::handleForgetSsoConfig, request, answer);
}
void handleSsoConfigTest(ServerState& state, const Request& request, const Answer& answer) {
  serve(state, &sso::SigninService::handleSsoConfigTest, request, answer);
}
void handleSsoStatus(ServerState& state, const Request& request, const Answer& answer) {
  serve(state, &sso::SigninService::handleSsoStatus, request, answer);
}
void handleSsoStart(ServerState& state, const Request& request, const Answer& answer) {
  serve(state, &sso::SigninService::handleSsoStart, request, answer);
}
void handleSsoCallback(ServerState& state, const Request& request, const Answer& answer) {
  serve(state, &sso::SigninService::handleSsoCallback, request, answer);
}
void handleSsoHandoff(ServerState& state, const Request& request, const Answer& answer) {
  serve(state, &sso::SigninService::handleSsoHandoff, request, answer);
}

}  // namespace server
