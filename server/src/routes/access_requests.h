// Access requests: left without a token, approved into invites or declined by admins.
#pragma once

#include <json/value.h>

#include <string>

#include "exchange/http_types.h"
#include "store/documents.h"

namespace server {

struct ServerState;

// The pending request with this public id: its document's path and content.
// False when the id breaks the name rule or no request carries it.
bool findAccessRequest(ServerState& state, const std::string& id, fs::path& path,
                       Json::Value& record);

Response handleRequestAccess(ServerState& state, const Request& request);
Response handleListAccessRequests(ServerState& state, const Request& request);
Response handleApproveAccessRequest(ServerState& state, const Request& request);
Response handleDeclineAccessRequest(ServerState& state, const Request& request);

}  // namespace server
