#include "access_requests.h"

#include "route_table.h"

namespace server {

// These routes are registered so that the API is complete; their handlers
// arrive with the next part of the server and answer 501 until then.

void handleRequestAccess(const Request&, const Answer& answer) { answer(notImplemented()); }
void handleListAccessRequests(const Request&, const Answer& answer) { answer(notImplemented()); }
void handleApproveAccessRequest(const Request&, const Answer& answer) { answer(notImplemented()); }
void handleDeclineAccessRequest(const Request&, const Answer& answer) { answer(notImplemented()); }

}  // namespace server
