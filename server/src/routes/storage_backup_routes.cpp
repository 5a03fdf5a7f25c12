/*
 * Forwards the storage and backup routes to the backup module's overloads of the same names,
 * handing them the data directory or the backup service instead of the whole server state.
 * Handlers that return a Response do their work on the caller's thread; those that take an Answer
 * are queued on the network pool and answer from there. The timer's tick goes to the same backup
 * service.
 */
#include "routes/storage_backup_routes.h"

#include "backup_routes.h"
#include "backup_service.h"
#include "server_state.h"
#include "storage_routes.h"

namespace server {

namespace {

const fs::path& dataDir(const ServerState& state) { return state.paths.root(); }

// Runs a handler of the module on the network pool and answers from there;
// the request's copy keeps its body readable until then.
template <typename Target, typename Handler>
void onNetwork(ServerState& state, Target& target, Handler handler, const Request& request,
               const Answer& answer) {
  // The target is captured by reference, while handler, request and answer are copied: the
  // directory or service must stay alive until the queued job has run.
  state.network.run([&target, handler, request, answer] { answer(handler(target, request)); });
}

}  // namespace

Response handleGetStorage(ServerState& state, const Request& request) {
  return handleGetStorage(dataDir(state), request);
}

void handleSetStorage(ServerState& state, const Request& request, const Answer& answer) {
  using ModuleHandler = Response (*)(const fs::path&, const Request&);
  // The cast picks the module's overload by its signature: the bare name also means the function
  // defined here, and Handler cannot be deduced from an overload set.
  onNetwork(state, dataDir(state), static_cast<ModuleHandler>(handleSetStorage), request, answer);
}

Response handleForgetStorage(ServerState& state, const Request& request) {
  return handleForgetStorage(dataDir(state), request);
}

void handleTestStorage(ServerState& state, const Request& request, const Answer& answer) {
  using ModuleHandler = Response (*)(const fs::path&, const Request&);
  onNetwork(state, dataDir(state), static_cast<ModuleHandler>(handleTestStorage), request, answer);
}

void handleInitBackup(ServerState& state, const Request& request, const Answer& answer) {
  using ModuleHandler = Response (*)(BackupService&, const Request&);
  onNetwork(state, *state.backups, static_cast<ModuleHandler>(handleInitBackup), request, answer);
}

Response handleSetBackupSchedule(ServerState& state, const Request& request) {
  // The BackupService argument selects the module's overload, so this does not call itself.
  return handleSetBackupSchedule(*state.backups, request);
}

Response handleForgetBackup(ServerState& state, const Request& request) {
  return handleForgetBackup(*state.backups, request);
}

Response handleStartBackup(ServerState& state, const Request& request) {
  return handleStartBackup(*state.backups, request);
}

void handleListBackups(ServerState& state, const Request& request, const Answer& answer) {
  using ModuleHandler = Response (*)(BackupService&, const Request&);
  onNetwork(state, *state.backups, static_cast<ModuleHandler>(handleListBackups), request, answer);
}

void backupScheduleTick(ServerState& state) { state.backups->tick(); }

}  // namespace server
