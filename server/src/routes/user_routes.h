// Users and service accounts: list, create, delete, memberships, follows, disabled flag, role,
// profile and service-account tokens.
#pragma once

#include "exchange/http_types.h"

namespace server {

struct ServerState;

Response handleListUsers(ServerState& state, const Request& request);
Response handleCreateUser(ServerState& state, const Request& request);
Response handleDeleteUser(ServerState& state, const Request& request);
Response handleAddUserGroup(ServerState& state, const Request& request);
Response handleRemoveUserGroup(ServerState& state, const Request& request);
Response handleFollowChannel(ServerState& state, const Request& request);
Response handleUnfollowChannel(ServerState& state, const Request& request);
// Any ?value= other than "false" disables, a missing one included. Disabling draws a new user id,
// so enabling the user again does not bring old tokens back.
Response handleSetUserDisabled(ServerState& state, const Request& request);
Response handleMintServiceToken(ServerState& state, const Request& request);
// Without ?channels= a publisher keeps the stored allow-list, while an empty ?channels= replaces
// it with an empty one; changing to another role drops the list.
Response handleSetUserRole(ServerState& state, const Request& request);
Response handleSetUserProfile(ServerState& state, const Request& request);

}  // namespace server
