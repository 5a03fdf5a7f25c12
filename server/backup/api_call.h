// What the storage and backup routes need of a request: the body and
// whether the caller is an administrator. The answers are the server's own
// Response values.
#pragma once

#include <string>

#include "http/http_types.h"

namespace server {

struct ApiCall {
  std::string body;            // empty when the request had none
  bool callerIsAdmin = false;  // the bearer token's user has the role "admin"
};

inline constexpr const char* kAdminRequired = "this operation requires the admin role";

}  // namespace server
