// The routes that describe the server itself: its API description, a page
// that renders it, its version and a landing page. None needs a token and
// none reads the data directory.
#pragma once

#include <string>

#include "http_types.h"

namespace server {

// The OpenAPI 3.0.3 description of every route, as served (CR LF line ends).
const std::string& openApiDocument();
const std::string& docsPage();
const std::string& landingPage();

void handleOpenApi(const Request& request, const Answer& answer);
void handleDocsPage(const Request& request, const Answer& answer);
void handleVersion(const Request& request, const Answer& answer);
void handleLandingPage(const Request& request, const Answer& answer);

}  // namespace server
