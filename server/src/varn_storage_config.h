// The server's own bucket for Varn channels: the settings document
// "varn.json" of the data directory, read anew on every use so that a change
// takes effect with the next request.
#pragma once

#include <string>

#include "varn/s3.h"
#include "varn/storage.h"

namespace server {

struct ServerState;

// Reads varn.json into config. False with "varn storage not configured
// (missing data-dir varn.json)" when the file is missing or does not parse,
// and with "varn.json missing endpoint/bucket/access_key/secret_key" when one
// of those four is empty. An absent or empty region becomes "auto".
bool loadVarnStorageConfig(ServerState& state, varn::S3Config& config, std::string* err);

}  // namespace server
