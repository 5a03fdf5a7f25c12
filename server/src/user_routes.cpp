#include "user_routes.h"

#include "route_table.h"

namespace server {

// These routes are registered so that the API is complete; their handlers
// arrive with the next part of the server and answer 501 until then.

void handleListUsers(const Request&, const Answer& answer) { answer(notImplemented()); }
void handleCreateUser(const Request&, const Answer& answer) { answer(notImplemented()); }
void handleDeleteUser(const Request&, const Answer& answer) { answer(notImplemented()); }
void handleAddUserGroup(const Request&, const Answer& answer) { answer(notImplemented()); }
void handleRemoveUserGroup(const Request&, const Answer& answer) { answer(notImplemented()); }
void handleFollowChannel(const Request&, const Answer& answer) { answer(notImplemented()); }
void handleUnfollowChannel(const Request&, const Answer& answer) { answer(notImplemented()); }
void handleSetUserDisabled(const Request&, const Answer& answer) { answer(notImplemented()); }
void handleMintServiceToken(const Request&, const Answer& answer) { answer(notImplemented()); }
void handleSetUserRole(const Request&, const Answer& answer) { answer(notImplemented()); }
void handleSetUserProfile(const Request&, const Answer& answer) { answer(notImplemented()); }

}  // namespace server
