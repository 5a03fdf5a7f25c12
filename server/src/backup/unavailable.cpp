// This build of the server has no backup module: its routes answer 503 and
// the schedule tick has no backup to start.
#include "backup/backup_routes.h"

namespace server {

namespace {

Response backupsUnavailable() {
  return jsonError(503, "backups are not configured on this server");
}

}  // namespace

Response handleStartBackup(ServerState&, const Request&) { return backupsUnavailable(); }
Response handleListBackups(ServerState&, const Request&) { return backupsUnavailable(); }
Response handleSetBackupSchedule(ServerState&, const Request&) { return backupsUnavailable(); }
Response handleInitBackup(ServerState&, const Request&) { return backupsUnavailable(); }
Response handleForgetBackup(ServerState&, const Request&) { return backupsUnavailable(); }

void backupScheduleTick(ServerState&) {}

}  // namespace server
