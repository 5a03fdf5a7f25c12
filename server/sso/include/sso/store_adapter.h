// Everything the sign-in module needs of the server core: the user, group
// and token documents of the data directory, the worker pool for provider
// requests, the caller's role and the request and answer of the HTTP layer.
// This header and its source file are the only places of the module that
// know the core's own functions.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "sso/provider_client.h"
#include "sso/routes.h"

namespace server {
class Request;
struct Response;
}  // namespace server

namespace sso {

// Serves one sign-in route from the server's route table: the server's
// request becomes a plain one (the query items the sign-in routes read, the
// headers they read, the peer address and the body) and the handler's reply
// becomes the server's answer.
using SigninHandler = void (SigninService::*)(const HttpRequest&, const Reply&);
void serveSigninRoute(SigninService& service, SigninHandler handler, const server::Request& request,
                      const std::function<void(server::Response)>& answer);

// The options of the daemon's one SigninService: the data directory and the
// server's worker pool for provider requests.
SigninServiceOptions daemonSigninOptions();

}  // namespace sso

namespace sso::store {

namespace fs = std::filesystem;

// Random text of ASCII letters and digits from the system's secure source.
std::string randomText(std::size_t length);
std::string isoTimeNow();
bool isValidName(const std::string& name);
// The leading decimal integer of text, as the standard conversion reads it.
std::optional<std::int32_t> leadingInt32(const std::string& text);

// The server's bounded pool for work that waits on the network.
Runner blockingRunner();

// Whether the bearer token authenticates a user with the role "admin".
bool isAdminToken(const std::string& token);

// The name and document of the user signed in through issuer as subject;
// false when there is none. Unreadable documents are skipped.
bool findSsoUser(const std::string& issuer, const std::string& subject, std::string& name,
                 Json::Value& user);

bool userExists(const std::string& name);

enum class CreateResult { created, nameTaken, failed };
// Writes users/<name>.json with the whole record unless a document of that
// name exists; under the document's lock, so no other writer of the store
// can slip in between the test and the write.
CreateResult createUserExclusive(const std::string& name, const Json::Value& record);

enum class UpdateResult { saved, unchanged, missing, failed };
// Loads users/<name>.json and hands it to change under the document's lock;
// when change returns true the document is written back.
UpdateResult updateUser(const std::string& name, const std::function<bool(Json::Value&)>& change);

bool groupExists(const std::string& name);
// Sets "sso_managed" of every group document to whether its name is one of
// targets, rewriting only the documents whose flag changes.
void markManagedGroups(const std::set<std::string>& targets);

// Mints a 48-character token for the user and writes its document once, with
// "sso": true and "sso_validated_at" among its members. Returns the token, or
// empty text when the document could not be written (nothing is left then).
std::string createSsoToken(const std::string& tokenName, const std::string& userName);

// The channels the user receives: follows, then the channels of its groups.
Json::Value userVisibleChannels(const Json::Value& user);

}  // namespace sso::store
