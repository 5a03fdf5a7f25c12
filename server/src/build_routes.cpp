#include "build_routes.h"

#include "route_table.h"

namespace server {

// These routes are registered so that the API is complete; their handlers
// arrive with the next part of the server and answer 501 until then.

void handleUploadBuildFile(const Request&, const Answer& answer) { answer(notImplemented()); }
void handleFinalizeBuild(const Request&, const Answer& answer) { answer(notImplemented()); }
void handleGetBuild(const Request&, const Answer& answer) { answer(notImplemented()); }
void handleDeleteBuild(const Request&, const Answer& answer) { answer(notImplemented()); }
void handleSetBuildDisabled(const Request&, const Answer& answer) { answer(notImplemented()); }
void handleDownloadBuildFile(const Request&, const Answer& answer) { answer(notImplemented()); }
void handleListBuilds(const Request&, const Answer& answer) { answer(notImplemented()); }

}  // namespace server
