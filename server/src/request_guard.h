// The check in front of every route: rate budgets, public paths, the bearer
// token, anonymous reads of public channels and the role rules.
#pragma once

#include <functional>

#include "http_types.h"

namespace server {

// Calls exactly one of the two callbacks exactly once: answer with a
// finished refusal (the request then reaches no handler), or proceed.
void requestGuard(const Request& request, const Answer& answer,
                  const std::function<void()>& proceed);

// Whether the request's bearer token belongs to a user whose role is
// exactly "admin"; the admin-only reads test it themselves.
bool isAdminRequest(const Request& request);

// The answer of an admin-only read to anybody else.
Response adminRoleRequired();

}  // namespace server
