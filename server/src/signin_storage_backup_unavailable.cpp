// This build of the server has no sign-in, storage or backup module: its
// routes answer 503 with the feature named, and the schedule tick has no
// backup to start. The module replaces this file.
#include "signin_storage_backup.h"
#include "store.h"

namespace server {

namespace {

// Calls answer once, before it returns, so a handler that ends here leaves no work behind on
// another thread.
void signInUnavailable(const Answer& answer) {
  answer(jsonError(503, "single sign-on is not configured on this server"));
}
// Shared by the five backup handlers, so that a client reads the same text whichever backup route
// it asks.
void backupsUnavailable(const Answer& answer) {
  answer(jsonError(503, "backups are not configured on this server"));
}
// The status is 503, as for the other two features, and only the text tells a client which feature
// is absent.
void storageUnavailable(const Answer& answer) {
  answer(jsonError(503, "build storage is not configured on this server"));
}

}  // namespace

// The handlers leave the request unnamed because nothing in it matters: the answer is the same
// with or without a token, and for reading and changing alike.
void handleGetSsoConfig(const Request&, const Answer& answer) { signInUnavailable(answer); }
void handleGetSsoMapping(const Request&, const Answer& answer) { signInUnavailable(answer); }
void handleSetSsoMapping(const Request&, const Answer& answer) { signInUnavailable(answer); }
void handleSetSsoConfig(const Request&, const Answer& answer) { signInUnavailable(answer); }
void handleForgetSsoConfig(const Request&, const Answer& answer) { signInUnavailable(answer); }
void handleSsoConfigTest(const Request&, const Answer& answer) { signInUnavailable(answer); }
void handleSsoStatus(const Request&, const Answer& answer) { signInUnavailable(answer); }
void handleSsoStart(const Request&, const Answer& answer) { signInUnavailable(answer); }
void handleSsoCallback(const Request&, const Answer& answer) { signInUnavailable(answer); }
void handleSsoHandoff(const Request&, const Answer& answer) { signInUnavailable(answer); }

// Starting a backup is refused here as well, so no caller is told of a run that never began.
void handleStartBackup(const Request&, const Answer& answer) { backupsUnavailable(answer); }
void handleListBackups(const Request&, const Answer& answer) { backupsUnavailable(answer); }
void handleSetBackupSchedule(const Request&, const Answer& answer) { backupsUnavailable(answer); }
void handleInitBackup(const Request&, const Answer& answer) { backupsUnavailable(answer); }
void handleForgetBackup(const Request&, const Answer& answer) { backupsUnavailable(answer); }

// Setting or forgetting storage changes nothing on disk; the 503 is the whole effect.
void handleGetStorage(const Request&, const Answer& answer) { storageUnavailable(answer); }
void handleSetStorage(const Request&, const Answer& answer) { storageUnavailable(answer); }
void handleForgetStorage(const Request&, const Answer& answer) { storageUnavailable(answer); }
void handleTestStorage(const Request&, const Answer& answer) { storageUnavailable(answer); }

// Must exist although it is empty, since the header promises the timer a function to call.
void backupScheduleTick() {}

}  // namespace server
