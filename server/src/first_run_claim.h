// The first-run claim of a fresh server with its PIN.
#pragma once

#include "http_types.h"

namespace server {

void handleClaimStatus(const Request& request, const Answer& answer);
void handleClaim(const Request& request, const Answer& answer);

}  // namespace server
