#include "routes/storage_backup_routes.h"

#include "backup_routes.h"
#include "backup_service.h"
#include "server_state.h"
#include "storage_routes.h"
#include "store/text_rules.h"

namespace server {

namespace {

bool isAdminRequest(const Request& request) {
  std::shared_ptr<const Json::Value> user = request.rememberedUser();
  return user && asText(member(*user, "role")) == "admin";
}

ApiCall apiCall(const Request& request) { return ApiCall{request.body(), isAdminRequest(request)}; }

const fs::path& dataDir(const ServerState& state) { return state.paths.root(); }

// Runs a handler of the module on the network pool and answers from there.
template <typename Target, typename Handler>
void onNetwork(ServerState& state, Target& target, Handler handler, const Request& request,
               const Answer& answer) {
  state.network.run(
      [&target, handler, call = apiCall(request), answer] { answer(handler(target, call)); });
}

}  // namespace

Response handleGetStorage(ServerState& state, const Request& request) {
  return handleGetStorage(dataDir(state), apiCall(request));
}

void handleSetStorage(ServerState& state, const Request& request, const Answer& answer) {
  using ModuleHandler = Response (*)(const fs::path&, const ApiCall&);
  onNetwork(state, dataDir(state), static_cast<ModuleHandler>(handleSetStorage), request, answer);
}

Response handleForgetStorage(ServerState& state, const Request& request) {
  return handleForgetStorage(dataDir(state), apiCall(request));
}

void handleTestStorage(ServerState& state, const Request& request, const Answer& answer) {
  using ModuleHandler = Response (*)(const fs::path&, const ApiCall&);
  onNetwork(state, dataDir(state), static_cast<ModuleHandler>(handleTestStorage), request, answer);
}

void handleInitBackup(ServerState& state, const Request& request, const Answer& answer) {
  using ModuleHandler = Response (*)(BackupService&, const ApiCall&);
  onNetwork(state, *state.backups, static_cast<ModuleHandler>(handleInitBackup), request, answer);
}

Response handleSetBackupSchedule(ServerState& state, const Request& request) {
  return handleSetBackupSchedule(*state.backups, apiCall(request));
}

Response handleForgetBackup(ServerState& state, const Request& request) {
  return handleForgetBackup(*state.backups, apiCall(request));
}

Response handleStartBackup(ServerState& state, const Request& request) {
  return handleStartBackup(*state.backups, apiCall(request));
}

void handleListBackups(ServerState& state, const Request& request, const Answer& answer) {
  using ModuleHandler = Response (*)(BackupService&, const ApiCall&);
  onNetwork(state, *state.backups, static_cast<ModuleHandler>(handleListBackups), request, answer);
}

void backupScheduleTick(ServerState& state) { state.backups->tick(); }

}  // namespace server
