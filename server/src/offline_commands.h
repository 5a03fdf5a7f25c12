// The maintenance commands that run on the data directory instead of the
// server: users, tokens and invites. Each prints its result on standard
// output, its error on standard error, and returns the exit code.
#pragma once

#include "daemon_options.h"

namespace server {

// Runs the command named by options.words; 0 on success, 1 on any failure.
int runOfflineCommand(const DaemonOptions& options);

}  // namespace server
