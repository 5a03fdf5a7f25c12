// A request of the sign-in routes written as plain fields, turned into the
// server's request when it is served; and the route call that waits for
// the one answer.
#pragma once

#include <map>
#include <string>

#include "exchange/http_types.h"
#include "sso/routes.h"

namespace ssotest {

struct PlainRequest {
  std::string method = "GET";
  std::string path = "/";
  std::map<std::string, std::string> query;    // encoded when the request is made
  std::map<std::string, std::string> headers;  // names in lower case
  std::string peerAddress = "127.0.0.1";
  bool secure = false;  // over the server's own TLS listener
  std::string body;

  server::Request toRequest() const;
};

using SigninHandler = void (sso::SigninService::*)(const server::Request&, const server::Answer&);

// Serves the request and waits for its answer (a failed wait gives status 0).
server::Response serve(sso::SigninService& service, SigninHandler handler,
                       const PlainRequest& request);

// The value of an answer's header; empty when it has none.
std::string headerOf(const server::Response& response, const std::string& name);

}  // namespace ssotest
