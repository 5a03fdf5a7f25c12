#include "server_state.h"

#include "sso/routes.h"

namespace server {

ServerState::ServerState(const fs::path& dataDir, ServerSettings settings,
                         DocumentStore::Clock clock)
    : settings(std::move(settings)),
      paths(dataDir),
      docs(std::move(clock)),
      limiter(this->settings.rateLimit),
      signin(std::make_unique<sso::SigninService>(sso::CoreStore(*this))) {}

ServerState::~ServerState() = default;

}  // namespace server
