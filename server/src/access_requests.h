// Access requests: left without a token, approved into invites or declined by admins.
#pragma once

#include <json/value.h>

#include <string>

#include "http_types.h"
#include "store.h"

namespace server {

// The pending request with this public id: its document's path and content.
// False when the id breaks the name rule or no request carries it.
bool findAccessRequest(const std::string& id, fs::path& path, Json::Value& record);

void handleRequestAccess(const Request& request, const Answer& answer);
void handleListAccessRequests(const Request& request, const Answer& answer);
void handleApproveAccessRequest(const Request& request, const Answer& answer);
void handleDeclineAccessRequest(const Request& request, const Answer& answer);

}  // namespace server
