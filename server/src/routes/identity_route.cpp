/*
 * Resolves the request's token to a user, then answers with that user's record and visible
 * channels, or 401 when no user is found.
 */
#include "routes/identity_route.h"

#include "records/api_records.h"
#include "records/tokens.h"
#include "records/user_records.h"
#include "server_state.h"
#include "store/server_identity.h"

namespace server {

Response handleGetMe(ServerState& state, const Request& request) {
  std::shared_ptr<const UserRecord> user = requestUser(state, request);
  if (!user) return jsonError(401, "missing or invalid token");
  Json::Value me = meRecord(*user, userVisibleChannels(state, *user));
  // Needs me already built, since the reply carries the server's identity too.
  stateIdentity(state.identity, request.query(kIdentityChallengeQuery), me);
  return jsonResponse(me);
}

}  // namespace server
