// The administration routes of the build storage: GET, PUT and DELETE
// /api/storage and POST /api/storage/test. The request guard lets only
// administrators reach PUT, DELETE and POST; GET checks the role itself.
#pragma once

#include <filesystem>

#include "api_call.h"

namespace server {

Response handleGetStorage(const std::filesystem::path& dataDir, const Request& request);
Response handleSetStorage(const std::filesystem::path& dataDir, const Request& request);
Response handleForgetStorage(const std::filesystem::path& dataDir, const Request& request);
Response handleTestStorage(const std::filesystem::path& dataDir, const Request& request);

}  // namespace server
