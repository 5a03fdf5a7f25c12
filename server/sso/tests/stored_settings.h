// The sign-in settings a test starts from, stored in a data directory as
// the server keeps them.
#pragma once

#include <filesystem>

#include "sso/config.h"

namespace ssotest {

// Writes sso.json of dataDir for the record (owner-only, in its stored
// text); false when it could not be written.
bool storeSettings(const std::filesystem::path& dataDir, const sso::Config& config);

}  // namespace ssotest
