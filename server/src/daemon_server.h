// Start-up of the HTTP server: engine start, banner, first-run hint, record
// folders, request limits, the backup schedule's timer and the listener.
#pragma once

#include "daemon_options.h"

namespace server {

// Runs the server until the process ends; returns the exit code.
int runServer(const DaemonOptions& options);

}  // namespace server
