// Groups and the channels they give their members.
#pragma once

#include "http_types.h"

namespace server {

void handleListGroups(const Request& request, const Answer& answer);
void handleCreateGroup(const Request& request, const Answer& answer);
void handleDeleteGroup(const Request& request, const Answer& answer);
void handleAddGroupChannel(const Request& request, const Answer& answer);
void handleRemoveGroupChannel(const Request& request, const Answer& answer);

}  // namespace server
