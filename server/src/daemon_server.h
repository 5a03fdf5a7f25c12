// Start-up of the HTTP server: engine start, banner, first-run hint, record
// folders, request limits, the backup schedule's timer and the listener.
#pragma once

#include "daemon_options.h"

namespace server {

// Runs the server until the process ends; returns the exit code.
int runServer(const DaemonOptions& options);

// The whole program: starts the crypto library, reads the command line into
// options (which may hold preset values; an empty data directory means the
// default one), then prints the route list, runs an offline command or
// serves. Returns the exit code.
int runDaemon(int argc, char** argv, DaemonOptions options);

}  // namespace server
