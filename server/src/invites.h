// Invites: single-use codes minted for a user name and redeemed by a client
// for a token of its own. The code is kept only as its hash, which names the
// invite document invites/<hash>.json.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>

#include "http_types.h"

namespace server {

// Mints an invite for the user, valid for validitySeconds from now, that adds
// the groups (a JSON array, stored as given) at redemption; display name and
// e-mail are stored only when not empty. On success result becomes the
// InviteCreated record {"schema_version", "id", "code", "user", "groups",
// "expires_at"} and the result is true; false when the document could not be
// written (result untouched).
bool createInvite(const std::string& user, const Json::Value& groups, std::int64_t validitySeconds,
                  const std::string& displayName, const std::string& email, Json::Value& result);

void handleCreateInvite(const Request& request, const Answer& answer);
void handleListInvites(const Request& request, const Answer& answer);
void handleRevokeInvite(const Request& request, const Answer& answer);
void handleRedeemInvite(const Request& request, const Answer& answer);

}  // namespace server
