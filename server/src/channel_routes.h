// Channels: list, read, create, delete, promote, public flag, launch targets.
#pragma once

#include "http_types.h"

namespace server {

void handleListChannels(const Request& request, const Answer& answer);
void handleCreateChannel(const Request& request, const Answer& answer);
void handleDeleteChannel(const Request& request, const Answer& answer);
void handlePromote(const Request& request, const Answer& answer);
void handleSetChannelPublic(const Request& request, const Answer& answer);
void handleSetLaunchTargets(const Request& request, const Answer& answer);
void handleGetChannel(const Request& request, const Answer& answer);

}  // namespace server
