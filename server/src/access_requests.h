// Access requests: left without a token, approved into invites or declined by admins.
#pragma once

#include "http_types.h"

namespace server {

void handleRequestAccess(const Request& request, const Answer& answer);
void handleListAccessRequests(const Request& request, const Answer& answer);
void handleApproveAccessRequest(const Request& request, const Answer& answer);
void handleDeclineAccessRequest(const Request& request, const Answer& answer);

}  // namespace server
