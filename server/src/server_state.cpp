/*
 * Builds the state that all handlers share, in member order, so that the sign-in store, the
 * sign-in service and the backups are handed members made before them. The constructor body then
 * ties the document locks to the data directory and, with folder watching off, makes the caches'
 * watches give up at once. storeBusy words the answer for a request whose wait for a lock ran out.
 */
#include "server_state.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include "backup_service.h"
#include "signin_store.h"
#include "sso/routes.h"

namespace server {

namespace {

sso::SigninServiceOptions signinOptions(const ServerSettings& settings) {
  sso::SigninServiceOptions options;
  options.signins.pendingYoung = settings.signinYoung;
  if (settings.signinTableBytes > 0) options.signins.maxPendingBytes = settings.signinTableBytes;
  return options;
}

}  // namespace

// The initialisers read this->settings because the parameter of the same name has already been
// moved from.
ServerState::ServerState(const fs::path& dataDir, ServerSettings settings,
                         DocumentStore::Clock clock)
    : settings(std::move(settings)),
      paths(dataDir),
      docs(std::move(clock)),
      limiter(this->settings.rateLimit),
      tokens(docs, paths),
      signinStore(std::make_unique<SigninStore>(*this)),
      signin(std::make_unique<sso::SigninService>(*signinStore, signinOptions(this->settings))),
      backups(std::make_unique<BackupService>(paths.root(), docs, this->settings.lockWait)) {
  // The offline commands and the server on one data directory keep apart.
  docs.shareLocks(paths.root());
  if (!this->settings.folderWatch) {
    tokens.index.giveUp(EMFILE);
    for (FolderWatch* watch : {&tokens.watch, &channelList.watch}) watch->giveUp(EMFILE);
  }
}

ServerState::~ServerState() = default;

Response storeBusy(const ServerState& state) {
  Response r = jsonError(503, "the data directory is busy - retry later");
  // Rounded up and at least 1: 10000 ms gives 10, 1500 ms gives 2, 0 ms gives 1.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(state.settings.lockWait).count();
  r.headers.emplace_back("Retry-After", std::to_string(std::max<long long>(1, seconds)));
  return r;
}

}  // namespace server
