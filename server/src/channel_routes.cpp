#include "channel_routes.h"

#include "route_table.h"

namespace server {

// These routes are registered so that the API is complete; their handlers
// arrive with the next part of the server and answer 501 until then.

void handleListChannels(const Request&, const Answer& answer) { answer(notImplemented()); }
void handleCreateChannel(const Request&, const Answer& answer) { answer(notImplemented()); }
void handleDeleteChannel(const Request&, const Answer& answer) { answer(notImplemented()); }
void handlePromote(const Request&, const Answer& answer) { answer(notImplemented()); }
void handleSetChannelPublic(const Request&, const Answer& answer) { answer(notImplemented()); }
void handleSetLaunchTargets(const Request&, const Answer& answer) { answer(notImplemented()); }
void handleGetChannel(const Request&, const Answer& answer) { answer(notImplemented()); }

}  // namespace server
