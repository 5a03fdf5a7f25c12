// Whole-file builds: upload, finalise, read, download, list, disable, delete.
#pragma once

#include "http_types.h"

namespace server {

// Handlers return nothing: each takes a request and an Answer through which its outcome is meant
// to go. A channel can be promoted only to a build that is finalized and not disabled.
void handleUploadBuildFile(const Request& request, const Answer& answer);
void handleFinalizeBuild(const Request& request, const Answer& answer);
void handleGetBuild(const Request& request, const Answer& answer);
void handleDeleteBuild(const Request& request, const Answer& answer);
void handleSetBuildDisabled(const Request& request, const Answer& answer);
void handleDownloadBuildFile(const Request& request, const Answer& answer);
void handleListBuilds(const Request& request, const Answer& answer);

}  // namespace server
