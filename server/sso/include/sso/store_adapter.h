// Where the sign-in module meets the server core: the serving of a sign-in
// route from the server's route table, and the small helpers of the core
// that the module shares. This header, core_store.h and src/store_adapter.cpp
// are the only places of the module that know the core.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "sso/core_store.h"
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

}  // namespace sso

namespace sso::store {

// Random text of ASCII letters and digits from the system's secure source.
std::string randomText(std::size_t length);
std::string isoTimeNow();
bool isValidName(const std::string& name);
// The leading decimal integer of text, as the standard conversion reads it.
std::optional<std::int32_t> leadingInt32(const std::string& text);

}  // namespace sso::store
