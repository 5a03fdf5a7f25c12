// GET /api/me: who the caller's token belongs to and which channels that
// user receives.
#pragma once

#include "http_types.h"

namespace server {

void handleGetMe(const Request& request, const Answer& answer);

}  // namespace server
