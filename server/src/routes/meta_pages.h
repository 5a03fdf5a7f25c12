// The routes that describe the server itself: its API description, a page
// that renders it, its version and a landing page. None needs a token and
// none reads the data directory.
#pragma once

#include <string>

#include "exchange/http_types.h"

namespace server {

struct ServerState;

// The OpenAPI 3.0.3 description of every route, as served (CR LF line ends).
const std::string& openApiDocument();
const std::string& docsPage();
const std::string& landingPage();

Response handleOpenApi(ServerState& state, const Request& request);
Response handleDocsPage(ServerState& state, const Request& request);
Response handleVersion(ServerState& state, const Request& request);
Response handleLandingPage(ServerState& state, const Request& request);

}  // namespace server
