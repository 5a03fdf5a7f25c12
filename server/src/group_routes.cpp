#include "group_routes.h"

#include "route_table.h"

namespace server {

// These routes are registered so that the API is complete; their handlers
// arrive with the next part of the server and answer 501 until then.

void handleListGroups(const Request&, const Answer& answer) { answer(notImplemented()); }
void handleCreateGroup(const Request&, const Answer& answer) { answer(notImplemented()); }
void handleDeleteGroup(const Request&, const Answer& answer) { answer(notImplemented()); }
void handleAddGroupChannel(const Request&, const Answer& answer) { answer(notImplemented()); }
void handleRemoveGroupChannel(const Request&, const Answer& answer) { answer(notImplemented()); }

}  // namespace server
