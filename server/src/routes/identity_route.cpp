#include "routes/identity_route.h"

#include "records/api_records.h"
#include "records/tokens.h"
#include "records/user_records.h"
#include "server_state.h"

namespace server {

Response handleGetMe(ServerState& state, const Request& request) {
  std::shared_ptr<const UserRecord> user = requestUser(state, request);
  if (!user) return jsonError(401, "missing or invalid token");
  return jsonResponse(meRecord(*user, userVisibleChannels(state, *user)));
}

}  // namespace server
