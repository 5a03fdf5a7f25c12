// What the storage and backup routes read of a request beside its body:
// whether the caller is an administrator. They take the server's Request
// and answer with its Response values.
#pragma once

#include <memory>
#include <string>

#include "exchange/http_types.h"
#include "records/user_records.h"

namespace server {

inline constexpr const char* kAdminRequired = "this operation requires the admin role";

// Whether the bearer token's user, as the guard remembered it, has the role
// "admin".
inline bool callerIsAdmin(const Request& request) {
  const std::shared_ptr<const UserRecord> user = request.rememberedUser();
  return user && user->isAdmin();
}

}  // namespace server
