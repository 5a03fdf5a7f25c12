// This build of the server has no build storage settings: their routes
// answer 503 with the feature named.
#include "http/http_types.h"
#include "sso/storage_routes.h"

namespace server {

namespace {

Response storageUnavailable() {
  return jsonError(503, "build storage is not configured on this server");
}

}  // namespace

Response handleGetStorage(ServerState&, const Request&) { return storageUnavailable(); }
Response handleSetStorage(ServerState&, const Request&) { return storageUnavailable(); }
Response handleForgetStorage(ServerState&, const Request&) { return storageUnavailable(); }
Response handleTestStorage(ServerState&, const Request&) { return storageUnavailable(); }

}  // namespace server
