// This build of the server has no sign-in or storage settings: their routes
// answer 503 with the feature named.
#include "http/http_types.h"
#include "sso/signin_routes.h"
#include "sso/storage_routes.h"

namespace server {

namespace {

Response signInUnavailable() {
  return jsonError(503, "single sign-on is not configured on this server");
}
Response storageUnavailable() {
  return jsonError(503, "build storage is not configured on this server");
}

}  // namespace

Response handleGetSsoConfig(ServerState&, const Request&) { return signInUnavailable(); }
Response handleGetSsoMapping(ServerState&, const Request&) { return signInUnavailable(); }
Response handleSetSsoMapping(ServerState&, const Request&) { return signInUnavailable(); }
Response handleSetSsoConfig(ServerState&, const Request&) { return signInUnavailable(); }
Response handleForgetSsoConfig(ServerState&, const Request&) { return signInUnavailable(); }
Response handleSsoConfigTest(ServerState&, const Request&) { return signInUnavailable(); }
Response handleSsoStatus(ServerState&, const Request&) { return signInUnavailable(); }
Response handleSsoStart(ServerState&, const Request&) { return signInUnavailable(); }
Response handleSsoCallback(ServerState&, const Request&) { return signInUnavailable(); }
Response handleSsoHandoff(ServerState&, const Request&) { return signInUnavailable(); }

Response handleGetStorage(ServerState&, const Request&) { return storageUnavailable(); }
Response handleSetStorage(ServerState&, const Request&) { return storageUnavailable(); }
Response handleForgetStorage(ServerState&, const Request&) { return storageUnavailable(); }
Response handleTestStorage(ServerState&, const Request&) { return storageUnavailable(); }

}  // namespace server
