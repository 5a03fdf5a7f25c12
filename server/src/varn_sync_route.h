// Presigned sync descriptors of Varn channels for signed-in clients.
#pragma once

#include "http_types.h"

namespace server {

void handleVarnSync(const Request& request, const Answer& answer);

}  // namespace server
