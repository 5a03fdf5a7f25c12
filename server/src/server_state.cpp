#include "server_state.h"

#include <cerrno>

#include "backup_service.h"
#include "signin_store.h"
#include "sso/routes.h"

namespace server {

ServerState::ServerState(const fs::path& dataDir, ServerSettings settings,
                         DocumentStore::Clock clock)
    : settings(std::move(settings)),
      paths(dataDir),
      docs(std::move(clock)),
      limiter(this->settings.rateLimit),
      signinStore(std::make_unique<SigninStore>(*this)),
      signin(std::make_unique<sso::SigninService>(*signinStore)),
      backups(std::make_unique<BackupService>(paths.root(), docs, this->settings.lockWait)) {
  // The offline commands and the server on one data directory keep apart.
  docs.shareLocks(paths.root());
  if (!this->settings.folderWatch) {
    for (FolderWatch* watch : {&tokens.indexWatch, &tokens.watch, &channelList.watch}) {
      watch->giveUp(EMFILE);
    }
  }
}

ServerState::~ServerState() = default;

}  // namespace server
