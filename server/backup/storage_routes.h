// The administration routes of the build storage: GET, PUT and DELETE
// /api/storage and POST /api/storage/test. The request guard lets only
// administrators reach PUT, DELETE and POST; GET checks the role itself.
#pragma once

#include <filesystem>

#include "api_call.h"

namespace server {

class DocumentStore;

// varn.json is a shared record like the others: GET and PUT answer its
// version (an ETag header and "etag"), and a PUT that sends the version it
// read in If-Match is stored only while varn.json is still that version
// (412 otherwise); a PUT with If-None-Match: * is stored only while there
// is no varn.json (412 otherwise); a PUT without either replaces it
// whatever it is. Every
// read-change-write of varn.json holds its document lock in docs.
Response handleGetStorage(DocumentStore& docs, const std::filesystem::path& dataDir,
                          const Request& request);
Response handleSetStorage(DocumentStore& docs, const std::filesystem::path& dataDir,
                          const Request& request);
Response handleForgetStorage(DocumentStore& docs, const std::filesystem::path& dataDir,
                             const Request& request);
Response handleTestStorage(const std::filesystem::path& dataDir, const Request& request);

}  // namespace server
