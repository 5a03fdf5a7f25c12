// What the server core calls of the sign-in, storage and backup module: the
// handlers of its routes and the tick of the daily backup schedule.
#pragma once

#include "http_types.h"

namespace server {

void handleGetSsoConfig(const Request& request, const Answer& answer);
void handleGetSsoMapping(const Request& request, const Answer& answer);
void handleSetSsoMapping(const Request& request, const Answer& answer);
void handleSetSsoConfig(const Request& request, const Answer& answer);
void handleForgetSsoConfig(const Request& request, const Answer& answer);
void handleSsoConfigTest(const Request& request, const Answer& answer);
void handleSsoStatus(const Request& request, const Answer& answer);
void handleSsoStart(const Request& request, const Answer& answer);
void handleSsoCallback(const Request& request, const Answer& answer);
void handleSsoHandoff(const Request& request, const Answer& answer);

void handleStartBackup(const Request& request, const Answer& answer);
void handleListBackups(const Request& request, const Answer& answer);
void handleSetBackupSchedule(const Request& request, const Answer& answer);
void handleInitBackup(const Request& request, const Answer& answer);
void handleForgetBackup(const Request& request, const Answer& answer);

void handleGetStorage(const Request& request, const Answer& answer);
void handleSetStorage(const Request& request, const Answer& answer);
void handleForgetStorage(const Request& request, const Answer& answer);
void handleTestStorage(const Request& request, const Answer& answer);

// Called every 60 seconds on the server's event loop; starts the daily
// backup when its time has come. Never blocks.
void backupScheduleTick();

}  // namespace server
