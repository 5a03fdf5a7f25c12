// The build storage settings and the backups of the data directory, served
// by the backup module: GET, PUT and DELETE /api/storage, POST
// /api/storage/test, POST /api/backup/init, PUT and DELETE
// /api/backup/config, POST /api/backup and GET /api/backups. The routes
// that ask the bucket something wait on the network pool.
#pragma once

#include "exchange/http_types.h"

namespace server {

struct ServerState;

Response handleGetStorage(ServerState& state, const Request& request);
void handleSetStorage(ServerState& state, const Request& request, const Answer& answer);
Response handleForgetStorage(ServerState& state, const Request& request);
void handleTestStorage(ServerState& state, const Request& request, const Answer& answer);

void handleInitBackup(ServerState& state, const Request& request, const Answer& answer);
Response handleSetBackupSchedule(ServerState& state, const Request& request);
Response handleForgetBackup(ServerState& state, const Request& request);
Response handleStartBackup(ServerState& state, const Request& request);
void handleListBackups(ServerState& state, const Request& request, const Answer& answer);

// The body of the server's 60-second timer: starts the day's scheduled
// backup when its minute has come. Never waits on a run.
void backupScheduleTick(ServerState& state);

}  // namespace server
