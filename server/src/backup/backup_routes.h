// Encrypted backups of the data directory: the routes that start, list and
// configure them, and the tick of the daily schedule.
#pragma once

#include "http/http_types.h"

namespace server {

struct ServerState;

Response handleStartBackup(ServerState& state, const Request& request);
Response handleListBackups(ServerState& state, const Request& request);
Response handleSetBackupSchedule(ServerState& state, const Request& request);
Response handleInitBackup(ServerState& state, const Request& request);
Response handleForgetBackup(ServerState& state, const Request& request);

// Called every 60 seconds on the server's event loop; starts the daily
// backup when its time has come. Never blocks.
void backupScheduleTick(ServerState& state);

}  // namespace server
