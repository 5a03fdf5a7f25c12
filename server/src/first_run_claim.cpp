#include "first_run_claim.h"

#include "route_table.h"

namespace server {

// These routes are registered so that the API is complete; their handlers
// arrive with the next part of the server and answer 501 until then.

void handleClaimStatus(const Request&, const Answer& answer) { answer(notImplemented()); }
void handleClaim(const Request&, const Answer& answer) { answer(notImplemented()); }

}  // namespace server
