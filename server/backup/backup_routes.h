// The backup routes: POST /api/backup/init, PUT and DELETE
// /api/backup/config, POST /api/backup and GET /api/backups. The request
// guard lets only administrators reach the POST, PUT and DELETE routes;
// GET checks the role itself.
#pragma once

#include "api_call.h"
#include "backup_service.h"

namespace server {

Response handleInitBackup(BackupService& backups, const Request& request);
Response handleSetBackupSchedule(BackupService& backups, const Request& request);
Response handleForgetBackup(BackupService& backups, const Request& request);
Response handleStartBackup(BackupService& backups, const Request& request);
Response handleListBackups(BackupService& backups, const Request& request);

}  // namespace server
