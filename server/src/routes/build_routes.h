// Whole-file builds: upload, finalise, read, download, list, disable, delete.
#pragma once

#include "exchange/http_types.h"
#include "http/route_table.h"
#include "store/documents.h"

namespace server {

struct ServerState;

Response handleUploadBuildFile(ServerState& state, const Request& request);
// Where the body of an upload is written as it arrives: the incoming folder
// of the build named in the path, held as an upload under way; empty when the
// upload is refused whatever its body (a Varn-only server, an invalid build
// id or ?path=, a finalised build, another uploader's build, a file or folder
// of the build in the path's way).
BodyPlace uploadFolder(ServerState& state, const Request& request);
Response handleFinalizeBuild(ServerState& state, const Request& request);
Response handleGetBuild(ServerState& state, const Request& request);
Response handleDeleteBuild(ServerState& state, const Request& request);
Response handleSetBuildDisabled(ServerState& state, const Request& request);
Response handleDownloadBuildFile(ServerState& state, const Request& request);
Response handleListBuilds(ServerState& state, const Request& request);

// At start, before any upload: removes what uploads of a server that was
// stopped left in the builds folder (their temporary files, and the folders
// of builds that hold no file).
void sweepBuildFolders(ServerState& state);

}  // namespace server
