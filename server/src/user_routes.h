// Users and service accounts: list, create, delete, memberships, follows, disabled flag, role,
// profile and service-account tokens.
#pragma once

#include "http_types.h"

namespace server {

void handleListUsers(const Request& request, const Answer& answer);
void handleCreateUser(const Request& request, const Answer& answer);
void handleDeleteUser(const Request& request, const Answer& answer);
void handleAddUserGroup(const Request& request, const Answer& answer);
void handleRemoveUserGroup(const Request& request, const Answer& answer);
void handleFollowChannel(const Request& request, const Answer& answer);
void handleUnfollowChannel(const Request& request, const Answer& answer);
void handleSetUserDisabled(const Request& request, const Answer& answer);
void handleMintServiceToken(const Request& request, const Answer& answer);
void handleSetUserRole(const Request& request, const Answer& answer);
void handleSetUserProfile(const Request& request, const Answer& answer);

}  // namespace server
